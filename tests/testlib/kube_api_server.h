#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "testlib/http_fetch.h"
#include "testlib/kubelet_volume.h"
#include "testlib/process.h"
#include "testlib/temp_dir.h"

namespace testlib {

// A ConfigMap as the tests write it.
struct KubeConfigMap {
  std::string ns;
  std::string name;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;
  std::map<std::string, std::string> data;
  std::map<std::string, std::string> binaryData;  // the raw bytes; sent base64
};

// Whom an RBAC grant names: a user of the token file, or a service account.
struct KubeSubject {
  std::string kind;  // "User" or "ServiceAccount"
  std::string name;
  std::string ns;    // a service account's namespace
};

// etcd and a real kube-apiserver on free loopback ports, with a test CA and RBAC. The server
// knows two static tokens: the admin's (group system:masters) and the user "dashsync"'s (no
// group but system:authenticated). The admin's helpers go over HTTPS with the test CA and throw
// std::runtime_error, naming the request and the answer, unless the server says 2xx.
class KubeApiServer {
 public:
  // The kube-apiserver binary: DASHSYNC_KUBE_APISERVER when set, else the one that
  // scripts/kube-apiserver builds into its cache; "" when that is absent.
  static std::string BinaryPath();
  // The kubectl that scripts/kube-apiserver builds beside it; "" when there is none.
  static std::string KubectlPath();

  // The cluster of this test binary, started at the first call and stopped at exit. Null, with
  // `skipReason` saying how to build the server, when there is no binary (nor etcd); throws when
  // DASHSYNC_KUBE_APISERVER names no program or the cluster does not start (every later call
  // throws the same).
  static KubeApiServer* Shared(std::string& skipReason);

  // Starts etcd and the API server from `binary` and waits for /readyz (at most 60 s).
  explicit KubeApiServer(const std::string& binary);
  ~KubeApiServer();
  KubeApiServer(const KubeApiServer&) = delete;
  KubeApiServer& operator=(const KubeApiServer&) = delete;

  const std::string& Host() const { return host_; }  // "127.0.0.1"
  int Port() const { return port_; }
  std::string Url() const;                            // "https://127.0.0.1:PORT"
  const std::string& CaFile() const { return caFile_; }
  const std::string& CaPem() const { return caPem_; }
  const std::string& AdminToken() const { return adminToken_; }
  const std::string& UserToken() const { return userToken_; }  // the user "dashsync"'s
  static KubeSubject User() { return {"User", "dashsync", ""}; }

  // One request to the API with `token` ("" for none); `path` is "/api/v1/...", query included.
  FetchResult Request(const std::string& method, const std::string& path, const std::string& token,
                      const std::string& body = "") const;
  // The same as the admin: the answer's body; throws unless it is 2xx.
  std::string Admin(const std::string& method, const std::string& path, const std::string& body = "") const;

  // A namespace of a name not used before in this cluster: "PREFIX-N".
  std::string NewNamespace(std::string_view prefix);
  void CreateNamespace(const std::string& name) const;

  void CreateConfigMap(const KubeConfigMap& configMap) const;
  // Replaces the whole object (labels, annotations and data as given).
  void ReplaceConfigMap(const KubeConfigMap& configMap) const;
  void DeleteConfigMap(const std::string& ns, const std::string& name) const;
  // Deletes the stored ConfigMap in etcd itself, so it goes while the API server is stopped too
  // (a running one hears of it through its etcd watch).
  void DeleteConfigMapInEtcd(const std::string& ns, const std::string& name) const;

  // Lets `subject` list and watch the ConfigMaps of `ns` (a Role and a RoleBinding there); in
  // effect when this returns.
  void GrantConfigMapReader(const std::string& ns, const KubeSubject& subject = User()) const;
  // Lets `subject` do what `rules` (a JSON array of RBAC rules) allow in `ns`, through the Role
  // `role` and a RoleBinding; in effect, as far as `verb` on `resource` of `group` shows, when
  // this returns.
  void GrantRole(const std::string& ns, const std::string& role, const std::string& rules, const KubeSubject& subject,
                 const std::string& group, const std::string& resource, const std::string& verb) const;
  // Lets `subject` list and watch the ConfigMaps of every namespace (a ClusterRole and a
  // ClusterRoleBinding of the subject's own); in effect when this returns.
  void GrantClusterConfigMapReader(const KubeSubject& subject = User()) const;

  // Stops the API server (etcd and its data stay); Start brings it back on the same port and
  // waits for /readyz. Restart does both.
  void StopApiServer();
  void StartApiServer();
  bool ApiServerRunning() const { return apiServer_.has_value(); }
  void Restart() {
    StopApiServer();
    StartApiServer();
  }

 private:
  void waitUntilReady();
  std::string serverLog() const;

  TempDir state_;
  std::string binary_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  int etcdPort_ = 0;
  std::string caFile_;
  std::string caPem_;
  std::string adminToken_;
  std::string userToken_;
  int namespaces_ = 0;
  std::optional<Process> etcd_;
  std::optional<Process> apiServer_;
};

// A service account's directory as the kubelet mounts it in a pod: `token` (a bound token of the
// ServiceAccount made here), `ca.crt` (the test CA) and `namespace`, published the kubelet's way
// (through "..data"). Failures throw std::runtime_error.
class KubeServiceAccount {
 public:
  // Makes the ServiceAccount `name` in the existing namespace `ns` and writes the directory.
  KubeServiceAccount(const KubeApiServer& api, std::string ns, std::string name = "dashsync");

  const std::string& Dir() const { return dir_.Path(); }
  const std::string& Token() const { return token_; }
  KubeSubject Subject() const { return {"ServiceAccount", name_, ns_}; }

  // Puts a new token in the directory and voids the old one: once this returns, the old token
  // is refused with 401 (the server trusts a checked token for up to 10 s, so this takes as long)
  // and the new one is accepted.
  void RotateToken();

 private:
  // A token bound to a Secret made for it, which voids the token when deleted.
  std::string newToken(const std::string& secret) const;
  void publish();

  const KubeApiServer& api_;
  std::string ns_;
  std::string name_;
  TempDir dir_;
  KubeletVolume volume_;
  std::string token_;
  std::string secret_;
  int tokens_ = 0;
};

// A test of the shared cluster: skipped, saying how to build the server, when there is none. A
// server that an earlier test left stopped is started again.
class KubeApiServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  KubeApiServer& Api() { return *api_; }

 private:
  KubeApiServer* api_ = nullptr;
};

}  // namespace testlib

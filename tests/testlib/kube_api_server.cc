/*
 * Runs a real kube-apiserver and its etcd as child processes for tests. The constructor writes
 * certificates, keys and a token file into a state directory, starts etcd, then starts the API
 * server and polls it until it is ready; Shared keeps one such server for the whole test process.
 * Tests then act on it over HTTPS: Request returns whatever answer comes, and Admin adds the admin
 * token and throws unless the status is 2xx. Grants create RBAC objects and return once the
 * authorizer honours them. KubeServiceAccount obtains tokens through the same server and publishes
 * them as files that can be rotated.
 */
#include "testlib/kube_api_server.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/json_binder.h"
#include "testlib/test_tls.h"

namespace testlib {
namespace {

using namespace std::chrono_literals;
using support::JsonQuote;

constexpr const char* kSkipReason =
    "no kube-apiserver: build one with scripts/kube-apiserver (it prints its path), or name one in "
    "DASHSYNC_KUBE_APISERVER";

bool isProgram(const std::string& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

// `name` as found on PATH, "" when it is not there.
std::string onPath(const std::string& name) {
  // Without a PATH the two usual directories are searched. Empty entries are skipped, not read as
  // the current directory.
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && isProgram(dir + "/" + name)) return dir + "/" + name;
  }
  return "";
}

int freePort() {
  int port = 0;
  // The returned descriptor is dropped at the end of this statement, which frees the port for the
  // server that is to bind it.
  ListenOnLoopback(port);
  return port;
}

std::string randomToken() {
  std::ifstream random("/dev/urandom", std::ios::binary);
  unsigned char bytes[16];
  if (!random.read(reinterpret_cast<char*>(bytes), sizeof bytes)) throw std::runtime_error("cannot read /dev/urandom");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  // Each byte gives two digits, high half first (0xAF becomes "af"), so 16 bytes make 32
  // characters. Hex digits need no quoting in the comma-separated token file.
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // Three bytes form a 24-bit group that is cut into four 6-bit indexes. The cast through
    // unsigned char stops a byte of 0x80 or more from spreading its sign bit over the group.
    // Missing bytes count as zero and their characters become "=": "M" (0x4D) gives indexes 19 and
    // 16, so "TQ==".
    uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
  }
  return out;
}

std::string jsonObject(const std::map<std::string, std::string>& members, bool base64Values = false) {
  std::string out = "{";
  for (const auto& [name, value] : members) {
    // A size above 1 means that a member already follows the opening brace. An empty map gives
    // "{}".
    if (out.size() > 1) out += ",";
    out += JsonQuote(name) + ":" + JsonQuote(base64Values ? base64(value) : value);
  }
  return out + "}";
}

// Serves both create and replace. Every map is written even when empty, so a replace also clears
// the labels or data that the new object lacks.
std::string configMapJson(const KubeConfigMap& c) {
  return R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":)" + JsonQuote(c.name) +
         ",\"namespace\":" + JsonQuote(c.ns) + ",\"labels\":" + jsonObject(c.labels) +
         ",\"annotations\":" + jsonObject(c.annotations) + "},\"data\":" + jsonObject(c.data) +
         ",\"binaryData\":" + jsonObject(c.binaryData, true) + "}";
}

std::string subjectJson(const KubeSubject& s) {
  std::string out = "{\"kind\":" + JsonQuote(s.kind) + ",\"name\":" + JsonQuote(s.name);
  // RBAC identifies a ServiceAccount by its namespace, while users and groups belong to the RBAC
  // API group and have no namespace.
  if (s.kind == "ServiceAccount") return out + ",\"namespace\":" + JsonQuote(s.ns) + "}";
  return out + ",\"apiGroup\":\"rbac.authorization.k8s.io\"}";
}

// A name for the subject's bindings, unique per subject.
std::string subjectSuffix(const KubeSubject& s) {
  // The prefix keeps a user and a ServiceAccount apart: "b" in namespace "a" gives "sa-a-b", the
  // user "b" gives "user-b".
  return s.kind == "ServiceAccount" ? "sa-" + s.ns + "-" + s.name : "user-" + s.name;
}

// A bare member without outer braces, to be spliced into a Role or a ClusterRole. The "" API group
// is the core group, where ConfigMaps live. "get" is not granted.
constexpr const char* kReaderRules =
    R"("rules":[{"apiGroups":[""],"resources":["configmaps"],"verbs":["list","watch"]}])";

// A file that cannot be opened reads as "", so a failure report can still be put together when a
// log does not exist yet.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string tail(const std::string& text, size_t bytes) {
  return text.size() <= bytes ? text : "..." + text.substr(text.size() - bytes);
}

// Runs the program so that it dies with this process (through setpriv, when there is one), so a
// crashed test binary leaves no server behind.
Process spawnServer(const std::string& program, std::vector<std::string> args, const std::string& log) {
  static const std::string setpriv = onPath("setpriv");
  // The program goes in first as its own argv[0]; setpriv and its options are then put before it,
  // giving "setpriv --pdeathsig KILL -- program args". setpriv replaces itself with the program,
  // so the process id stays the same and later signals reach the server itself.
  args.insert(args.begin(), program);
  if (!setpriv.empty()) {
    args.insert(args.begin(), {setpriv, "--pdeathsig", "KILL", "--"});
    return Process(setpriv, args, {.outputFile = log});
  }
  return Process(program, args, {.outputFile = log});
}

// Creates the object, or keeps the one of that name already there: grants may be asked twice.
void createOrKeep(const KubeApiServer& api, const std::string& path, const std::string& body) {
  FetchResult answer = api.Request("POST", path, api.AdminToken(), body);
  // 409 means the name is taken. The stored object stays as it is, even when `body` differs from
  // it.
  if (answer.status == 409 || (answer.status >= 200 && answer.status <= 299)) return;
  throw std::runtime_error("POST " + path + ": " + std::to_string(answer.status) + " " + answer.body);
}

// Waits until the server's authorizer lets `subject` watch the ConfigMaps of `ns` ("" for every
// namespace): a new binding takes effect a moment after it is stored.
void waitUntilAllowed(const KubeApiServer& api, const KubeSubject& subject, const std::string& ns,
                      const std::string& group = "", const std::string& resource = "configmaps",
                      const std::string& verb = "watch") {
  // The review names the subject as the authenticator would: account "b" in namespace "a" is
  // "system:serviceaccount:a:b".
  std::string user = subject.kind == "ServiceAccount" ? "system:serviceaccount:" + subject.ns + ":" + subject.name
                                                      : subject.name;
  // A SubjectAccessReview judges only the groups it is given, so those the server would attach to
  // a real request of this subject are spelled out.
  std::string groups = subject.kind == "ServiceAccount"
                           ? R"(["system:serviceaccounts","system:serviceaccounts:)" + subject.ns +
                                 R"(","system:authenticated"])"
                           : R"(["system:authenticated"])";
  std::string review =
      R"({"apiVersion":"authorization.k8s.io/v1","kind":"SubjectAccessReview","spec":{"user":)" + JsonQuote(user) +
      ",\"groups\":" + groups + R"(,"resourceAttributes":{"namespace":)" + JsonQuote(ns) +
      ",\"verb\":" + JsonQuote(verb) + ",\"group\":" + JsonQuote(group) + ",\"resource\":" + JsonQuote(resource) + "}}}";
  auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    std::string answer = api.Admin("POST", "/apis/authorization.k8s.io/v1/subjectaccessreviews", review);
    // Reset in each round, since the binder writes into it and an earlier round's value must not
    // count.
    bool allowed = false;
    const support::JsonField status[] = {{"allowed", &allowed}};
    const support::JsonField fields[] = {{"status", std::span<const support::JsonField>(status)}};
    support::JsonBinder binder(answer);
    if (binder.Object(fields, "SubjectAccessReview") && allowed) return;
    // Checked after the answer, so at least one review is made. A review that fails outright makes
    // Admin throw and ends the wait at once.
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error(user + " may still not " + verb + " " + resource + " 10 s after the grant: " + answer);
    }
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace

std::string KubeApiServer::BinaryPath() {
  // A path named in the environment is returned unchecked, so that Shared can report a wrong one
  // as an error where a missing default build only skips.
  if (const char* named = std::getenv("DASHSYNC_KUBE_APISERVER"); named != nullptr && *named != '\0') return named;
  const char* cache = std::getenv("DASHSYNC_CACHE");
  std::string built = std::string(cache != nullptr && *cache != '\0' ? cache : "/var/cache/dashsync") +
                      "/kube-apiserver-1.20.2/kube-apiserver";
  return isProgram(built) ? built : "";
}

std::string KubeApiServer::KubectlPath() {
  std::string server = BinaryPath();
  if (server.empty()) return "";
  // kubectl is looked for beside the server: "/x/kube-apiserver" gives "/x/kubectl". For a name
  // without a slash, npos + 1 wraps to 0 and the directory part is empty.
  std::string kubectl = server.substr(0, server.rfind('/') + 1) + "kubectl";
  return isProgram(kubectl) ? kubectl : "";
}

// Ends in one of three ways: the server, nullptr with `skipReason` set when no server was asked
// for and a program is missing, or an exception. A failed start is remembered in `failure`, so
// later tests fail at once with the same message and do not sit through another start. A skip is
// not remembered; the next call looks again.
KubeApiServer* KubeApiServer::Shared(std::string& skipReason) {
  static std::unique_ptr<KubeApiServer> shared;
  static std::string failure;
  if (shared) return shared.get();
  if (!failure.empty()) throw std::runtime_error(failure);
  const char* named = std::getenv("DASHSYNC_KUBE_APISERVER");
  // Naming a server in the environment turns a missing program from a reason to skip into a
  // failure, so a run that counts on these tests cannot pass without them.
  bool demanded = named != nullptr && *named != '\0';
  std::string binary = BinaryPath();
  if (demanded && !isProgram(binary)) {
    failure = "DASHSYNC_KUBE_APISERVER=" + binary + " names no program";
  } else if (demanded && onPath("etcd").empty()) {
    failure = "no etcd on PATH (scripts/kube-apiserver installs it)";
  } else if (binary.empty() || onPath("etcd").empty()) {
    skipReason = kSkipReason;
    return nullptr;
  } else {
    try {
      shared = std::make_unique<KubeApiServer>(binary);
      return shared.get();
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  throw std::runtime_error(failure);
}

// The files must be in place before the servers start, as their paths are passed on the command
// line. Ports, tokens and keys are chosen once here, which lets StartApiServer bring back the same
// server later.
KubeApiServer::KubeApiServer(const std::string& binary) : binary_(binary) {
  TestCertificates tls = MakeTestCertificates(host_);
  caPem_ = tls.caPem;
  caFile_ = state_.Sub("ca.crt");
  state_.WriteFile("ca.crt", tls.caPem);
  state_.WriteFile("server.crt", tls.certificatePem);
  state_.WriteFile("server.key", tls.keyPem);
  // The API server signs ServiceAccount tokens with the private key and verifies them with the
  // public one.
  TestKeyPair serviceAccountKey = MakeTestKeyPair();
  state_.WriteFile("service-account.key", serviceAccountKey.privatePem);
  state_.WriteFile("service-account.pub", serviceAccountKey.publicPem);
  adminToken_ = randomToken();
  userToken_ = randomToken();
  // Each line is token, user, uid and optional groups. system:masters passes RBAC without any
  // binding; the second user has no group here and can read no ConfigMap until a grant names it.
  state_.WriteFile("tokens.csv", adminToken_ + ",admin,uid-admin,system:masters\n" + userToken_ +
                                     ",dashsync,uid-dashsync\n");
  etcdPort_ = freePort();
  port_ = freePort();
  std::string client = "http://127.0.0.1:" + std::to_string(etcdPort_);
  std::string peer = "http://127.0.0.1:" + std::to_string(freePort());
  // Nothing waits for etcd at this point: waitUntilReady watches both processes and notices if
  // either ends.
  etcd_.emplace(spawnServer(onPath("etcd"),
                            {"--name=default", "--data-dir=" + state_.Sub("etcd"), "--listen-client-urls=" + client,
                             "--advertise-client-urls=" + client, "--listen-peer-urls=" + peer,
                             "--initial-advertise-peer-urls=" + peer, "--initial-cluster=default=" + peer,
                             "--log-level=warn"},
                            state_.Sub("etcd.log")));
  StartApiServer();
}

KubeApiServer::~KubeApiServer() {
  // The API server goes first because it is etcd's client.
  apiServer_.reset();
  etcd_.reset();
}

std::string KubeApiServer::Url() const { return "https://" + host_ + ":" + std::to_string(port_); }

// Can be called again after StopApiServer: etcd keeps running with its data, and the port,
// certificates and tokens are unchanged, so clients find the same URL and the same objects.
void KubeApiServer::StartApiServer() {
  apiServer_.emplace(spawnServer(
      binary_,
      {"--etcd-servers=http://127.0.0.1:" + std::to_string(etcdPort_), "--bind-address=" + host_,
       "--advertise-address=" + host_, "--secure-port=" + std::to_string(port_), "--insecure-port=0",
       "--cert-dir=" + state_.Sub("certs"), "--tls-cert-file=" + state_.Sub("server.crt"),
       "--tls-private-key-file=" + state_.Sub("server.key"), "--token-auth-file=" + state_.Sub("tokens.csv"),
       "--authorization-mode=RBAC", "--service-account-key-file=" + state_.Sub("service-account.pub"),
       "--service-account-signing-key-file=" + state_.Sub("service-account.key"),
       "--service-account-issuer=https://kubernetes.default.svc", "--service-cluster-ip-range=10.96.0.0/24",
       "--profiling=false"},
      state_.Sub("apiserver.log")));
  try {
    waitUntilReady();
  } catch (...) {
    // Leaves no half-started server behind: with apiServer_ empty, StopApiServer does nothing and
    // a later start begins anew.
    apiServer_.reset();
    throw;
  }
}

void KubeApiServer::StopApiServer() {
  if (!apiServer_) return;
  // SIGTERM asks for an orderly end, and the wait for it is limited to 20 s. etcd is left alone,
  // so the objects survive.
  apiServer_->Kill(SIGTERM);
  apiServer_->Wait(20s);
  apiServer_.reset();
}

void KubeApiServer::waitUntilReady() {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  FetchResult last;
  while (std::chrono::steady_clock::now() < deadline) {
    // Until the server listens this gives status 0, which counts as not ready yet, like any status
    // but 200.
    last = Request("GET", "/readyz", adminToken_);
    if (last.status == 200) return;
    // A server that died cannot become ready, so its end is reported at once with the logs and not
    // after the full 60 s.
    for (auto* server : {&apiServer_, &etcd_}) {
      if (!(*server)->Running()) {
        throw std::runtime_error(std::string(server == &etcd_ ? "etcd" : "kube-apiserver") +
                                 " ended before the API server was ready:\n" + serverLog());
      }
    }
    std::this_thread::sleep_for(200ms);
  }
  throw std::runtime_error("the API server was not ready within 60 s (last /readyz: " +
                           std::to_string(last.status) + " " + tail(last.body, 2000) + "):\n" + serverLog());
}

// Only the ends of the logs are kept, where the cause of a failed start is most likely, so that
// the exception text stays readable.
std::string KubeApiServer::serverLog() const {
  return "kube-apiserver's output:\n" + tail(readFile(state_.Sub("apiserver.log")), 6000) + "\netcd's output:\n" +
         tail(readFile(state_.Sub("etcd.log")), 2000);
}

// Never turns a status into an exception, so tests can look at a 401 or 403 themselves. An empty
// token sends no Authorization header at all.
FetchResult KubeApiServer::Request(const std::string& method, const std::string& path, const std::string& token,
                                   const std::string& body) const {
  return FetchUrl({.method = method, .url = Url() + path, .caFile = caFile_, .bearerToken = token, .body = body});
}

std::string KubeApiServer::Admin(const std::string& method, const std::string& path, const std::string& body) const {
  FetchResult answer = Request(method, path, adminToken_, body);
  if (answer.status < 200 || answer.status > 299) {
    // For a failed connection the status is 0 and the body holds libcurl's reason, so the message
    // covers that case too.
    throw std::runtime_error(method + " " + path + ": " + std::to_string(answer.status) + " " + answer.body);
  }
  return answer.body;
}

std::string KubeApiServer::NewNamespace(std::string_view prefix) {
  // One counter serves all prefixes, so each call gets a new number and tests that share the
  // server do not meet in a namespace.
  std::string name = std::string(prefix) + "-" + std::to_string(++namespaces_);
  CreateNamespace(name);
  return name;
}

void KubeApiServer::CreateNamespace(const std::string& name) const {
  Admin("POST", "/api/v1/namespaces",
        R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":)" + JsonQuote(name) + "}}");
}

void KubeApiServer::CreateConfigMap(const KubeConfigMap& configMap) const {
  Admin("POST", "/api/v1/namespaces/" + configMap.ns + "/configmaps", configMapJson(configMap));
}

// The object carries no resourceVersion, so the PUT overwrites whatever is stored, without a
// conflict check.
void KubeApiServer::ReplaceConfigMap(const KubeConfigMap& configMap) const {
  Admin("PUT", "/api/v1/namespaces/" + configMap.ns + "/configmaps/" + configMap.name, configMapJson(configMap));
}

void KubeApiServer::DeleteConfigMap(const std::string& ns, const std::string& name) const {
  Admin("DELETE", "/api/v1/namespaces/" + ns + "/configmaps/" + name);
}

// Removes the key behind the API server's back, which learns of it only from etcd. The key follows
// the API server's default layout, "/registry/configmaps/NS/NAME".
void KubeApiServer::DeleteConfigMapInEtcd(const std::string& ns, const std::string& name) const {
  // etcd's JSON gateway; keys are base64.
  std::string url = "http://127.0.0.1:" + std::to_string(etcdPort_) + "/v3/kv/deleterange";
  std::string key = base64("/registry/configmaps/" + ns + "/" + name);
  FetchResult answer = FetchUrl({.method = "POST", .url = url, .body = "{\"key\":" + JsonQuote(key) + "}"});
  // etcd answers 200 even when the key did not exist, so the count has to be checked as well. Its
  // gateway writes 64-bit numbers as JSON strings, hence the quotes around 1.
  if (answer.status != 200 || answer.body.find(R"("deleted":"1")") == std::string::npos) {
    throw std::runtime_error("etcd did not delete ConfigMap " + ns + "/" + name + ": " +
                             std::to_string(answer.status) + " " + answer.body);
  }
}

// All subjects of a namespace share one Role, and each gets a binding of its own. Repeating a
// grant is harmless, as existing objects are kept. The wait comes last, so the caller can use the
// right as soon as this returns.
void KubeApiServer::GrantConfigMapReader(const std::string& ns, const KubeSubject& subject) const {
  const std::string rbac = "/apis/rbac.authorization.k8s.io/v1/namespaces/" + ns;
  createOrKeep(*this, rbac + "/roles",
               R"({"apiVersion":"rbac.authorization.k8s.io/v1","kind":"Role","metadata":{"name":"configmap-reader"},)" +
                   std::string(kReaderRules) + "}");
  createOrKeep(*this, rbac + "/rolebindings",
               R"({"apiVersion":"rbac.authorization.k8s.io/v1","kind":"RoleBinding","metadata":{"name":)" +
                   JsonQuote("configmap-reader-" + subjectSuffix(subject)) + "},\"subjects\":[" +
                   subjectJson(subject) +
                   R"(],"roleRef":{"apiGroup":"rbac.authorization.k8s.io","kind":"Role","name":"configmap-reader"}})");
  waitUntilAllowed(*this, subject, ns);
}

// `rules` is a JSON array put in as it stands. `group`, `resource` and `verb` only say what the
// final wait asks about, so they must name something the rules allow, or the call throws after 10
// s. A role name already used in the namespace keeps its earlier rules, so different rules need a
// different name.
void KubeApiServer::GrantRole(const std::string& ns, const std::string& role, const std::string& rules,
                              const KubeSubject& subject, const std::string& group, const std::string& resource,
                              const std::string& verb) const {
  const std::string rbac = "/apis/rbac.authorization.k8s.io/v1/namespaces/" + ns;
  createOrKeep(*this, rbac + "/roles",
               R"({"apiVersion":"rbac.authorization.k8s.io/v1","kind":"Role","metadata":{"name":)" + JsonQuote(role) +
                   "},\"rules\":" + rules + "}");
  createOrKeep(*this, rbac + "/rolebindings",
               R"({"apiVersion":"rbac.authorization.k8s.io/v1","kind":"RoleBinding","metadata":{"name":)" +
                   JsonQuote(role + "-" + subjectSuffix(subject)) + "},\"subjects\":[" + subjectJson(subject) +
                   R"(],"roleRef":{"apiGroup":"rbac.authorization.k8s.io","kind":"Role","name":)" + JsonQuote(role) +
                   "}}");
  waitUntilAllowed(*this, subject, ns, group, resource, verb);
}

void KubeApiServer::GrantClusterConfigMapReader(const KubeSubject& subject) const {
  const std::string rbac = "/apis/rbac.authorization.k8s.io/v1";
  createOrKeep(*this, rbac + "/clusterroles",
               R"({"apiVersion":"rbac.authorization.k8s.io/v1","kind":"ClusterRole",)"
               R"("metadata":{"name":"dashsync-configmap-reader"},)" +
                   std::string(kReaderRules) + "}");
  createOrKeep(*this, rbac + "/clusterrolebindings",
               R"({"apiVersion":"rbac.authorization.k8s.io/v1","kind":"ClusterRoleBinding","metadata":{"name":)" +
                   JsonQuote("dashsync-configmap-reader-" + subjectSuffix(subject)) + "},\"subjects\":[" +
                   subjectJson(subject) +
                   R"(],"roleRef":{"apiGroup":"rbac.authorization.k8s.io","kind":"ClusterRole",)"
                   R"("name":"dashsync-configmap-reader"}})");
  // The empty namespace asks about ConfigMaps in all namespaces, which only a cluster-wide binding
  // allows.
  waitUntilAllowed(*this, subject, "");
}

// The account has to exist before a token can be requested for it, and publishing comes last, so
// the volume gets its first content only once there is a token.
KubeServiceAccount::KubeServiceAccount(const KubeApiServer& api, std::string ns, std::string name)
    : api_(api), ns_(std::move(ns)), name_(std::move(name)), volume_(dir_.Path()) {
  api_.Admin("POST", "/api/v1/namespaces/" + ns_ + "/serviceaccounts",
             R"({"apiVersion":"v1","kind":"ServiceAccount","metadata":{"name":)" + JsonQuote(name_) + "}}");
  secret_ = name_ + "-token-" + std::to_string(++tokens_);
  token_ = newToken(secret_);
  publish();
}

// Binds the token to a Secret made just for it. The Secret holds no data; its existence is what
// counts, because the server rejects a bound token once its Secret is gone. RotateToken relies on
// this to revoke a token long before its 86400 s (24 hours) are over.
std::string KubeServiceAccount::newToken(const std::string& secret) const {
  api_.Admin("POST", "/api/v1/namespaces/" + ns_ + "/secrets",
             R"({"apiVersion":"v1","kind":"Secret","type":"Opaque","metadata":{"name":)" + JsonQuote(secret) + "}}");
  std::string answer = api_.Admin(
      "POST", "/api/v1/namespaces/" + ns_ + "/serviceaccounts/" + name_ + "/token",
      R"({"apiVersion":"authentication.k8s.io/v1","kind":"TokenRequest","spec":{"expirationSeconds":86400,)"
      R"("boundObjectRef":{"apiVersion":"v1","kind":"Secret","name":)" +
          JsonQuote(secret) + "}}}");
  std::string token;
  const support::JsonField status[] = {{"token", &token}};
  const support::JsonField request[] = {{"status", std::span<const support::JsonField>(status)}};
  support::JsonBinder binder(answer);
  // An answer that parses but carries no token is refused too, so an empty token is never
  // published.
  if (!binder.Object(request, "TokenRequest") || token.empty()) {
    throw std::runtime_error("no token in the TokenRequest answer: " + answer);
  }
  return token;
}

void KubeServiceAccount::publish() {
  // The same three file names that a pod finds in its ServiceAccount volume, handed over in one
  // update.
  volume_.Update({{"token", token_}, {"ca.crt", api_.CaPem()}, {"namespace", ns_}});
}

// The new token is published before the old Secret is deleted, so the files do not hold a revoked
// token in between. Returns only once the old token is refused and the new one works, so a test
// can count on both.
void KubeServiceAccount::RotateToken() {
  std::string oldToken = token_;
  std::string oldSecret = secret_;
  secret_ = name_ + "-token-" + std::to_string(++tokens_);
  token_ = newToken(secret_);
  publish();
  api_.Admin("DELETE", "/api/v1/namespaces/" + ns_ + "/secrets/" + oldSecret);
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // The server may accept the old token for a moment after the delete. Only a 401 ends the wait; a
  // failed connection (status 0) counts as not yet.
  while (api_.Request("GET", "/api", oldToken).status != 401) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the old token still works after 30 s");
    std::this_thread::sleep_for(250ms);
  }
  // /api is open to every authenticated user under the default RBAC roles, so this checks the
  // token itself and needs no grant.
  if (int status = api_.Request("GET", "/api", token_).status; status != 200) {
    throw std::runtime_error("the new token gets " + std::to_string(status) + " for /api");
  }
}

void KubeApiServerTest::SetUp() {
  std::string skipReason;
  api_ = KubeApiServer::Shared(skipReason);
  // GTEST_SKIP returns from SetUp, so the null pointer is not used below. An exception from Shared
  // fails the test instead.
  if (api_ == nullptr) GTEST_SKIP() << skipReason;
  // The server is shared, and an earlier test may have stopped it and left it so.
  if (!api_->ApiServerRunning()) api_->StartApiServer();
}

}  // namespace testlib

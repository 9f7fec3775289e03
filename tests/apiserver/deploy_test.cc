// The manifests of deploy/ as the README shows them, applied to a real API server with a kubectl
// of the same source, and the service account's rights they give, asked of the server.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "testlib/kube_api_server.h"
#include "testlib/process.h"
#include "testlib/temp_dir.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

const std::string kDeploy = std::string(DASHSYNC_SOURCE_DIR) + "/deploy/";

class DeployTest : public testlib::KubeApiServerTest {
 protected:
  void SetUp() override {
    testlib::KubeApiServerTest::SetUp();
    if (IsSkipped()) return;
    kubectl = testlib::KubeApiServer::KubectlPath();
    if (kubectl.empty()) GTEST_SKIP() << "no kubectl beside the kube-apiserver: scripts/kube-apiserver builds one";
  }

  // kubectl as the cluster's admin, with a home of its own for its caches.
  testlib::ProcessResult run(std::vector<std::string> args) {
    std::vector<std::string> argv{"kubectl", "--server=" + Api().Url(), "--token=" + Api().AdminToken(),
                                  "--certificate-authority=" + Api().CaFile()};
    argv.insert(argv.end(), args.begin(), args.end());
    testlib::SpawnOptions options;
    options.env.emplace();
    for (char** e = environ; *e != nullptr; ++e) options.env->push_back(*e);
    options.env->push_back("HOME=" + home.Path());
    options.env->push_back("KUBECONFIG=" + home.Sub("none"));
    return testlib::RunProcess(kubectl, argv, 60s, options);
  }

  std::string kubectl;
  testlib::TempDir home;
};

TEST_F(DeployTest, TheManifestsApplyAndGiveTheServiceAccountWhatItNeedsAndNoMore) {
  if (Api().Request("GET", "/api/v1/namespaces/monitoring", Api().AdminToken()).status == 404) {
    Api().CreateNamespace("monitoring");
  }
  testlib::ProcessResult rbac = run({"apply", "-f", kDeploy + "rbac.yaml"});
  ASSERT_EQ(rbac.exit.status, 0) << rbac.out << rbac.err;
  EXPECT_NE(rbac.out.find("role.rbac.authorization.k8s.io/dashsync"), std::string::npos) << rbac.out;
  // No node could run the pods: the server checks the Deployment and stores nothing.
  testlib::ProcessResult deployment = run({"apply", "--dry-run=server", "-f", kDeploy + "deployment.yaml"});
  ASSERT_EQ(deployment.exit.status, 0) << deployment.out << deployment.err;
  EXPECT_NE(deployment.out.find("deployment.apps/dashsync created (server dry run)"), std::string::npos)
      << deployment.out;

  struct Case {
    std::string verb;
    std::string resource;
    bool allowed;
  } cases[] = {
      {"list", "configmaps", true},
      {"watch", "configmaps", true},
      {"get", "leases.coordination.k8s.io/dashsync", true},
      {"update", "leases.coordination.k8s.io/dashsync", true},
      {"create", "leases.coordination.k8s.io", true},
      {"create", "configmaps", false},
      {"update", "configmaps/any", false},
      {"patch", "configmaps/any", false},
      {"delete", "configmaps/any", false},
      {"update", "leases.coordination.k8s.io/another", false},
      {"get", "leases.coordination.k8s.io/another", false},
      {"delete", "leases.coordination.k8s.io/dashsync", false},
      {"list", "leases.coordination.k8s.io", false},
      {"get", "secrets/dashsync-token", false},
      {"list", "secrets", false},
  };
  // A binding is in effect a moment after it is stored.
  for (int i = 0; i < 100 && run({"auth", "can-i", "--as=system:serviceaccount:monitoring:dashsync", "-n",
                                  "monitoring", "list", "configmaps"})
                                     .exit.status != 0;
       ++i) {
    std::this_thread::sleep_for(100ms);
  }
  for (const Case& c : cases) {
    testlib::ProcessResult asked = run({"auth", "can-i", "--as=system:serviceaccount:monitoring:dashsync", "-n",
                                        "monitoring", c.verb, c.resource});
    EXPECT_EQ(asked.out, c.allowed ? "yes\n" : "no\n") << c.verb << " " << c.resource << ": " << asked.err;
    EXPECT_EQ(asked.exit.status, c.allowed ? 0 : 1) << c.verb << " " << c.resource;
  }
}

}  // namespace

// The DASHSYNC_ settings: defaults, every accepted form, and one table of refused values.

#include "support/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <variant>
#include <vector>

namespace {

using support::Settings;
using support::SyncOrder;
using Env = std::map<std::string, std::string>;

support::Expected<Settings> read(const Env& env) {
  return support::ReadSettings([&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

TEST(SettingsTest, UnsetOrEmptyKeepsTheDefaults) {
  for (const Env& env : {Env{}, Env{{"DASHSYNC_TOKEN_FILE", ""},
                                    {"DASHSYNC_SYNC_AT_START", ""},
                                    {"DASHSYNC_RETRY_SECONDS", ""},
                                    {"DASHSYNC_LISTEN", ""},
                                    {"DASHSYNC_ORDER", ""},
                                    {"DASHSYNC_OTHER", "x"}}}) {
    auto settings = read(env);
    ASSERT_TRUE(settings) << settings.error().Message();
    EXPECT_EQ(settings->tokenFile, "");
    EXPECT_FALSE(settings->syncAtStart);
    EXPECT_EQ(settings->retryAfter, std::chrono::seconds(0));
    EXPECT_EQ(settings->listen, "");
    EXPECT_EQ(settings->order, SyncOrder::DeleteFirst);
    EXPECT_EQ(settings->logFormat, support::LogFormat::Text);
    EXPECT_FALSE(settings->skipUnchanged);
    EXPECT_EQ(settings->reads.concurrency, 4u);
    EXPECT_TRUE(settings->reads.list);
    EXPECT_EQ(settings->reads.serverNamespace, "");
  }
}

TEST(SettingsTest, AcceptedValues) {
  struct Case {
    const char* name;
    const char* value;
    void (*check)(const Settings&, const char* value);
  } cases[] = {
      {"DASHSYNC_TOKEN_FILE", "/var/run/secrets/grafana/token",
       [](const Settings& s, const char* v) { EXPECT_EQ(s.tokenFile, v); }},
      {"DASHSYNC_TOKEN_FILE", " relative name ", [](const Settings& s, const char* v) { EXPECT_EQ(s.tokenFile, v); }},
      {"DASHSYNC_SYNC_AT_START", "true", [](const Settings& s, const char*) { EXPECT_TRUE(s.syncAtStart); }},
      {"DASHSYNC_SYNC_AT_START", "false", [](const Settings& s, const char*) { EXPECT_FALSE(s.syncAtStart); }},
      {"DASHSYNC_RETRY_SECONDS", "1", [](const Settings& s, const char*) { EXPECT_EQ(s.retryAfter.count(), 1); }},
      {"DASHSYNC_RETRY_SECONDS", "30", [](const Settings& s, const char*) { EXPECT_EQ(s.retryAfter.count(), 30); }},
      {"DASHSYNC_RETRY_SECONDS", "300", [](const Settings& s, const char*) { EXPECT_EQ(s.retryAfter.count(), 300); }},
      {"DASHSYNC_RETRY_SECONDS", "007", [](const Settings& s, const char*) { EXPECT_EQ(s.retryAfter.count(), 7); }},
      {"DASHSYNC_LISTEN", ":8080", [](const Settings& s, const char* v) { EXPECT_EQ(s.listen, v); }},
      {"DASHSYNC_LISTEN", "127.0.0.1:1", [](const Settings& s, const char* v) { EXPECT_EQ(s.listen, v); }},
      {"DASHSYNC_LISTEN", "0.0.0.0:65535", [](const Settings& s, const char* v) { EXPECT_EQ(s.listen, v); }},
      {"DASHSYNC_LISTEN", "[::]:9090", [](const Settings& s, const char* v) { EXPECT_EQ(s.listen, v); }},
      {"DASHSYNC_LISTEN", "[::1]:8080", [](const Settings& s, const char* v) { EXPECT_EQ(s.listen, v); }},
      {"DASHSYNC_ORDER", "delete-first",
       [](const Settings& s, const char*) { EXPECT_EQ(s.order, SyncOrder::DeleteFirst); }},
      {"DASHSYNC_ORDER", "import-first",
       [](const Settings& s, const char*) { EXPECT_EQ(s.order, SyncOrder::ImportFirst); }},
      {"DASHSYNC_DATASOURCES", "DS_PROMETHEUS=prom-main,DS_LOKI=loki",
       [](const Settings& s, const char*) {
         EXPECT_EQ(s.datasources, (std::map<std::string, std::string, std::less<>>{{"DS_LOKI", "loki"},
                                                                                  {"DS_PROMETHEUS", "prom-main"}}));
       }},
      {"DASHSYNC_FOLDER", "Platform", [](const Settings& s, const char*) {
         EXPECT_EQ(s.folder, std::vector<std::string>{"Platform"});
       }},
      {"DASHSYNC_FOLDER", "Team A/Sub folder/x", [](const Settings& s, const char*) {
         EXPECT_EQ(s.folder, (std::vector<std::string>{"Team A", "Sub folder", "x"}));
       }},
      {"DASHSYNC_ORG_ID", "1", [](const Settings& s, const char* v) { EXPECT_EQ(s.orgId, v); }},
      {"DASHSYNC_ORG_ID", "42", [](const Settings& s, const char* v) { EXPECT_EQ(s.orgId, v); }},
      {"DASHSYNC_RESYNC_SECONDS", "10", [](const Settings& s, const char*) { EXPECT_EQ(s.resyncAfter.count(), 10); }},
      {"DASHSYNC_RESYNC_SECONDS", "86400",
       [](const Settings& s, const char*) { EXPECT_EQ(s.resyncAfter.count(), 86400); }},
      {"DASHSYNC_SKIP_UNCHANGED", "false", [](const Settings& s, const char*) { EXPECT_FALSE(s.skipUnchanged); }},
      {"DASHSYNC_LOG_FORMAT", "text",
       [](const Settings& s, const char*) { EXPECT_EQ(s.logFormat, support::LogFormat::Text); }},
      {"DASHSYNC_READ_CONCURRENCY", "1", [](const Settings& s, const char*) { EXPECT_EQ(s.reads.concurrency, 1u); }},
      {"DASHSYNC_READ_CONCURRENCY", "32", [](const Settings& s, const char*) { EXPECT_EQ(s.reads.concurrency, 32u); }},
      {"DASHSYNC_SERVER_LIST", "off", [](const Settings& s, const char*) { EXPECT_FALSE(s.reads.list); }},
      {"DASHSYNC_SERVER_LIST", "auto", [](const Settings& s, const char*) { EXPECT_TRUE(s.reads.list); }},
      {"DASHSYNC_SERVER_NAMESPACE", "stacks-123",
       [](const Settings& s, const char* v) { EXPECT_EQ(s.reads.serverNamespace, v); }},
      {"DASHSYNC_LOG_FORMAT", "json",
       [](const Settings& s, const char*) { EXPECT_EQ(s.logFormat, support::LogFormat::Json); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    auto settings = read({{c.name, c.value}});
    ASSERT_TRUE(settings) << settings.error().Message();
    c.check(*settings, c.value);
  }
}

TEST(SettingsTest, RefusedValuesNameTheVariableAndTheValue) {
  const std::string boolean = ": want \"true\" or \"false\"";
  const std::string seconds = ": want a whole number of seconds from 1 to 300";
  const std::string pruneDelay = ": want a whole number of seconds from 0 to 86400";
  const std::string address =
      ": want IPV4:PORT, [IPV6]:PORT or :PORT (every address), with a port from 1 to 65535";
  const std::string order = ": want \"delete-first\" or \"import-first\"";
  const std::string datasources = ": want NAME=UID[,NAME=UID...], each NAME once";
  const std::string folder = ": want TITLE or TITLE/TITLE..., no level empty";
  const std::string org = ": want a whole number from 1";
  const std::string resync = ": want a whole number of seconds from 10 to 86400";
  const std::string logFormat = ": want \"text\" or \"json\"";
  struct Case {
    const char* name;
    std::string value;
    std::string message;
  } cases[] = {
      {"DASHSYNC_SYNC_AT_START", "yes", "\"yes\"" + boolean},
      {"DASHSYNC_SYNC_AT_START", "TRUE", "\"TRUE\"" + boolean},
      {"DASHSYNC_SYNC_AT_START", "1", "\"1\"" + boolean},
      {"DASHSYNC_SYNC_AT_START", " true", "\" true\"" + boolean},
      {"DASHSYNC_SYNC_AT_START", "true\n", "\"true\\n\"" + boolean},

      {"DASHSYNC_RETRY_SECONDS", "abc", "\"abc\"" + seconds},
      {"DASHSYNC_RETRY_SECONDS", "0", "\"0\"" + seconds},
      {"DASHSYNC_RETRY_SECONDS", "301", "\"301\"" + seconds},
      {"DASHSYNC_RETRY_SECONDS", "-5", "\"-5\"" + seconds},
      {"DASHSYNC_RETRY_SECONDS", "+5", "\"+5\"" + seconds},
      {"DASHSYNC_RETRY_SECONDS", " 5", "\" 5\"" + seconds},
      {"DASHSYNC_RETRY_SECONDS", "5 ", "\"5 \"" + seconds},
      {"DASHSYNC_RETRY_SECONDS", "5s", "\"5s\"" + seconds},
      {"DASHSYNC_RETRY_SECONDS", "1.5", "\"1.5\"" + seconds},
      {"DASHSYNC_RETRY_SECONDS", "0x10", "\"0x10\"" + seconds},
      {"DASHSYNC_RETRY_SECONDS", "99999999999999999999", "\"99999999999999999999\"" + seconds},

      {"DASHSYNC_LISTEN", "8080", "\"8080\"" + address},
      {"DASHSYNC_LISTEN", ":", "\":\"" + address},
      {"DASHSYNC_LISTEN", ":0", "\":0\"" + address},
      {"DASHSYNC_LISTEN", ":65536", "\":65536\"" + address},
      {"DASHSYNC_LISTEN", "127.0.0.1:", "\"127.0.0.1:\"" + address},
      {"DASHSYNC_LISTEN", "127.0.0.1:+80", "\"127.0.0.1:+80\"" + address},
      {"DASHSYNC_LISTEN", "127.0.0.1:80 ", "\"127.0.0.1:80 \"" + address},
      {"DASHSYNC_LISTEN", "1.2.3:80", "\"1.2.3:80\"" + address},
      {"DASHSYNC_LISTEN", "localhost:8080", "\"localhost:8080\"" + address},
      {"DASHSYNC_LISTEN", "::1:8080", "\"::1:8080\"" + address},
      {"DASHSYNC_LISTEN", "[::1]", "\"[::1]\"" + address},
      {"DASHSYNC_LISTEN", "[::1:8080", "\"[::1:8080\"" + address},
      {"DASHSYNC_LISTEN", "[]:8080", "\"[]:8080\"" + address},
      {"DASHSYNC_LISTEN", "[127.0.0.1]:8080", "\"[127.0.0.1]:8080\"" + address},

      {"DASHSYNC_ORDER", "import_first", "\"import_first\"" + order},
      {"DASHSYNC_ORDER", "Import-First", "\"Import-First\"" + order},
      {"DASHSYNC_ORDER", "delete", "\"delete\"" + order},
      {"DASHSYNC_ORDER", "\x1b[31mred", "\"\\x1b[31mred\"" + order},

      {"DASHSYNC_DATASOURCES", "DS_PROMETHEUS", "\"DS_PROMETHEUS\"" + datasources},
      {"DASHSYNC_DATASOURCES", "DS_PROMETHEUS=", "\"DS_PROMETHEUS=\"" + datasources},
      {"DASHSYNC_DATASOURCES", "=prom", "\"=prom\"" + datasources},
      {"DASHSYNC_DATASOURCES", "A=a,,B=b", "\"A=a,,B=b\"" + datasources},
      {"DASHSYNC_DATASOURCES", "A=a,", "\"A=a,\"" + datasources},
      {"DASHSYNC_DATASOURCES", "A=a=b", "\"A=a=b\"" + datasources},
      {"DASHSYNC_DATASOURCES", "A=a,A=b", "\"A=a,A=b\"" + datasources},
      {"DASHSYNC_DATASOURCES", "A=a b", "\"A=a b\"" + datasources},
      {"DASHSYNC_DATASOURCES", "A=a\n", "\"A=a\\n\"" + datasources},

      {"DASHSYNC_FOLDER", "a//b", "\"a//b\"" + folder},
      {"DASHSYNC_FOLDER", "/a", "\"/a\"" + folder},
      {"DASHSYNC_FOLDER", "a/", "\"a/\"" + folder},
      {"DASHSYNC_FOLDER", "/", "\"/\"" + folder},
      {"DASHSYNC_FOLDER", "a\tb", "\"a\\tb\"" + folder},

      {"DASHSYNC_ORG_ID", "0", "\"0\"" + org},
      {"DASHSYNC_ORG_ID", "-1", "\"-1\"" + org},
      {"DASHSYNC_ORG_ID", "1.0", "\"1.0\"" + org},
      {"DASHSYNC_ORG_ID", "main", "\"main\"" + org},
      {"DASHSYNC_ORG_ID", "99999999999999999999", "\"99999999999999999999\"" + org},

      {"DASHSYNC_RESYNC_SECONDS", "9", "\"9\"" + resync},
      {"DASHSYNC_RESYNC_SECONDS", "86401", "\"86401\"" + resync},
      {"DASHSYNC_RESYNC_SECONDS", "1m", "\"1m\"" + resync},

      {"DASHSYNC_SKIP_UNCHANGED", "yes", "\"yes\"" + boolean},

      {"DASHSYNC_PRUNE_DELAY_SECONDS", "-1", "\"-1\"" + pruneDelay},
      {"DASHSYNC_PRUNE_DELAY_SECONDS", "86401", "\"86401\"" + pruneDelay},
      {"DASHSYNC_PRUNE_DELAY_SECONDS", "30s", "\"30s\"" + pruneDelay},
      {"DASHSYNC_PRUNE_DELAY_SECONDS", " 30", "\" 30\"" + pruneDelay},

      {"DASHSYNC_READ_CONCURRENCY", "0", "\"0\": want a whole number from 1 to 32"},
      {"DASHSYNC_READ_CONCURRENCY", "33", "\"33\": want a whole number from 1 to 32"},
      {"DASHSYNC_READ_CONCURRENCY", "4x", "\"4x\": want a whole number from 1 to 32"},
      {"DASHSYNC_SERVER_LIST", "on", "\"on\": want \"auto\" or \"off\""},
      {"DASHSYNC_SERVER_NAMESPACE", "Org 2", "\"Org 2\": want a namespace (a DNS label)"},

      {"DASHSYNC_LOG_FORMAT", "JSON", "\"JSON\"" + logFormat},
      {"DASHSYNC_LOG_FORMAT", "logfmt", "\"logfmt\"" + logFormat},
      {"DASHSYNC_LOG_FORMAT", "json ", "\"json \"" + logFormat},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    // A valid value of every other variable: the refused one alone decides.
    Env env{{"DASHSYNC_TOKEN_FILE", "/token"},
            {"DASHSYNC_SYNC_AT_START", "true"},
            {"DASHSYNC_RETRY_SECONDS", "10"},
            {"DASHSYNC_LISTEN", ":8080"},
            {"DASHSYNC_ORDER", "import-first"}};
    env[c.name] = c.value;
    auto settings = read(env);
    ASSERT_FALSE(settings);
    EXPECT_EQ(settings.error().Message(), "invalid " + std::string(c.name) + " " + c.message);
  }
}

TEST(SettingsTest, SkippingUnchangedFilesNeedsTheImportFirstOrder) {
  for (const char* order : {"", "delete-first"}) {
    SCOPED_TRACE(order);
    auto settings = read({{"DASHSYNC_SKIP_UNCHANGED", "true"}, {"DASHSYNC_ORDER", order}});
    ASSERT_FALSE(settings);
    EXPECT_EQ(settings.error().Message(), "DASHSYNC_SKIP_UNCHANGED needs DASHSYNC_ORDER=import-first");
  }
  auto settings = read({{"DASHSYNC_SKIP_UNCHANGED", "true"}, {"DASHSYNC_ORDER", "import-first"}});
  ASSERT_TRUE(settings) << settings.error().Message();
  EXPECT_TRUE(settings->skipUnchanged);
}

// 30 s with discovery in the import-first order, else none; a delay above 0 needs import-first,
// where a prune follows the imports.
TEST(SettingsTest, PruneDelay) {
  const Env discovery{{"DASHSYNC_KUBERNETES_SELECTOR", "grafana_dashboard=1"}, {"KUBERNETES_SERVICE_HOST", "10.0.0.1"}};
  auto with = [](Env env, Env more) {
    env.insert(more.begin(), more.end());
    return env;
  };
  struct Case {
    const char* description;
    Env env;
    std::variant<int, std::string> want;  // seconds, or the refusal
  } cases[] = {
      {"a directory: none", {}, 0},
      {"a directory in import-first: none", {{"DASHSYNC_ORDER", "import-first"}}, 0},
      {"a directory, asked for", {{"DASHSYNC_ORDER", "import-first"}, {"DASHSYNC_PRUNE_DELAY_SECONDS", "86400"}},
       86400},
      {"discovery: 30 s", discovery, 30},
      {"discovery, none asked for", with(discovery, {{"DASHSYNC_PRUNE_DELAY_SECONDS", "0"}}), 0},
      {"discovery, asked for", with(discovery, {{"DASHSYNC_PRUNE_DELAY_SECONDS", "5"}}), 5},
      {"discovery in delete-first: none", with(discovery, {{"DASHSYNC_ORDER", "delete-first"}}), 0},
      {"delete-first with 0",
       with(discovery, {{"DASHSYNC_ORDER", "delete-first"}, {"DASHSYNC_PRUNE_DELAY_SECONDS", "0"}}), 0},
      {"delete-first with a delay",
       with(discovery, {{"DASHSYNC_ORDER", "delete-first"}, {"DASHSYNC_PRUNE_DELAY_SECONDS", "30"}}),
       "DASHSYNC_PRUNE_DELAY_SECONDS needs DASHSYNC_ORDER=import-first"},
      {"a directory's default order with a delay", {{"DASHSYNC_PRUNE_DELAY_SECONDS", "1"}},
       "DASHSYNC_PRUNE_DELAY_SECONDS needs DASHSYNC_ORDER=import-first"},
  };
  for (const auto& c : cases) {
    auto settings = read(c.env);
    if (const int* seconds = std::get_if<int>(&c.want)) {
      ASSERT_TRUE(settings) << c.description << ": " << settings.error().Message();
      EXPECT_EQ(settings->pruneDelay, std::chrono::seconds(*seconds)) << c.description;
    } else {
      ASSERT_FALSE(settings) << c.description;
      EXPECT_EQ(settings.error().Message(), std::get<std::string>(c.want)) << c.description;
    }
  }
}

}  // namespace

namespace {

TEST(SettingsTest, DiscoveryReadsTheApiAddressAndDefaultsToImportFirst) {
  const Env base{{"DASHSYNC_KUBERNETES_SELECTOR", "grafana_dashboard=1"}, {"KUBERNETES_SERVICE_HOST", "10.96.0.1"},
                 {"KUBERNETES_SERVICE_PORT", "443"}};
  auto settings = read(base);
  ASSERT_TRUE(settings) << settings.error().Message();
  EXPECT_EQ(settings->kubernetes.selector, "grafana_dashboard=1");
  EXPECT_EQ(settings->kubernetes.api.String(), "https://10.96.0.1:443");
  EXPECT_EQ(settings->kubernetes.serviceAccountDir, "/var/run/secrets/kubernetes.io/serviceaccount");
  EXPECT_TRUE(settings->kubernetes.namespaces.empty());
  EXPECT_EQ(settings->kubernetes.folderAnnotation, "grafana_folder");
  EXPECT_EQ(settings->order, SyncOrder::ImportFirst);
  EXPECT_TRUE(settings->skipUnchanged);
  Env unskipped = base;
  unskipped["DASHSYNC_SKIP_UNCHANGED"] = "false";
  settings = read(unskipped);
  ASSERT_TRUE(settings) << settings.error().Message();
  EXPECT_FALSE(settings->skipUnchanged);

  Env more = base;
  more["KUBERNETES_SERVICE_HOST"] = "fd00::1";
  more["DASHSYNC_KUBERNETES_NAMESPACES"] = "monitoring,kube-system,a1";
  more["DASHSYNC_KUBERNETES_SERVICE_ACCOUNT_DIR"] = "/sa";
  more["DASHSYNC_KUBERNETES_FOLDER_ANNOTATION"] = "example.com/folder";
  more["DASHSYNC_ORDER"] = "delete-first";
  settings = read(more);
  ASSERT_TRUE(settings) << settings.error().Message();
  EXPECT_EQ(settings->kubernetes.api.String(), "https://[fd00::1]:443");
  EXPECT_EQ(settings->kubernetes.namespaces, (std::vector<std::string>{"monitoring", "kube-system", "a1"}));
  EXPECT_EQ(settings->kubernetes.serviceAccountDir, "/sa");
  EXPECT_EQ(settings->kubernetes.folderAnnotation, "example.com/folder");
  EXPECT_EQ(settings->order, SyncOrder::DeleteFirst);
  EXPECT_FALSE(settings->skipUnchanged);  // nothing to skip when everything is deleted first

  more["DASHSYNC_KUBERNETES_NAMESPACES"] = "*";
  settings = read(more);
  ASSERT_TRUE(settings) << settings.error().Message();
  EXPECT_EQ(settings->kubernetes.namespaces, (std::vector<std::string>{"*"}));

  // Without the selector the API's variables are not even looked at.
  settings = read({{"KUBERNETES_SERVICE_PORT", "x"}, {"DASHSYNC_KUBERNETES_NAMESPACES", ",,"}});
  ASSERT_TRUE(settings) << settings.error().Message();
  EXPECT_EQ(settings->order, SyncOrder::DeleteFirst);
}

TEST(SettingsTest, DiscoveryRefusesBadNamespacesAndAddresses) {
  const std::string namespaces = ": want NAMESPACE[,NAMESPACE...] (DNS labels) or *";
  struct Case {
    const char* name;
    std::string value;
    std::string message;
  } cases[] = {
      {"DASHSYNC_KUBERNETES_NAMESPACES", "a,,b", "invalid DASHSYNC_KUBERNETES_NAMESPACES \"a,,b\"" + namespaces},
      {"DASHSYNC_KUBERNETES_NAMESPACES", "a,", "invalid DASHSYNC_KUBERNETES_NAMESPACES \"a,\"" + namespaces},
      {"DASHSYNC_KUBERNETES_NAMESPACES", "a,*", "invalid DASHSYNC_KUBERNETES_NAMESPACES \"a,*\"" + namespaces},
      {"DASHSYNC_KUBERNETES_NAMESPACES", "*,*", "invalid DASHSYNC_KUBERNETES_NAMESPACES \"*,*\"" + namespaces},
      {"DASHSYNC_KUBERNETES_NAMESPACES", "Mon", "invalid DASHSYNC_KUBERNETES_NAMESPACES \"Mon\"" + namespaces},
      {"DASHSYNC_KUBERNETES_NAMESPACES", "-a", "invalid DASHSYNC_KUBERNETES_NAMESPACES \"-a\"" + namespaces},
      {"DASHSYNC_KUBERNETES_NAMESPACES", "a.b", "invalid DASHSYNC_KUBERNETES_NAMESPACES \"a.b\"" + namespaces},
      {"DASHSYNC_KUBERNETES_NAMESPACES", std::string(64, 'a'),
       "invalid DASHSYNC_KUBERNETES_NAMESPACES \"" + std::string(64, 'a') + "\"" + namespaces},
      {"DASHSYNC_KUBERNETES_FOLDER_ANNOTATION", "a b",
       "invalid DASHSYNC_KUBERNETES_FOLDER_ANNOTATION \"a b\": want an annotation key"},
      {"KUBERNETES_SERVICE_HOST", "",
       "DASHSYNC_KUBERNETES_SELECTOR is set but KUBERNETES_SERVICE_HOST is not: the API's address is unknown"},
      {"KUBERNETES_SERVICE_PORT", "http",
       "invalid API address \"https://10.96.0.1:http\" from KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT"},
      {"KUBERNETES_SERVICE_HOST", "a/b",
       "invalid API address \"https://a/b:443\" from KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT"},
  };
  for (const Case& c : cases) {
    Env env{{"DASHSYNC_KUBERNETES_SELECTOR", "x"}, {"KUBERNETES_SERVICE_HOST", "10.96.0.1"}};
    env[c.name] = c.value;
    auto settings = read(env);
    ASSERT_FALSE(settings) << c.name << "=" << c.value;
    EXPECT_EQ(settings.error().Message(), c.message) << c.name << "=" << c.value;
  }
}

}  // namespace

namespace {

TEST(SettingsTest, LeaderElectionNamesTheLeaseAndReadsTheApiWithADirectoryToo) {
  const Env base{{"DASHSYNC_LEADER_ELECTION", "dashsync"}, {"KUBERNETES_SERVICE_HOST", "10.96.0.1"}};
  auto settings = read(base);
  ASSERT_TRUE(settings) << settings.error().Message();
  EXPECT_EQ(settings->leaderElection.ns, "");
  EXPECT_EQ(settings->leaderElection.name, "dashsync");
  EXPECT_EQ(settings->leaderElection.leaseDuration, std::chrono::seconds(15));
  EXPECT_EQ(settings->kubernetes.api.String(), "https://10.96.0.1:443");
  EXPECT_EQ(settings->kubernetes.selector, "") << "no discovery: the files come from a directory";
  EXPECT_EQ(settings->order, SyncOrder::DeleteFirst);

  for (const char* seconds : {"5", "300"}) {
    Env more = base;
    more["DASHSYNC_LEADER_ELECTION"] = "monitoring/dashsync.leader-1";
    more["DASHSYNC_LEADER_LEASE_SECONDS"] = seconds;
    more["DASHSYNC_KUBERNETES_SERVICE_ACCOUNT_DIR"] = "/sa";
    settings = read(more);
    ASSERT_TRUE(settings) << settings.error().Message();
    EXPECT_EQ(settings->leaderElection.ns, "monitoring");
    EXPECT_EQ(settings->leaderElection.name, "dashsync.leader-1");
    EXPECT_EQ(settings->leaderElection.leaseDuration.count(), std::stoi(seconds));
    EXPECT_EQ(settings->kubernetes.serviceAccountDir, "/sa");
  }
}

TEST(SettingsTest, LeaderElectionRefusals) {
  const std::string names = ": want NAME or NAMESPACE/NAME (DNS names)";
  const std::string seconds = ": want a whole number of seconds from 5 to 300";
  struct Case {
    Env env;
    std::string message;
  } cases[] = {
      {{{"DASHSYNC_LEADER_ELECTION", "Dashsync"}}, "invalid DASHSYNC_LEADER_ELECTION \"Dashsync\"" + names},
      {{{"DASHSYNC_LEADER_ELECTION", "a/b/c"}}, "invalid DASHSYNC_LEADER_ELECTION \"a/b/c\"" + names},
      {{{"DASHSYNC_LEADER_ELECTION", "/b"}}, "invalid DASHSYNC_LEADER_ELECTION \"/b\"" + names},
      {{{"DASHSYNC_LEADER_ELECTION", "a/"}}, "invalid DASHSYNC_LEADER_ELECTION \"a/\"" + names},
      {{{"DASHSYNC_LEADER_ELECTION", "a.b/c"}}, "invalid DASHSYNC_LEADER_ELECTION \"a.b/c\"" + names},
      {{{"DASHSYNC_LEADER_ELECTION", "a..b"}}, "invalid DASHSYNC_LEADER_ELECTION \"a..b\"" + names},
      {{{"DASHSYNC_LEADER_ELECTION", "a-"}}, "invalid DASHSYNC_LEADER_ELECTION \"a-\"" + names},
      {{{"DASHSYNC_LEADER_ELECTION", std::string(254, 'a')}},
       "invalid DASHSYNC_LEADER_ELECTION \"" + std::string(254, 'a') + "\"" + names},
      {{{"DASHSYNC_LEADER_ELECTION", "lease"}, {"DASHSYNC_LEADER_LEASE_SECONDS", "4"}},
       "invalid DASHSYNC_LEADER_LEASE_SECONDS \"4\"" + seconds},
      {{{"DASHSYNC_LEADER_ELECTION", "lease"}, {"DASHSYNC_LEADER_LEASE_SECONDS", "301"}},
       "invalid DASHSYNC_LEADER_LEASE_SECONDS \"301\"" + seconds},
      {{{"DASHSYNC_LEADER_ELECTION", "lease"}, {"DASHSYNC_LEADER_LEASE_SECONDS", "15s"}},
       "invalid DASHSYNC_LEADER_LEASE_SECONDS \"15s\"" + seconds},
      {{{"DASHSYNC_LEADER_LEASE_SECONDS", "15"}}, "DASHSYNC_LEADER_LEASE_SECONDS needs DASHSYNC_LEADER_ELECTION"},
      {{{"DASHSYNC_LEADER_ELECTION", "lease"}, {"KUBERNETES_SERVICE_HOST", ""}},
       "DASHSYNC_LEADER_ELECTION is set but KUBERNETES_SERVICE_HOST is not: the API's address is unknown"},
  };
  for (Case& c : cases) {
    c.env.emplace("KUBERNETES_SERVICE_HOST", "10.96.0.1");
    auto settings = read(c.env);
    ASSERT_FALSE(settings) << c.message;
    EXPECT_EQ(settings.error().Message(), c.message);
  }
}

}  // namespace

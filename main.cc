// The service's entry: reads the two flags and the DASHSYNC_ settings, refuses to start without
// the flags or with a bad setting, then watches the ConfigMap directory (or the ConfigMaps the
// API shows) for ever.

#include <curl/curl.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "grafana/grafana.h"
#include "kubernetes/discovered_files.h"
#include "kubernetes/discovery.h"
#include "support/flag_parser.h"
#include "support/http_client.h"
#include "support/http_listener.h"
#include "support/logger.h"
#include "support/metrics.h"
#include "support/path.h"
#include "support/proxy_environment.h"
#include "support/settings.h"
#include "support/url.h"
#include "updater/updater.h"
#include "volume_watcher.h"

namespace {

// The handlers that each ConfigMap change runs, in order: one dashboard updater over the server
// at grafanaUrl and the files: the watched directory's "*-dashboard.json" files, or those of the
// discovered ConfigMaps.
std::vector<std::unique_ptr<updater::Updater>> buildHandlers(const std::string& grafanaUrl,
                                                             std::unique_ptr<updater::FileSource> files,
                                                             const support::Settings& settings) {
  std::unique_ptr<grafana::DashboardsInterface> dashboards =
      grafana::Clientset(grafanaUrl, support::HttpClient::Default(),
                         {.tokenFile = settings.tokenFile, .orgId = settings.orgId})
          .Dashboards();
  std::vector<std::unique_ptr<updater::Updater>> handlers;
  handlers.push_back(std::make_unique<updater::GrafanaDashboardUpdater>(
      std::move(dashboards), std::move(files),
      updater::UpdaterOptions{.order = settings.order,
                              .folder = settings.folder,
                              .datasources = settings.datasources,
                              .skipUnchanged = settings.skipUnchanged,
                              .subfolders = !settings.kubernetes.selector.empty(),
                              .reads = {.concurrency = settings.reads.concurrency,
                                        .list = settings.reads.list,
                                        .serverNamespace = settings.reads.serverNamespace,
                                        .orgId = settings.orgId}}));
  return handlers;
}

// Discovery of the labelled ConfigMaps as the settings ask for it; exits on a failure to start.
std::shared_ptr<kubernetes::Discovery> startDiscovery(const support::Settings::Kubernetes& settings) {
  auto discovery = kubernetes::Discovery::Start({
      .api = settings.api,
      .serviceAccountDir = settings.serviceAccountDir,
      .namespaces = settings.namespaces,
      .labelSelector = settings.selector,
      .folderAnnotation = settings.folderAnnotation,
      .proxyFor = [](const support::Url& url) { return support::ProxyEnvironment::Process().ProxyFor(url); },
  });
  if (!discovery) support::Fatal(discovery.error().Message());
  return std::move(*discovery);
}

extern "C" void exitOnSignal(int signo) { _exit(128 + signo); }

// The kernel drops a signal to a namespace's PID 1 that has no handler, so there (and only
// there) every signal whose default action ends the process in a way a pod uses (SIGTERM,
// SIGINT, SIGHUP, SIGQUIT) gets one that ends it at once with 128 + the signal.
void endOnTerminationAsInit() {
  if (getpid() != 1) return;
  struct sigaction action = {};
  action.sa_handler = exitOnSignal;
  sigemptyset(&action.sa_mask);
  for (int signo : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaction(signo, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  endOnTerminationAsInit();

  std::string watchDir;
  std::string grafanaUrl;
  support::FlagSet flags(argc > 0 ? argv[0] : "");
  flags.StringVar(&watchDir, "watch-dir", "The directory the ConfigMap is mounted into to watch for updates.");
  flags.StringVar(&grafanaUrl, "grafana-url", "The url to issue requests to update dashboards to.");

  flags.ParseOrExit(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));

  // The message's own newline plus the one the print-line form adds leave an empty line
  // before the usage text. With discovery there is no directory to watch.
  const char* selector = std::getenv("DASHSYNC_KUBERNETES_SELECTOR");
  const bool discovering = selector != nullptr && *selector != '\0';
  if (watchDir.empty() && !discovering) {
    support::Println("Missing watch-dir\n");
    flags.PrintUsage();
    return 1;
  }
  if (grafanaUrl.empty()) {
    support::Println("Missing grafana-url\n");
    flags.PrintUsage();
    return 1;
  }

  if (!watchDir.empty() && discovering) {
    support::Fatal("--watch-dir and DASHSYNC_KUBERNETES_SELECTOR are both set: use one of them");
  }
  support::Expected<support::Settings> settings =
      support::ReadSettings([](const char* name) { return std::getenv(name); });
  if (!settings) support::Fatal(settings.error().Message());
  support::DefaultLogger().SetFormat(settings->logFormat);
  if (support::Expected<support::Url> url = support::ParseUrl(grafanaUrl);
      url && url->hasUser && !settings->tokenFile.empty()) {
    support::Fatal("grafana-url holds user information and DASHSYNC_TOKEN_FILE is set: use one of them");
  }
  std::unique_ptr<support::HttpListener> listener;
  if (!settings->listen.empty()) {
    support::Expected<support::UniqueFd> socket = support::Listen(settings->listen);
    if (!socket) support::Fatal(socket.error().Message());
    auto serving = support::HttpListener::Serve(std::move(*socket), support::ProcessMetrics());
    if (!serving) support::Fatal(serving.error().Message());
    listener = std::move(*serving);
  }

  std::shared_ptr<support::HttpClient> http = support::HttpClient::Default();
  volumeWatcher watcher;
  std::unique_ptr<updater::FileSource> files;
  if (discovering) {
    watcher.discovery = startDiscovery(settings->kubernetes);
    files = std::make_unique<kubernetes::DiscoveredFiles>(watcher.discovery);
  } else {
    watcher.watchDir = watchDir;
    files = std::make_unique<updater::DirectorySource>(support::JoinPath(watchDir, "*-dashboard.json"));
  }
  watcher.handlers = buildHandlers(grafanaUrl, std::move(files), *settings);
  watcher.syncAtStart = settings->syncAtStart;
  watcher.retryAfter = settings->retryAfter;
  watcher.resyncAfter = settings->resyncAfter;
  watcher.housekeepingDue = [http] { return http->IdleDeadline(); };
  watcher.housekeeping = [http] { http->CloseIdleConnections(); };
  watcher.Run();
}

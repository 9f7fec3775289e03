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
#include "kubernetes/lease_elector.h"
#include "loop/discovery_source.h"
#include "loop/lease_leadership.h"
#include "loop/sync_loop.h"
#include "support/flag_parser.h"
#include "support/http_client.h"
#include "support/http_listener.h"
#include "support/logger.h"
#include "support/metrics.h"
#include "support/path.h"
#include "support/proxy_environment.h"
#include "support/settings.h"
#include "support/termination_signals.h"
#include "support/url.h"
#include "updater/updater.h"
#include "volume_watcher.h"

namespace {

// The handlers that each ConfigMap change runs, in order: one dashboard updater over the server
// at grafanaUrl and the files: the watched directory's "*-dashboard.json" files, or those of the
// discovered ConfigMaps.
// Under leader election each write request asks the elector first and lasts at most D/3; the
// updater asks before each of its requests, reads too, so that a run ends at its first refused one.
std::vector<std::unique_ptr<updater::Updater>> buildHandlers(const std::string& grafanaUrl,
                                                             std::unique_ptr<updater::FileSource> files,
                                                             const support::Settings& settings,
                                                             const std::shared_ptr<kubernetes::LeaseElector>& elector) {
  grafana::ClientOptions client{.tokenFile = settings.tokenFile, .orgId = settings.orgId};
  std::function<support::Expected<void>()> leading;
  if (elector) {
    client.writeTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(settings.leaderElection.leaseDuration) / 3;
    leading = [elector] { return elector->MayWrite(); };
    client.mayWrite = leading;
  }
  std::unique_ptr<grafana::DashboardsInterface> dashboards =
      grafana::Clientset(grafanaUrl, support::HttpClient::Default(), std::move(client)).Dashboards();
  std::vector<std::unique_ptr<updater::Updater>> handlers;
  handlers.push_back(std::make_unique<updater::GrafanaDashboardUpdater>(
      std::move(dashboards), std::move(files),
      updater::UpdaterOptions{.order = settings.order,
                              .folder = settings.folder,
                              .datasources = settings.datasources,
                              .skipUnchanged = settings.skipUnchanged,
                              .subfolders = !settings.kubernetes.selector.empty(),
                              .maySend = std::move(leading),
                              .pruneDelay = settings.pruneDelay,
                              .reads = {.concurrency = settings.reads.concurrency,
                                        .list = settings.reads.list,
                                        .serverNamespace = settings.reads.serverNamespace,
                                        .orgId = settings.orgId}}));
  return handlers;
}

// The elector of the Lease the settings name; exits on a failure to start. Once it runs,
// SIGTERM and SIGINT give the lease up (at most 1 s) before they end the process.
std::shared_ptr<kubernetes::LeaseElector> startElection(const support::Settings& settings,
                                                        std::unique_ptr<support::TerminationSignals>& signals) {
  auto elector = kubernetes::LeaseElector::Start({
      .api = settings.kubernetes.api,
      .serviceAccountDir = settings.kubernetes.serviceAccountDir,
      .ns = settings.leaderElection.ns,
      .name = settings.leaderElection.name,
      .leaseDuration = settings.leaderElection.leaseDuration,
      .identity = kubernetes::ProcessIdentity(),
      .proxyFor = [](const support::Url& url) { return support::ProxyEnvironment::Process().ProxyFor(url); },
  });
  if (!elector) support::Fatal(elector.error().Message());
  std::shared_ptr<kubernetes::LeaseElector> shared = std::move(*elector);
  auto watching = support::TerminationSignals::Watch(
      [shared](int) { shared->Release(std::chrono::seconds(1)); });
  if (!watching) support::Fatal(watching.error().Message());
  signals = std::move(*watching);
  return shared;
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

  // The format first, so that a refused start-up is written in it; only a bad format is refused
  // as text.
  const auto lookup = [](const char* name) { return std::getenv(name); };
  support::Expected<support::LogFormat> format = support::ReadLogFormat(lookup);
  if (!format) support::Fatal(format.error().Message());
  support::DefaultLogger().SetFormat(*format);
  if (!watchDir.empty() && discovering) {
    support::Fatal("--watch-dir and DASHSYNC_KUBERNETES_SELECTOR are both set: use one of them");
  }
  support::Expected<support::Settings> settings = support::ReadSettings(lookup);
  if (!settings) support::Fatal(settings.error().Message());
  // Taken by a thread of their own once the elector runs; blocked before any other thread starts.
  const bool electing = !settings->leaderElection.name.empty();
  if (electing) support::TerminationSignals::Block();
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

  std::unique_ptr<support::TerminationSignals> signals;
  std::shared_ptr<kubernetes::LeaseElector> elector;
  if (electing) elector = startElection(*settings, signals);

  std::shared_ptr<support::HttpClient> http = support::HttpClient::Default();
  std::unique_ptr<loop::Source> source;
  std::unique_ptr<updater::FileSource> files;
  loop::LoopOptions options{.retryAfter = settings->retryAfter, .resyncAfter = settings->resyncAfter};
  if (discovering) {
    std::shared_ptr<kubernetes::Discovery> discovery = startDiscovery(settings->kubernetes);
    support::Println("Starting...");
    support::ProcessMetrics().watchLive = true;
    files = std::make_unique<kubernetes::DiscoveredFiles>(discovery);
    source = std::make_unique<loop::DiscoverySource>(std::move(discovery));
    options.startUp = loop::StartUp::OnceReady;
    options.changeQuiet = std::chrono::milliseconds(500);
  } else {
    source = volumeWatcher::Watch(watchDir);
    files = std::make_unique<updater::DirectorySource>(support::JoinPath(watchDir, "*-dashboard.json"));
    options.startUp = settings->syncAtStart ? loop::StartUp::Announced : loop::StartUp::None;
  }
  options.housekeepingDue = [http] { return http->IdleDeadline(); };
  options.housekeeping = [http] { http->CloseIdleConnections(); };
  if (elector) options.leadership = std::make_shared<loop::LeaseLeadership>(elector);
  loop::SyncLoop(*source, buildHandlers(grafanaUrl, std::move(files), *settings, elector), std::move(options)).Run();
}

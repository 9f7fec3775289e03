// The service's entry: reads the two flags, refuses to start without them, then watches the
// ConfigMap directory for ever.

#include <curl/curl.h>

#include <memory>
#include <string>
#include <vector>

#include "grafana/grafana.h"
#include "support/flag_parser.h"
#include "support/http_client.h"
#include "support/logger.h"
#include "support/path.h"
#include "updater/updater.h"
#include "volume_watcher.h"

namespace {

// The handlers that each ConfigMap change runs, in order: one dashboard updater over the server
// at grafanaUrl and the watched directory's "*-dashboard.json" files.
std::vector<std::unique_ptr<updater::Updater>> buildHandlers(const std::string& grafanaUrl,
                                                             const std::string& watchDir) {
  std::unique_ptr<grafana::DashboardsInterface> dashboards =
      grafana::Clientset(grafanaUrl, support::HttpClient::Default()).Dashboards();
  std::string glob = support::JoinPath(watchDir, "*-dashboard.json");
  std::vector<std::unique_ptr<updater::Updater>> handlers;
  handlers.push_back(std::make_unique<updater::GrafanaDashboardUpdater>(std::move(dashboards), std::move(glob)));
  return handlers;
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::string watchDir;
  std::string grafanaUrl;
  support::FlagSet flags(argc > 0 ? argv[0] : "");
  flags.StringVar(&watchDir, "watch-dir", "The directory the ConfigMap is mounted into to watch for updates.");
  flags.StringVar(&grafanaUrl, "grafana-url", "The url to issue requests to update dashboards to.");

  flags.ParseOrExit(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));

  // The message's own newline plus the one the print-line form adds leave an empty line
  // before the usage text.
  if (watchDir.empty()) {
    support::Println("Missing watch-dir\n");
    flags.PrintUsage();
    return 1;
  }
  if (grafanaUrl.empty()) {
    support::Println("Missing grafana-url\n");
    flags.PrintUsage();
    return 1;
  }

  volumeWatcher watcher;
  watcher.watchDir = watchDir;
  watcher.handlers = buildHandlers(grafanaUrl, watchDir);
  watcher.Run();
}

/*
 * Turns the process's shared counters into one text page that Prometheus can scrape.
 * PrometheusText takes a Metrics by reference and appends family after family to one string:
 * family writes the HELP and TYPE lines, sample writes a value line under them, and one does both
 * for a family with a single value. Each atomic is loaded separately without a lock, so a page
 * rendered during an update may mix older and newer values. The leader and Kubernetes families
 * appear only while their switches are on.
 */
#include "support/metrics.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace support {

// The static is built on the first call, and C++ makes that safe when several threads call at
// once. Callers share this one object by reference; a copy could not follow later updates.
Metrics& ProcessMetrics() {
  static Metrics metrics;
  return metrics;
}

namespace {

// Must come before the samples of its name, since the format groups a family's samples under its
// header. The help text goes out as it stands, so it must hold no newline or backslash, which the
// format would want escaped.
void family(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// The labels come with their braces, or as "" for none: a value of 3 with {result="success"} gives
// name{result="success"} 3. Label values are not escaped here.
void sample(std::string& out, const char* name, const char* labels, uint64_t value) {
  out += name;
  out += labels;
  out += ' ';
  out += std::to_string(value);
  out += '\n';
}

void one(std::string& out, const char* name, const char* type, const char* help, uint64_t value) {
  family(out, name, type, help);
  sample(out, name, "", value);
}

}  // namespace

std::string PrometheusText(const Metrics& m) {
  std::string out;
  family(out, "dashsync_runs_total", "counter", "Synchronisation runs, by result.");
  sample(out, "dashsync_runs_total", "{result=\"success\"}", m.runsSucceeded.load());
  sample(out, "dashsync_runs_total", "{result=\"partial\"}", m.runsPartial.load());
  sample(out, "dashsync_runs_total", "{result=\"failure\"}", m.runsFailed.load());

  family(out, "dashsync_drift_checks_total", "counter", "Checks of the server against the last clean run, by result.");
  sample(out, "dashsync_drift_checks_total", "{result=\"agreed\"}", m.driftChecksAgreed.load());
  sample(out, "dashsync_drift_checks_total", "{result=\"drifted\"}", m.driftChecksDrifted.load());
  sample(out, "dashsync_drift_checks_total", "{result=\"failed\"}", m.driftChecksFailed.load());

  family(out, "dashsync_last_run_duration_seconds", "gauge", "How long the last run took.");
  // Clamped at 0 because the two halves are printed separately: -1500000 would come out as
  // "-1.-500000". The padding to six digits matters as well: 2000345 gives "2.000345", where an
  // unpadded remainder would read "2.345".
  int64_t micros = std::max<int64_t>(0, m.lastRunDurationMicros.load());
  char duration[32];
  std::snprintf(duration, sizeof duration, "%" PRId64 ".%06" PRId64, micros / 1000000, micros % 1000000);
  out += "dashsync_last_run_duration_seconds ";
  out += duration;
  out += '\n';

  // Takes a signed value, unlike sample, whose uint64_t would turn a negative number into a huge
  // positive one.
  auto gauge = [&](const char* name, const char* help, int64_t value) {
    family(out, name, "gauge", help);
    out += name;
    out += ' ';
    out += std::to_string(value);
    out += '\n';
  };
  gauge("dashsync_last_run_timestamp_seconds",
        "When the last run ended, in seconds since the epoch; 0 before the first.", m.lastRunUnixSeconds.load());
  gauge("dashsync_last_success_timestamp_seconds",
        "When the last successful run ended, in seconds since the epoch; 0 before the first.",
        m.lastSuccessUnixSeconds.load());

  one(out, "dashsync_dashboards_deleted_total", "counter", "Dashboards the server deleted.",
      m.dashboardsDeleted.load());
  one(out, "dashsync_dashboards_imported_total", "counter", "Dashboards the server imported.",
      m.dashboardsImported.load());
  one(out, "dashsync_dashboards_skipped_total", "counter", "Files left alone because their dashboard was unchanged.",
      m.dashboardsSkipped.load());
  one(out, "dashsync_delete_refusals_total", "counter", "Deletes the server refused.", m.deleteRefusals.load());
  one(out, "dashsync_import_refusals_total", "counter", "Imports the server refused.", m.importRefusals.load());
  one(out, "dashsync_configmap_changes_total", "counter", "ConfigMap changes seen.", m.configMapChanges.load());
  one(out, "dashsync_inotify_queue_overflows_total", "counter", "Overflows of the kernel's change queue.",
      m.queueOverflows.load());
  one(out, "dashsync_retries_pending", "gauge", "1 while a retry is scheduled, else 0.", m.retriesPending.load());
  one(out, "dashsync_dashboards_pending_prune", "gauge",
      "Dashboards that no file holds any more, kept until their prune delay ends.", m.dashboardsPendingPrune.load());

  // While election is off both families are absent, not 0, so a process that takes no part does
  // not look like a follower.
  if (m.leaderElectionOn.load()) {
    one(out, "dashsync_leader", "gauge", "1 while this process holds the lease, else 0.", m.leader.load() ? 1 : 0);
    one(out, "dashsync_leader_transitions_total", "counter", "This process's changes between leading and following.",
        m.leaderTransitions.load());
  }
  // Leaves early, so a family added below this line shows only with Kubernetes discovery on; one
  // that does not depend on it belongs above.
  if (!m.kubernetesOn.load()) return out;
  one(out, "dashsync_kubernetes_configmaps", "gauge", "Matching ConfigMaps held.", m.kubernetesConfigMaps.load());
  // Held in a variable so that the header and its samples cannot drift apart in name.
  const char* lists = "dashsync_kubernetes_lists_total";
  family(out, lists, "counter", "Lists of the ConfigMaps of a namespace, or of all, by result.");
  sample(out, lists, "{result=\"success\"}", m.kubernetesListsSucceeded.load());
  sample(out, lists, "{result=\"expired\"}", m.kubernetesListsExpired.load());
  sample(out, lists, "{result=\"forbidden\"}", m.kubernetesListsForbidden.load());
  sample(out, lists, "{result=\"failure\"}", m.kubernetesListsFailed.load());
  const char* restarts = "dashsync_kubernetes_watch_restarts_total";
  family(out, restarts, "counter", "Watches ended and started again, by reason.");
  sample(out, restarts, "{reason=\"ended\"}", m.kubernetesWatchesEnded.load());
  sample(out, restarts, "{reason=\"expired\"}", m.kubernetesWatchesExpired.load());
  sample(out, restarts, "{reason=\"stalled\"}", m.kubernetesWatchesStalled.load());
  sample(out, restarts, "{reason=\"failure\"}", m.kubernetesWatchesFailed.load());
  const char* events = "dashsync_kubernetes_events_total";
  family(out, events, "counter", "Watch events received, by type.");
  sample(out, events, "{type=\"ADDED\"}", m.kubernetesEventsAdded.load());
  sample(out, events, "{type=\"MODIFIED\"}", m.kubernetesEventsModified.load());
  sample(out, events, "{type=\"DELETED\"}", m.kubernetesEventsDeleted.load());
  sample(out, events, "{type=\"BOOKMARK\"}", m.kubernetesEventsBookmark.load());
  sample(out, events, "{type=\"ERROR\"}", m.kubernetesEventsError.load());
  return out;
}

}  // namespace support

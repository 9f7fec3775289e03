// The Prometheus text of the process's counters.

#include "support/metrics.h"

#include <gtest/gtest.h>

namespace {

TEST(MetricsTest, PrometheusTextOfFixedValues) {
  support::Metrics m;
  m.runsSucceeded = 3;
  m.runsFailed = 1;
  m.runsPartial = 2;
  m.driftChecksAgreed = 7;
  m.driftChecksDrifted = 1;
  m.driftChecksFailed = 2;
  m.dashboardsSkipped = 9;
  m.lastRunDurationMicros = 1'250'007;
  m.lastRunUnixSeconds = 1'700'000'100;
  m.lastSuccessUnixSeconds = 1'700'000'000;
  m.dashboardsDeleted = 12;
  m.dashboardsImported = 14;
  m.deleteRefusals = 2;
  m.importRefusals = 5;
  m.configMapChanges = 4;
  m.queueOverflows = 1;
  m.retriesPending = 1;
  m.dashboardsPendingPrune = 3;
  EXPECT_EQ(support::PrometheusText(m),
            "# HELP dashsync_runs_total Synchronisation runs, by result.\n"
            "# TYPE dashsync_runs_total counter\n"
            "dashsync_runs_total{result=\"success\"} 3\n"
            "dashsync_runs_total{result=\"partial\"} 2\n"
            "dashsync_runs_total{result=\"failure\"} 1\n"
            "# HELP dashsync_drift_checks_total Checks of the server against the last clean run, by result.\n"
            "# TYPE dashsync_drift_checks_total counter\n"
            "dashsync_drift_checks_total{result=\"agreed\"} 7\n"
            "dashsync_drift_checks_total{result=\"drifted\"} 1\n"
            "dashsync_drift_checks_total{result=\"failed\"} 2\n"
            "# HELP dashsync_last_run_duration_seconds How long the last run took.\n"
            "# TYPE dashsync_last_run_duration_seconds gauge\n"
            "dashsync_last_run_duration_seconds 1.250007\n"
            "# HELP dashsync_last_run_timestamp_seconds When the last run ended, in seconds since the epoch; 0 "
            "before the first.\n"
            "# TYPE dashsync_last_run_timestamp_seconds gauge\n"
            "dashsync_last_run_timestamp_seconds 1700000100\n"
            "# HELP dashsync_last_success_timestamp_seconds When the last successful run ended, in seconds since "
            "the epoch; 0 before the first.\n"
            "# TYPE dashsync_last_success_timestamp_seconds gauge\n"
            "dashsync_last_success_timestamp_seconds 1700000000\n"
            "# HELP dashsync_dashboards_deleted_total Dashboards the server deleted.\n"
            "# TYPE dashsync_dashboards_deleted_total counter\n"
            "dashsync_dashboards_deleted_total 12\n"
            "# HELP dashsync_dashboards_imported_total Dashboards the server imported.\n"
            "# TYPE dashsync_dashboards_imported_total counter\n"
            "dashsync_dashboards_imported_total 14\n"
            "# HELP dashsync_dashboards_skipped_total Files left alone because their dashboard was unchanged.\n"
            "# TYPE dashsync_dashboards_skipped_total counter\n"
            "dashsync_dashboards_skipped_total 9\n"
            "# HELP dashsync_delete_refusals_total Deletes the server refused.\n"
            "# TYPE dashsync_delete_refusals_total counter\n"
            "dashsync_delete_refusals_total 2\n"
            "# HELP dashsync_import_refusals_total Imports the server refused.\n"
            "# TYPE dashsync_import_refusals_total counter\n"
            "dashsync_import_refusals_total 5\n"
            "# HELP dashsync_configmap_changes_total ConfigMap changes seen.\n"
            "# TYPE dashsync_configmap_changes_total counter\n"
            "dashsync_configmap_changes_total 4\n"
            "# HELP dashsync_inotify_queue_overflows_total Overflows of the kernel's change queue.\n"
            "# TYPE dashsync_inotify_queue_overflows_total counter\n"
            "dashsync_inotify_queue_overflows_total 1\n"
            "# HELP dashsync_retries_pending 1 while a retry is scheduled, else 0.\n"
            "# TYPE dashsync_retries_pending gauge\n"
            "dashsync_retries_pending 1\n"
            "# HELP dashsync_dashboards_pending_prune Dashboards that no file holds any more, kept until their "
            "prune delay ends.\n"
            "# TYPE dashsync_dashboards_pending_prune gauge\n"
            "dashsync_dashboards_pending_prune 3\n");
}

// Discovery's families follow the others while it is on, and are absent while it is off.
TEST(MetricsTest, KubernetesFamiliesOnlyWhileDiscoveryIsOn) {
  support::Metrics m;
  m.kubernetesConfigMaps = 12;
  m.kubernetesListsSucceeded = 3;
  m.kubernetesListsExpired = 1;
  m.kubernetesListsForbidden = 2;
  m.kubernetesListsFailed = 4;
  m.kubernetesWatchesEnded = 9;
  m.kubernetesWatchesExpired = 1;
  m.kubernetesWatchesStalled = 2;
  m.kubernetesWatchesFailed = 3;
  m.kubernetesEventsAdded = 5;
  m.kubernetesEventsModified = 6;
  m.kubernetesEventsDeleted = 7;
  m.kubernetesEventsBookmark = 8;
  m.kubernetesEventsError = 1;
  const std::string off = support::PrometheusText(m);
  EXPECT_EQ(off.find("kubernetes"), std::string::npos);
  m.kubernetesOn = true;
  const std::string on = support::PrometheusText(m);
  ASSERT_TRUE(on.starts_with(off));
  EXPECT_EQ(on.substr(off.size()),
            "# HELP dashsync_kubernetes_configmaps Matching ConfigMaps held.\n"
            "# TYPE dashsync_kubernetes_configmaps gauge\n"
            "dashsync_kubernetes_configmaps 12\n"
            "# HELP dashsync_kubernetes_lists_total Lists of the ConfigMaps of a namespace, or of all, by result.\n"
            "# TYPE dashsync_kubernetes_lists_total counter\n"
            "dashsync_kubernetes_lists_total{result=\"success\"} 3\n"
            "dashsync_kubernetes_lists_total{result=\"expired\"} 1\n"
            "dashsync_kubernetes_lists_total{result=\"forbidden\"} 2\n"
            "dashsync_kubernetes_lists_total{result=\"failure\"} 4\n"
            "# HELP dashsync_kubernetes_watch_restarts_total Watches ended and started again, by reason.\n"
            "# TYPE dashsync_kubernetes_watch_restarts_total counter\n"
            "dashsync_kubernetes_watch_restarts_total{reason=\"ended\"} 9\n"
            "dashsync_kubernetes_watch_restarts_total{reason=\"expired\"} 1\n"
            "dashsync_kubernetes_watch_restarts_total{reason=\"stalled\"} 2\n"
            "dashsync_kubernetes_watch_restarts_total{reason=\"failure\"} 3\n"
            "# HELP dashsync_kubernetes_events_total Watch events received, by type.\n"
            "# TYPE dashsync_kubernetes_events_total counter\n"
            "dashsync_kubernetes_events_total{type=\"ADDED\"} 5\n"
            "dashsync_kubernetes_events_total{type=\"MODIFIED\"} 6\n"
            "dashsync_kubernetes_events_total{type=\"DELETED\"} 7\n"
            "dashsync_kubernetes_events_total{type=\"BOOKMARK\"} 8\n"
            "dashsync_kubernetes_events_total{type=\"ERROR\"} 1\n");
}

TEST(MetricsTest, LeaderFamiliesOnlyWhileElectionIsOn) {
  support::Metrics m;
  m.leader = true;
  m.leaderTransitions = 3;
  const std::string off = support::PrometheusText(m);
  EXPECT_EQ(off.find("leader"), std::string::npos);
  m.leaderElectionOn = true;
  const std::string on = support::PrometheusText(m);
  ASSERT_TRUE(on.starts_with(off));
  EXPECT_EQ(on.substr(off.size()),
            "# HELP dashsync_leader 1 while this process holds the lease, else 0.\n"
            "# TYPE dashsync_leader gauge\n"
            "dashsync_leader 1\n"
            "# HELP dashsync_leader_transitions_total This process's changes between leading and following.\n"
            "# TYPE dashsync_leader_transitions_total counter\n"
            "dashsync_leader_transitions_total 3\n");
}

// A duration under a second keeps its leading zeros after the point.
TEST(MetricsTest, ShortDurationInSeconds) {
  support::Metrics m;
  m.lastRunDurationMicros = 4'321;
  EXPECT_NE(support::PrometheusText(m).find("\ndashsync_last_run_duration_seconds 0.004321\n"), std::string::npos);
}

}  // namespace

#!/usr/bin/env python3
"""Leader election under a killed leader, against a real kube-apiserver (kube_cluster.py) and the
stand-in dashboard server (scripts/fake_grafana.py), run by hand (bench/run election [OPTIONS], or
with BENCH_BUILD set: python3 bench/leader_election.py).

--replicas (3) processes discover one labelled ConfigMap and elect a leader through one Lease
(DASHSYNC_LEADER_LEASE_SECONDS=--lease-seconds, 5), with skip-unchanged and the JSON log. Each
process sends its own X-Grafana-Org-Id (1, 2, ... for each process started), which the stand-in
notes with every write and the times its request came and its answer went. --changes (200)
changes, one at a time: the ConfigMap's dashboard gets the title "Change K", and the next change
is made once that title's import has arrived (at most --change-timeout seconds). After every
--kill-every (20) changes the leader (the sender of the last write) is killed with SIGKILL and a
new process takes its place, as a Deployment would.

Reported: every change imported; imports per change; each change's time from the PUT to its
import; after each kill, the time to the next "Leading" line and to the next import; the longest
time without a leader (from the JSON log's "Leading" and "Lost lease" lines and the kills); and
whether any two processes' writes overlapped (a write of one between the arrival and the answer
of another's), with the shortest gap between writes of two processes.

Loopback only; every process is stopped by its pid. Figures go to standard output and
bench/out/leader_election.json.
"""
import argparse
import datetime
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
from kube_cluster import KubeCluster  # noqa: E402

NS = "bench"
LEASE = "dashsync-bench"


def stand_in():
    p = subprocess.Popen([sys.executable, os.path.join(ROOT, "scripts", "fake_grafana.py"), "--current"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    port = int(p.stdout.readline())
    return p, "http://127.0.0.1:%d" % port


def state(url):
    with urllib.request.urlopen(url + "/_state", timeout=30) as r:
        return json.load(r)


def grant(cluster):
    rbac = "/apis/rbac.authorization.k8s.io/v1/namespaces/" + NS
    rules = [{"apiGroups": [""], "resources": ["configmaps"], "verbs": ["list", "watch"]},
             {"apiGroups": ["coordination.k8s.io"], "resources": ["leases"], "resourceNames": [LEASE],
              "verbs": ["get", "update"]},
             {"apiGroups": ["coordination.k8s.io"], "resources": ["leases"], "verbs": ["create"]}]
    cluster.admin("POST", rbac + "/roles", {"apiVersion": "rbac.authorization.k8s.io/v1", "kind": "Role",
                                            "metadata": {"name": "dashsync"}, "rules": rules})
    cluster.admin("POST", rbac + "/rolebindings",
                  {"apiVersion": "rbac.authorization.k8s.io/v1", "kind": "RoleBinding", "metadata": {"name": "dashsync"},
                   "subjects": [{"kind": "User", "name": "dashsync", "apiGroup": "rbac.authorization.k8s.io"}],
                   "roleRef": {"apiGroup": "rbac.authorization.k8s.io", "kind": "Role", "name": "dashsync"}})
    review = {"apiVersion": "authorization.k8s.io/v1", "kind": "SubjectAccessReview",
              "spec": {"user": "dashsync", "groups": ["system:authenticated"],
                       "resourceAttributes": {"namespace": NS, "verb": "create", "group": "coordination.k8s.io",
                                              "resource": "leases"}}}
    deadline = time.monotonic() + 10
    while not cluster.admin("POST", "/apis/authorization.k8s.io/v1/subjectaccessreviews", review)["status"].get(
            "allowed"):
        if time.monotonic() > deadline:
            raise SystemExit("the grant is not in effect after 10 s")
        time.sleep(0.05)


def config_map(title):
    model = json.dumps({"title": title, "uid": "bench", "panels": []})
    return KubeCluster.config_map(NS, "bench", {"bench.json": model}, {"grafana_dashboard": "1"})


class Replica:
    def __init__(self, a, cluster, sa_dir, grafana, org, logdir):
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        env.update({"DASHSYNC_KUBERNETES_SELECTOR": "grafana_dashboard=1", "KUBERNETES_SERVICE_HOST": "127.0.0.1",
                    "KUBERNETES_SERVICE_PORT": str(cluster.port), "DASHSYNC_KUBERNETES_SERVICE_ACCOUNT_DIR": sa_dir,
                    "DASHSYNC_KUBERNETES_NAMESPACES": NS, "DASHSYNC_SKIP_UNCHANGED": "true",
                    "DASHSYNC_LEADER_ELECTION": LEASE, "DASHSYNC_LEADER_LEASE_SECONDS": str(a.lease_seconds),
                    "DASHSYNC_LOG_FORMAT": "json", "DASHSYNC_ORG_ID": str(org), "HOSTNAME": "replica-%d" % org})
        self.org = str(org)
        self.logpath = os.path.join(logdir, "replica-%d.log" % org)
        self.log = open(self.logpath, "wb")
        args = [a.dashsync, "--grafana-url=" + grafana]
        if shutil.which("setpriv"):
            args = [shutil.which("setpriv"), "--pdeathsig", "KILL", "--"] + args
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=self.log, env=env)
        self.killed_at = None  # Unix time

    def kill(self):
        self.killed_at = time.time()
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=10)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)

    def lease_lines(self):
        """(Unix time, "lead" | "lost") of each lease line of the log."""
        out = []
        with open(self.logpath, "rb") as f:
            for line in f:
                try:
                    r = json.loads(line)
                except ValueError:
                    continue
                t = datetime.datetime.strptime(r["time"], "%Y-%m-%dT%H:%M:%S.%fZ").replace(
                    tzinfo=datetime.timezone.utc).timestamp()
                if r["msg"].startswith("Leading (lease"):
                    out.append((t, "lead"))
                elif r["msg"].startswith("Lost lease"):
                    out.append((t, "lost"))
        return out


def leader_intervals(replicas, end):
    intervals = []
    for r in replicas:
        began = None
        for t, what in r.lease_lines():
            if what == "lead" and began is None:
                began = t
            elif what == "lost" and began is not None:
                intervals.append((began, t, r.org))
                began = None
        if began is not None:
            intervals.append((began, r.killed_at or end, r.org))
    return sorted(intervals)


def longest_gap(intervals, start, end):
    """The longest stretch in [start, end] that no interval covers."""
    gap, at, cause = 0.0, start, None
    for b, e, _ in intervals:
        if b > at and b - at > gap:
            gap, cause = b - at, (at, b)
        at = max(at, e)
    if end > at and end - at > gap:
        gap, cause = end - at, (at, end)
    return gap, cause


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))] if s else None


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--replicas", type=int, default=3)
    p.add_argument("--changes", type=int, default=200)
    p.add_argument("--kill-every", type=int, default=20)
    p.add_argument("--lease-seconds", type=int, default=5)
    p.add_argument("--change-timeout", type=float, default=60)
    p.add_argument("--dashsync", default=os.path.join(os.environ.get("BENCH_BUILD", os.path.join(ROOT, "build-bench")),
                                                      "dashsync"))
    a = p.parse_args()
    work = tempfile.mkdtemp(prefix="dashsync-election-")
    replicas, server, cluster = [], None, None
    try:
        os.makedirs(os.path.join(work, "cluster"))
        cluster = KubeCluster(os.path.join(work, "cluster"))
        cluster.create_namespace(NS)
        grant(cluster)
        sa_dir = cluster.service_account_dir(os.path.join(work, "sa"), NS)
        server, grafana = stand_in()
        cluster.create_config_map(config_map("Change 0"))
        orgs = iter(range(1, 1000))
        for _ in range(a.replicas):
            replicas.append(Replica(a, cluster, sa_dir, grafana, next(orgs), work))
        deadline = time.monotonic() + 60
        while "Change 0" not in state(grafana)["imports"]:
            if time.monotonic() > deadline:
                raise SystemExit("the first import did not arrive within 60 s")
            time.sleep(0.05)
        started = time.time()
        latencies, kills = [], []
        for k in range(1, a.changes + 1):
            title = "Change %d" % k
            put = time.monotonic()
            cluster.replace_config_map(config_map(title))
            deadline = put + a.change_timeout
            while title not in state(grafana)["imports"]:
                if time.monotonic() > deadline:
                    raise SystemExit("%s not imported within %.0f s" % (title, a.change_timeout))
                time.sleep(0.02)
            latencies.append(time.monotonic() - put)
            if k % a.kill_every == 0 and k < a.changes:
                last = state(grafana)["writes"][-1]["org"]
                victim = next(r for r in replicas if r.org == last and r.proc.poll() is None)
                victim.kill()
                kills.append({"after_change": k, "org": victim.org, "at": victim.killed_at})
                replicas.append(Replica(a, cluster, sa_dir, grafana, next(orgs), work))
        ended = time.time()
        time.sleep(1)
        s = state(grafana)

        imports = [t for t in s["imports"] if t.startswith("Change ")]
        per_change = [imports.count("Change %d" % k) for k in range(1, a.changes + 1)]
        writes = [w for w in s["writes"] if w["began"] >= started - 1]
        overlaps, closest = [], None
        ordered = sorted(s["writes"], key=lambda w: w["began"])
        for i, w in enumerate(ordered):
            for v in ordered[i + 1:]:
                if v["org"] == w["org"]:
                    continue
                answered = w["answered"] or ended
                if v["began"] < answered:
                    overlaps.append((w, v))
                gap = v["began"] - answered
                closest = gap if closest is None or gap < closest else closest
                break
        intervals = leader_intervals(replicas, ended)
        gap, where = longest_gap(intervals, started, ended)
        takeovers = []
        for kill in kills:
            leads = [b for b, _, org in intervals if b > kill["at"]]
            imported = [w["began"] for w in s["writes"] if w["began"] > kill["at"]]
            takeovers.append({"after_change": kill["after_change"],
                              "to_leading_s": round(min(leads) - kill["at"], 3) if leads else None,
                              "to_next_write_s": round(min(imported) - kill["at"], 3) if imported else None})
        result = {
            "replicas": a.replicas, "changes": a.changes, "kill_every": a.kill_every, "lease_seconds": a.lease_seconds,
            "kills": len(kills), "processes": len(replicas),
            "every_change_imported": all(n >= 1 for n in per_change),
            "imports_per_change": {"min": min(per_change), "max": max(per_change),
                                   "mean": round(sum(per_change) / len(per_change), 3),
                                   "changes_imported_twice_or_more": sum(1 for n in per_change if n > 1)},
            "writes": len(writes),
            "change_to_import_s": {"p50": round(pct(latencies, 50), 3), "p95": round(pct(latencies, 95), 3),
                                   "max": round(max(latencies), 3)},
            "takeovers": takeovers,
            "longest_without_leader_s": round(gap, 3),
            "two_writers_overlapping": len(overlaps),
            "shortest_gap_between_writes_of_two_processes_s": round(closest, 3) if closest is not None else None,
            "leader_intervals": [(round(b - started, 3), round(e - started, 3), org) for b, e, org in intervals],
        }
        print(json.dumps(result, indent=1))
        os.makedirs(os.path.join(HERE, "out"), exist_ok=True)
        with open(os.path.join(HERE, "out", "leader_election.json"), "w") as f:
            json.dump(result, f, indent=1)
        if where:
            print("longest gap from %.3f s to %.3f s of the run" % (where[0] - started, where[1] - started))
    finally:
        for r in replicas:
            r.stop()
        if server is not None:
            server.kill()
            server.wait(timeout=5)
        if cluster is not None:
            cluster.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

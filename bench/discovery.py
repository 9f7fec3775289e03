#!/usr/bin/env python3
"""Discovery of labelled ConfigMaps against a real kube-apiserver (kube_cluster.py) and bench_server,
run by hand (bench/run discovery [OPTIONS], or with BENCH_BUILD set: python3 bench/discovery.py).

N ConfigMaps (1,000) labelled grafana_dashboard=1, one bare model of ~20 KB each, in K namespaces
(10), each namespace read through its own Role by a static token's user; the service with
DASHSYNC_KUBERNETES_SELECTOR, DASHSYNC_KUBERNETES_NAMESPACES naming the K, import-first (the
default with discovery), DASHSYNC_SKIP_UNCHANGED=true and DASHSYNC_LISTEN (for its metrics), and no
--watch-dir. In one service process, in this order:

1. the first sync: from the spawn to the server's receipt of the last import (and the time the
   ConfigMaps took to create, for scale); exactly N imports, one per uid;
2. --changes changes, one at a time: one ConfigMap replaced (its dashboard's title changed) ->
   the arrival of its import, from before the PUT and from its answer; exactly one import, of that
   dashboard, and one run each;
3. --bursts bursts of --burst-size ConfigMaps replaced back to back on one connection: the runs
   each makes (dashsync_runs_total, the "Retrieving existing dashboards" lines, the search pages);
3b. --spread-writes (100) writes spread over --spread-seconds (5), as a `kubectl apply` of many objects
   makes them, twice: evenly, and with a quiet second in the middle (a run then falls between the two
   writes of a move); each holds two moves of a dashboard from one ConfigMap to another (its key removed
   from one, added to another 150 ms later, and about 2 s later): no delete, the moved dashboards keep
   their ids, one import of each dashboard changed;
4. idle: CPU ticks (utime + stime of every thread) and the metrics' lists, watch restarts and
   events over --idle-seconds with nothing changing; then strace -f of the service over
   --strace-seconds: every system call, the metrics again;
5. VmRSS and VmHWM after the first sync, after the changes and bursts (VmHWM reset after the first
   sync through clear_refs) and after the idle phases, against 30 MiB + the bytes of the keys.

Loopback only; bounded (every wait has a timeout, and the whole by --deadline); every process is
stopped by its pid. Figures go to standard output and bench/out/discovery.json.
"""
import argparse
import http.client
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench  # noqa: E402  (the harness's helpers: the server, the dashboards, /proc readers)
from kube_cluster import KubeCluster  # noqa: E402

LABELS = {"grafana_dashboard": "1"}
SELECTOR = "grafana_dashboard=1"


def name_of(i):
    return "dash-%05d" % i


def key_of(i):
    return "dash-%05d-dashboard.json" % i


def uid_of(i):
    return "bench-%05d" % i


class Service:
    def __init__(self, a, cluster, sa_dir, namespaces, grafana_url, logpath):
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}  # loopback, never a proxy
        self.listen_port = bench.free_port()
        env.update({"DASHSYNC_KUBERNETES_SELECTOR": SELECTOR, "KUBERNETES_SERVICE_HOST": "127.0.0.1",
                    "KUBERNETES_SERVICE_PORT": str(cluster.port), "DASHSYNC_KUBERNETES_SERVICE_ACCOUNT_DIR": sa_dir,
                    "DASHSYNC_KUBERNETES_NAMESPACES": ",".join(namespaces), "DASHSYNC_SKIP_UNCHANGED": "true",
                    "DASHSYNC_LISTEN": "127.0.0.1:%d" % self.listen_port})
        for item in a.env:
            name, _, value = item.partition("=")
            env[name] = value
        self.env = {k: env[k] for k in env if k.startswith(("DASHSYNC_", "KUBERNETES_"))}
        self.logpath = logpath
        self.log = open(logpath, "wb")
        self.started_ns = time.monotonic_ns()
        self.proc = bench.spawn([a.dashsync, "--grafana-url=" + grafana_url], stderr=self.log,
                                stdout=subprocess.DEVNULL, env=env)
        self.pid = self.proc.pid

    def get(self, path):
        c = http.client.HTTPConnection("127.0.0.1", self.listen_port, timeout=10)
        try:
            c.request("GET", path)
            r = c.getresponse()
            return r.status, r.read().decode()
        finally:
            c.close()

    def metrics(self):
        """{family: sum of its samples, "family{labels}": value}."""
        status, text = self.get("/metrics")
        if status != 200:
            raise SystemExit("/metrics answered %d" % status)
        out = {}
        for line in text.splitlines():
            m = re.match(r"([a-z_]+)(\{[^}]*\})? (\S+)$", line)
            if not m:
                continue
            v = float(m.group(3))
            if m.group(2):
                out[m.group(1) + m.group(2)] = v
            out[m.group(1)] = out.get(m.group(1), 0) + v
        return out

    def log_text(self):
        with open(self.logpath, "rb") as f:
            return f.read().decode(errors="replace")

    def check_alive(self):
        if self.proc.poll() is not None:
            raise SystemExit("dashsync ended with status %s; log:\n%s" % (self.proc.returncode, self.log_text()[-4000:]))


def ticks(pid):
    return bench.cpu_ticks(pid)


def run_ns(pid):
    """Time on a CPU, ns, of every thread (/proc/PID/task/TID/schedstat): finer than the ticks."""
    total = 0
    for t in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/schedstat" % (pid, t)) as f:
            total += int(f.read().split()[0])
    return total


def switches(pid):
    """Context switches, voluntary and not, of every thread."""
    total = 0
    for t in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/status" % (pid, t)) as f:
            for line in f:
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    total += int(line.split()[1])
    return total


def memory(pid):
    s = bench.proc_status(pid)
    return {"rss_kib": bench.kib(s, "VmRSS"), "hwm_kib": bench.kib(s, "VmHWM"), "anon_kib": bench.kib(s, "RssAnon"),
            "threads": int(s["Threads"])}


def wait_quiet(server, quiet_s, timeout):
    """The figures once no request has come for quiet_s seconds."""
    deadline = time.monotonic() + timeout
    s = server.stats()
    since = time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.05)
        t = server.stats()
        if t["last_done_ns"] != s["last_done_ns"]:
            s, since = t, time.monotonic()
        elif time.monotonic() - since >= quiet_s:
            return t
    raise SystemExit("the server was never quiet for %.1f s within %d s: %s" % (quiet_s, timeout, s))


def changed_map(ns, i, size, version):
    model = bench.model_bytes(i, size).decode()
    model = model.replace('"title":"Bench dashboard %d"' % i, '"title":"Bench dashboard %d v%d"' % (i, version), 1)
    return KubeCluster.config_map(ns, name_of(i), {key_of(i): model}, LABELS)


def strace_window(pid, seconds, path):
    """strace -f of the process for `seconds`: ({syscall: count}, the lines). The calls under way
    when strace attached (each thread's first line: "<unfinished ...>" or the restart of an
    interrupted call) and their ends are strace's own doing and are left out of the counts."""
    p = bench.spawn(["strace", "-f", "-tt", "-o", path, "-p", str(pid)], stderr=subprocess.PIPE)
    time.sleep(seconds)
    p.send_signal(signal.SIGINT)  # detaches
    p.wait(timeout=20)
    calls = {}
    lines = []
    seen = set()
    with open(path) as f:
        for line in f:
            m = re.match(r"(\d+)\s+[\d:.]+\s+([a-z_0-9]+)\(", line)
            lines.append(line.rstrip())
            if not m:
                continue  # the end of a call ("<... NAME resumed>") or a signal
            tid, name = m.groups()
            first = tid not in seen
            seen.add(tid)
            if first and ("<unfinished ...>" in line or name == "restart_syscall"):
                continue
            calls[name] = calls.get(name, 0) + 1
    return calls, lines


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--dashsync", default=os.path.join(bench.BUILD, "root", "dashsync"))
    ap.add_argument("--configmaps", type=int, default=1000)
    ap.add_argument("--namespaces", type=int, default=10)
    ap.add_argument("--size", type=int, default=20 * 1024, help="bytes of each dashboard")
    ap.add_argument("--changes", type=int, default=20, help="single changes, one at a time")
    ap.add_argument("--bursts", type=int, default=3)
    ap.add_argument("--burst-size", type=int, default=20)
    ap.add_argument("--spread-writes", type=int, default=100, help="writes of each spread, moves included")
    ap.add_argument("--spread-seconds", type=float, default=5.0, help="the time each spread takes")
    ap.add_argument("--idle-seconds", type=int, default=60, help="the idle window for ticks and metrics")
    ap.add_argument("--strace-seconds", type=int, default=60, help="the idle window under strace")
    ap.add_argument("--deadline", type=int, default=1800, help="seconds the whole may take")
    ap.add_argument("--server-arg", action="append", default=[], metavar="ARG",
                    help="an option of bench_server, e.g. --list-api or --get-delay-ms=1 (repeatable)")
    ap.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                    help="set this in the service's environment too (repeatable)")
    a = ap.parse_args()
    a.dashsync = os.path.abspath(a.dashsync)
    n, nns = a.configmaps, a.namespaces
    if a.changes + a.bursts * a.burst_size + 2 * (a.spread_writes + 4) > n or a.spread_writes < 80:
        raise SystemExit("more changes than ConfigMaps, or fewer than 80 writes in a spread")
    signal.signal(signal.SIGALRM, lambda *_: (_ for _ in ()).throw(SystemExit("deadline of %d s passed" % a.deadline)))
    signal.alarm(a.deadline)
    print("machine: %(nproc)d CPUs, %(cpu)s, kernel %(kernel)s" % bench.machine(), flush=True)
    work = tempfile.mkdtemp(prefix="dashsync-discovery-")
    cluster = None
    res = {"configmaps": n, "namespaces": nns, "size": a.size}
    try:
        os.makedirs(os.path.join(work, "kube"))
        t = time.monotonic()
        cluster = KubeCluster(os.path.join(work, "kube"))
        print("API server %s ready in %.1f s (%s)" % (cluster.port, time.monotonic() - t, cluster.binary), flush=True)
        namespaces = ["bench-%d" % k for k in range(nns)]
        for ns in namespaces:
            cluster.create_namespace(ns)
            cluster.grant_reader(ns)
        ns_of = {i: namespaces[(i - 1) * nns // n] for i in range(1, n + 1)}

        # The ConfigMaps, one POST after another on one connection.
        key_bytes = 0
        t0 = time.monotonic_ns()
        for i in range(1, n + 1):
            model = bench.model_bytes(i, a.size).decode()
            key_bytes += len(model.encode())
            cluster.create_config_map(KubeCluster.config_map(ns_of[i], name_of(i), {key_of(i): model}, LABELS))
        create_ms = (time.monotonic_ns() - t0) / 1e6
        res["create"] = {"ms": create_ms, "key_bytes": key_bytes}
        print("created %d ConfigMaps in %d namespaces in %.0f ms (%.2f ms each); %d bytes of keys" % (
            n, nns, create_ms, create_ms / n, key_bytes), flush=True)
        budget_kib = 30 * 1024 + key_bytes / 1024
        res["memory_budget_kib"] = budget_kib

        # 1. The first sync.
        server = bench.Server(0, a.server_arg)
        sa = cluster.service_account_dir(os.path.join(work, "serviceaccount"), namespaces[0])
        ds = Service(a, cluster, sa, namespaces, server.url, os.path.join(work, "dashsync.log"))
        res["service_env"] = ds.env
        s = server.wait_run(n, 1, max(120, n * 0.05))
        ds.check_alive()
        # With the list API the first run also asks for the frontend settings (the namespace).
        want = {"imports": n, "stored": n, "versions_stored": n, "deletes": 0, "other": min(s["other"], 1)}
        got = {k: s[k] for k in want}
        # Skip-unchanged may read each dashboard before its first import: those reads find nothing.
        if got != want or s["not_found"] not in (0, s["dashboard_gets"]):
            raise SystemExit("first sync: expected %s; server saw %s" % (want, s))
        log = ds.log_text()
        listed = len(re.findall(r"Listed \d+ ConfigMaps in namespace", log))
        first = {"total_ms": (s["last_import_done_ns"] - ds.started_ns) / 1e6,
                 "to_first_request_ms": (s["first_arrival_ns"] - ds.started_ns) / 1e6,
                 "run_ms": (s["last_import_done_ns"] - s["first_arrival_ns"]) / 1e6,
                 "last_answer_ms": (s["last_answer_ns"] - ds.started_ns) / 1e6,
                 "imports": s["imports"], "stored": s["stored"], "dashboard_gets": s["dashboard_gets"],
                 "not_found": s["not_found"],
                 "searches": s["searches"], "listed_lines": listed}
        if listed != nns or "error:" in log:
            raise SystemExit("first sync: %d Listed lines (want %d) or an error; log:\n%s" % (listed, nns, log[-4000:]))
        time.sleep(1)
        status, _ = ds.get("/readyz")
        first["readyz"] = status
        m = ds.metrics()
        first["configmaps_metric"] = m.get("dashsync_kubernetes_configmaps")
        first["memory"] = memory(ds.pid)
        res["first_sync"] = first
        print("first sync: spawn -> last import %.0f ms (spawn -> first request %.0f ms, first request -> last "
              "import %.0f ms); %d imports, %d uids stored, %d reads (%d found nothing), %d search; /readyz %d; RSS %d KiB, "
              "HWM %d KiB (budget %.0f KiB)" % (first["total_ms"], first["to_first_request_ms"], first["run_ms"],
                                               s["imports"], s["stored"], s["dashboard_gets"], s["not_found"],
                                               s["searches"], status,
                                     first["memory"]["rss_kib"], first["memory"]["hwm_kib"], budget_kib), flush=True)
        with open("/proc/%d/clear_refs" % ds.pid, "w") as f:
            f.write("5")  # VmHWM from here on: the peak of the changes

        versions = {i: 1 for i in range(1, n + 1)}
        pages = bench.search_pages(n)

        def check_versions(indexes, what):
            for i in indexes:
                got = server.call("GET", "/api/dashboards/uid/" + uid_of(i))["meta"]["version"]
                if got != versions[i] + 1:
                    raise SystemExit("%s: %s at version %d, want %d" % (what, uid_of(i), got, versions[i] + 1))
                versions[i] += 1

        # 2. Single changes.
        picks = [1 + (k * 337) % n for k in range(a.changes + a.bursts * a.burst_size)]
        if len(set(picks)) != len(picks):
            raise SystemExit("the picks repeat; choose another --configmaps")
        changes = []
        for k, i in enumerate(picks[:a.changes]):
            runs0 = ds.metrics()["dashsync_runs_total"]
            server.call("POST", "/_reset")
            time.sleep(0.2)
            cm = changed_map(ns_of[i], i, a.size, versions[i] + 1)
            t0 = time.monotonic_ns()
            cluster.replace_config_map(cm)
            t1 = time.monotonic_ns()
            s = server.wait_run(1, pages, 30)
            ds.check_alive()
            runs = ds.metrics()["dashsync_runs_total"] - runs0
            want = {"imports": 1, "deletes": 0, "not_found": 0, "other": 0, "searches": pages}
            got = {x: s[x] for x in want}
            if got != want or runs != 1:
                raise SystemExit("change %d (%s): expected %s and 1 run; server saw %s, %d runs" % (
                    k, name_of(i), want, s, runs))
            check_versions([i], "change %d" % k)
            c = {"configmap": "%s/%s" % (ns_of[i], name_of(i)), "put_ms": (t1 - t0) / 1e6,
                 "from_write_ms": (s["first_import_arrival_ns"] - t0) / 1e6,
                 "from_answer_ms": (s["first_import_arrival_ns"] - t1) / 1e6,
                 "answer_to_run_ms": (s["first_arrival_ns"] - t1) / 1e6,
                 "run_end_ms": (s["last_answer_ns"] - t1) / 1e6,
                 "imports": s["imports"], "dashboard_gets": s["dashboard_gets"], "runs": runs}
            changes.append(c)
            print("change %2d %s: PUT %.1f ms; import arrived %.0f ms after the write (%.0f after its answer; the run's "
                  "first request at %.0f, its last answer at %.0f); %d import, %d reads, %d run" % (
                      k + 1, c["configmap"], c["put_ms"], c["from_write_ms"], c["from_answer_ms"],
                      c["answer_to_run_ms"], c["run_end_ms"], c["imports"], c["dashboard_gets"], runs), flush=True)
        lat = [c["from_write_ms"] for c in changes]
        res["changes"] = {"each": changes, "median_from_write_ms": statistics.median(lat),
                          "median_from_answer_ms": statistics.median(c["from_answer_ms"] for c in changes),
                          "max_from_write_ms": max(lat), "min_from_write_ms": min(lat),
                          "p90_from_write_ms": bench.pct(lat, 90),
                          "median_answer_to_run_ms": statistics.median(c["answer_to_run_ms"] for c in changes),
                          "median_run_end_ms": statistics.median(c["run_end_ms"] for c in changes)}
        print("changes: import after the write, median %.0f ms (min %.0f, p90 %.0f, max %.0f); after the answer, median "
              "%.0f ms; the run's first request after the answer, median %.0f ms, its last answer %.0f ms" % (
                  res["changes"]["median_from_write_ms"], min(lat), bench.pct(lat, 90), max(lat),
                  res["changes"]["median_from_answer_ms"], res["changes"]["median_answer_to_run_ms"],
                  res["changes"]["median_run_end_ms"]), flush=True)

        # 3. Bursts.
        bursts = []
        for b in range(a.bursts):
            wait_quiet(server, 1.0, 30)
            runs0 = ds.metrics()["dashsync_runs_total"]
            retrieving0 = ds.log_text().count("Retrieving existing dashboards")
            server.call("POST", "/_reset")
            time.sleep(0.2)
            chosen = picks[a.changes + b * a.burst_size:a.changes + (b + 1) * a.burst_size]
            maps = [changed_map(ns_of[i], i, a.size, versions[i] + 1) for i in chosen]
            t0 = time.monotonic_ns()
            for cm in maps:
                cluster.replace_config_map(cm)
            t1 = time.monotonic_ns()
            server.wait_imports(len(chosen), 60)
            s = wait_quiet(server, 1.5, 60)  # longer than the 0.5 s that gathers changes, so a second run shows
            ds.check_alive()
            runs = ds.metrics()["dashsync_runs_total"] - runs0
            retrieving = ds.log_text().count("Retrieving existing dashboards") - retrieving0
            if s["imports"] != len(chosen) or s["deletes"] or s["other"] or s["not_found"]:
                raise SystemExit("burst %d: expected %d imports; server saw %s" % (b, len(chosen), s))
            check_versions(chosen, "burst %d" % b)
            r = {"writes": len(chosen), "writes_ms": (t1 - t0) / 1e6, "runs": runs, "retrieving_lines": retrieving,
                 "searches": s["searches"], "search_pages_per_run": pages, "imports": s["imports"],
                 "last_import_after_last_write_ms": (s["last_import_done_ns"] - t1) / 1e6}
            bursts.append(r)
            print("burst %d: %d writes in %.0f ms; %d runs (metrics), %d \"Retrieving\" lines, %d searches (%d a run); "
                  "%d imports, the last %.0f ms after the last write" % (
                      b + 1, r["writes"], r["writes_ms"], runs, retrieving, s["searches"], pages, s["imports"],
                      r["last_import_after_last_write_ms"]), flush=True)
        res["bursts"] = bursts

        # 3b. Spreads of writes with moves among them.
        used = set(picks)
        spare = [i for i in range(1, n + 1) if i not in used]
        spreads = []
        for variant, gap in (("even", 0.0), ("a quiet second in the middle", 1.0)):
            w = a.spread_writes
            chosen, spare = spare[:w], spare[w:]  # 4 of them are the two moves' sources and targets
            (p1, q1, p2, q2), changed = chosen[:4], chosen[4:]
            half = w // 2
            step = (a.spread_seconds - gap) / (w - 2)
            at = [k * step + (gap if k >= half else 0) for k in range(w)]
            # Move 1: removed at write 10, added 3 writes (about 150 ms) later. Move 2: removed just
            # before the middle, added about 2 s later (after the quiet second when there is one).
            remove2 = half - 5
            add2 = min(w - 1, remove2 + int(round(2.0 / step)) - (int(round(gap / step)) if gap else 0))
            writes = {10: ("remove", p1, None), 13: ("add", q1, p1), remove2: ("remove", p2, None),
                      add2: ("add", q2, p2)}
            rest = iter(changed)
            plan = []
            for k in range(w):
                plan.append(writes[k] if k in writes else ("change", next(rest), None))
            changed = [i for kind, i, _ in plan if kind == "change"]
            wait_quiet(server, 1.0, 30)
            before = {h["uid"]: h["id"] for h in server.call("GET", "/api/search?limit=5000")}
            runs0 = ds.metrics()["dashsync_runs_total"]
            log0 = ds.log_text()
            server.call("POST", "/_reset")
            time.sleep(0.2)
            t0 = time.monotonic()
            for k, (kind, i, moved) in enumerate(plan):
                delay = t0 + at[k] - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                if kind == "change":
                    cm = changed_map(ns_of[i], i, a.size, versions[i] + 1)
                elif kind == "remove":
                    cm = KubeCluster.config_map(ns_of[i], name_of(i), {"notes.txt": "moved away"}, LABELS)
                else:
                    cm = KubeCluster.config_map(ns_of[i], name_of(i), {
                        key_of(i): bench.model_bytes(i, a.size).decode(),
                        key_of(moved): bench.model_bytes(moved, a.size).decode()}, LABELS)
                cluster.replace_config_map(cm)
            t1 = time.monotonic()
            server.wait_imports(len(changed), 60)
            s = wait_quiet(server, 1.5, 60)
            ds.check_alive()
            runs = ds.metrics()["dashsync_runs_total"] - runs0
            log = ds.log_text()[len(log0):]
            after = {h["uid"]: h["id"] for h in server.call("GET", "/api/search?limit=5000")}
            moved_ids = {uid_of(i): (before.get(uid_of(i)), after.get(uid_of(i))) for i in (p1, p2)}
            pending = ds.metrics().get("dashsync_dashboards_pending_prune")
            r = {"variant": variant, "writes": w, "writes_s": t1 - t0, "moves": 2, "runs": runs,
                 "deletes": s["deletes"], "imports": s["imports"], "changed": len(changed),
                 "kept_lines": log.count("Keeping dashboard: "), "moved_ids": moved_ids, "pending_prune": pending,
                 "stored": len(after)}
            if s["deletes"] or s["imports"] != len(changed) or len(after) != n or pending \
                    or any(b != a_ or b is None for b, a_ in moved_ids.values()):
                raise SystemExit("spread (%s): expected 0 deletes, %d imports, %d dashboards, the moved ids kept; "
                                 "got %s; server saw %s" % (variant, len(changed), n, r, s))
            check_versions(changed, "spread (%s)" % variant)
            spreads.append(r)
            print("spread (%s): %d writes in %.2f s, 2 moves; %d runs, %d deletes, %d imports (%d changed), "
                  "%d \"Keeping\" lines; moved ids kept %s; %d dashboards stored; pending prune %s" % (
                      variant, w, r["writes_s"], runs, s["deletes"], s["imports"], len(changed), r["kept_lines"],
                      moved_ids, len(after), pending), flush=True)
        res["spreads"] = spreads
        res["after_changes"] = {"memory": memory(ds.pid)}
        print("after the changes: RSS %(rss_kib)d KiB, HWM since the first sync %(hwm_kib)d KiB, anonymous "
              "%(anon_kib)d KiB, %(threads)d threads" % res["after_changes"]["memory"], flush=True)

        # 4. Idle.
        wait_quiet(server, 2.0, 30)
        idle_keys = ["dashsync_kubernetes_lists_total", "dashsync_kubernetes_watch_restarts_total",
                     'dashsync_kubernetes_events_total{type="BOOKMARK"}', "dashsync_kubernetes_events_total",
                     "dashsync_runs_total"]
        server.call("POST", "/_reset")
        m0 = ds.metrics()
        k0, w0, r0 = ticks(ds.pid), switches(ds.pid), run_ns(ds.pid)
        time.sleep(a.idle_seconds)
        k1, w1, r1 = ticks(ds.pid), switches(ds.pid), run_ns(ds.pid)
        m1 = ds.metrics()
        s = server.stats()
        idle = {"seconds": a.idle_seconds, "ticks": k1 - k0, "context_switches": w1 - w0, "cpu_us": (r1 - r0) / 1e3,
                "metrics_delta": {k: m1.get(k, 0) - m0.get(k, 0) for k in idle_keys},
                "server_requests": s["searches"] + s["imports"] + s["deletes"] + s["dashboard_gets"] + s["other"]}
        print("idle %d s: %d ticks (%.0f us on a CPU), %d context switches; metrics: %s; requests to the dashboard "
              "server: %d" % (a.idle_seconds, idle["ticks"], idle["cpu_us"], idle["context_switches"],
                              idle["metrics_delta"], idle["server_requests"]), flush=True)
        m0 = ds.metrics()
        k0 = ticks(ds.pid)
        calls, lines = strace_window(ds.pid, a.strace_seconds, os.path.join(work, "idle.strace"))
        k1 = ticks(ds.pid)
        m1 = ds.metrics()
        idle["strace"] = {"seconds": a.strace_seconds, "calls": calls, "lines": lines[:200], "ticks": k1 - k0,
                          "metrics_delta": {k: m1.get(k, 0) - m0.get(k, 0) for k in idle_keys}}
        print("idle under strace %d s: system calls %s; %d ticks; metrics: %s" % (
            a.strace_seconds, calls or "none", k1 - k0, idle["strace"]["metrics_delta"]), flush=True)
        for line in lines[:60]:
            print("  " + line)
        idle["memory"] = memory(ds.pid)
        res["idle"] = idle
        ds.check_alive()
        log = ds.log_text()
        res["log"] = {"errors": log.count("error:"), "modified_lines": log.count(" modified"),
                      "lines": len(log.splitlines())}
        if res["log"]["errors"]:
            print("the service logged errors:\n" + "\n".join(l for l in log.splitlines() if "error:" in l)[:4000])
        mem = [("after the first sync", first["memory"]), ("after the changes", res["after_changes"]["memory"]),
               ("after the idle phases", idle["memory"])]
        for what, mm in mem:
            print("%s: VmRSS %d KiB, VmHWM %d KiB; budget 30 MiB + %d bytes of keys = %.0f KiB: RSS %s, HWM %s" % (
                what, mm["rss_kib"], mm["hwm_kib"], key_bytes, budget_kib,
                "within" if mm["rss_kib"] <= budget_kib else "OVER", "within" if mm["hwm_kib"] <= budget_kib else "OVER"))
        bench.save("discovery", res)
        shutil.copy(ds.logpath, os.path.join(bench.OUT, "discovery.log"))
    finally:
        signal.alarm(0)
        bench.stop_all()
        if cluster:
            cluster.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

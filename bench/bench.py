#!/usr/bin/env python3
"""The benchmark harness; bench/run builds the tools and calls it. Every benchmark is bounded in
time and count and stops, by pid, every process it started. Figures go to standard output and,
as JSON, to bench/out/<name>.json.

Times come from CLOCK_MONOTONIC on both sides: the harness takes the moment of the rename onto
"..data" (time.monotonic_ns), bench_server the arrival and completion of each request.
"""
import argparse
import http.client
import json
import os
import platform
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BUILD = os.environ.get("BENCH_BUILD", os.path.join(ROOT, "build-bench"))
OUT = os.environ.get("BENCH_OUT", os.path.join(HERE, "out"))

STARTED = []  # every process this harness started, stopped by pid at the end


def spawn(args, **kw):
    p = subprocess.Popen(args, **kw)
    STARTED.append(p)
    return p


def stop_all():
    for p in STARTED:
        if p.poll() is None:
            p.send_signal(signal.SIGKILL)
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass


def machine():
    model = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return {"nproc": os.cpu_count(), "cpu": model, "kernel": platform.release()}


def pct(values, p):
    v = sorted(values)
    if not v:
        return float("nan")
    k = (len(v) - 1) * p / 100.0
    lo = int(k)
    hi = min(lo + 1, len(v) - 1)
    return v[lo] + (v[hi] - v[lo]) * (k - lo)


def save(name, data):
    os.makedirs(OUT, exist_ok=True)
    data = dict(data, machine=machine(), command=" ".join(sys.argv))
    with open(os.path.join(OUT, name + ".json"), "w") as f:
        json.dump(data, f, indent=1)


# ---------------------------------------------------------------------------------------------
# The server and the volume


class Server:
    def __init__(self, n=0, options=()):
        self.proc = spawn([os.path.join(BUILD, "bench_server"), "--n=%d" % n, "--lifetime=3600"] + list(options),
                          stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())
        self.url = "http://127.0.0.1:%d" % self.port

    def call(self, method, path, timeout=60):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            c.request(method, path)
            r = c.getresponse()
            return json.loads(r.read())
        finally:
            c.close()

    def reset(self, n):
        return self.call("POST", "/_reset?n=%d" % n)

    def stats(self):
        return self.call("GET", "/_stats")

    def wait_imports(self, k, timeout, kind="imports"):
        try:
            return self.call("GET", "/_wait?%s=%d" % (kind, k), timeout=timeout)
        except TimeoutError:
            s = self.stats()
            raise SystemExit("timed out waiting for %d %s; server saw %s" % (k, kind, s))

    def wait_run(self, imports, searches, timeout):
        """The figures once a run has made its imports and its search requests, and nothing more
        came for 0.2 s (the deletes of delete-first come before its imports, those of import-first
        right after its search)."""
        self.wait_imports(imports, timeout)
        s = self.wait_imports(searches, timeout, "searches")
        while True:
            time.sleep(0.2)
            t = self.stats()
            if t["last_done_ns"] == s["last_done_ns"]:
                return t
            s = t


IMPORT_REQUEST = ('{"dashboard":', ',"overwrite":true,"inputs":[]}')
EXPORT_INPUTS = ('"__inputs":[{"name":"DS_PROMETHEUS","label":"Prometheus","description":"","type":"datasource",'
                 '"pluginId":"prometheus","pluginName":"Prometheus"}],')


def model_bytes(i, size, inputs=False):
    """A bare dashboard model of about `size` bytes, its uid "bench-%05d" near the top. With inputs,
    an export's shape: "__inputs" names DS_PROMETHEUS and every panel's datasource uses it."""
    head = ('{%s"id":null,"uid":"bench-%05d","title":"Bench dashboard %d","tags":["bench"],'
            '"timezone":"browser","schemaVersion":16,"version":0,"panels":[' % (EXPORT_INPUTS if inputs else "", i, i))
    source = ',"datasource":{"type":"prometheus","uid":"${DS_PROMETHEUS}"}' if inputs else ""
    panels = []
    k = 0
    while len(head) + sum(len(p) + 1 for p in panels) < size - 64:
        panels.append('{"id":%d,"type":"graph","title":"Panel %d","gridPos":{"x":0,"y":%d,"w":12,"h":8}%s,'
                      '"targets":[{"expr":"rate(http_requests_total{job=\\"api-%d\\"}[5m])","refId":"A"}]}'
                      % (k, k, k * 8, source, k))
        k += 1
    return (head + ",".join(panels) + "]}").encode()


def dashboard_bytes(i, size):
    """The same model inside an import request of about `size` bytes."""
    head, tail = IMPORT_REQUEST
    return head.encode() + model_bytes(i, size - len(head)) + tail.encode()


class Volume:
    """A ConfigMap volume laid out as the kubelet does: the files in "..v1", one link per file
    "NAME -> ..data/NAME", and "..data -> ..v1". Each trigger renames a fresh "..data_tmp" link
    onto "..data"."""

    def __init__(self, root, files):
        self.dir = os.path.join(root, "configmap")
        os.makedirs(os.path.join(self.dir, "..v1"))
        for name, data in files:
            with open(os.path.join(self.dir, "..v1", name), "wb") as f:
                f.write(data)
            os.symlink("..data/" + name, os.path.join(self.dir, name))
        os.symlink("..v1", os.path.join(self.dir, "..data"))
        self.names = sorted(n for n, _ in files)
        self.version = 1

    def publish(self, changed):
        """A new version of the volume as the kubelet writes one: a fresh "..vK" holding every file,
        the `changed` ones ({name: bytes}) with new content, the others the same bytes (linked);
        then the switch of "..data". Gives the moment of the switch."""
        old = os.path.join(self.dir, "..v%d" % self.version)
        self.version += 1
        new = os.path.join(self.dir, "..v%d" % self.version)
        os.makedirs(new)
        for name in self.names:
            if name in changed:
                with open(os.path.join(new, name), "wb") as f:
                    f.write(changed[name])
            else:
                os.link(os.path.join(old, name), os.path.join(new, name))
        return self.trigger()

    def trigger(self):
        tmp = os.path.join(self.dir, "..data_tmp")
        os.symlink("..v%d" % self.version, tmp)
        t0 = time.monotonic_ns()
        os.rename(tmp, os.path.join(self.dir, "..data"))
        return t0


def dashboards(n, size=20 * 1024):
    return [("dash-%05d-dashboard.json" % i, dashboard_bytes(i, size)) for i in range(1, n + 1)]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def service_env(a):
    """The environment of the service: ours, with the --env settings, and DASHSYNC_LISTEN on a free
    loopback port with --listen."""
    env = dict(os.environ)
    for item in a.env:
        name, sep, value = item.partition("=")
        if not sep or not name:
            raise SystemExit("--env wants NAME=VALUE, not %r" % item)
        env[name] = value
    if a.listen:
        env["DASHSYNC_LISTEN"] = "127.0.0.1:%d" % free_port()
    return env


class Dashsync:
    def __init__(self, a, volume, url, logpath):
        self.log = open(logpath, "wb")
        self.logpath = logpath
        env = service_env(a)
        self.proc = spawn([a.dashsync, "--watch-dir=" + volume.dir, "--grafana-url=" + url],
                          stderr=self.log, stdout=subprocess.DEVNULL, env=env)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            with open(logpath, "rb") as f:
                if b"Starting..." in f.read():
                    break
            if self.proc.poll() is not None:
                deadline = 0
            time.sleep(0.005)
        else:
            raise SystemExit("dashsync did not start; log:\n" + open(logpath).read())
        self.listen = env.get("DASHSYNC_LISTEN")
        if self.listen:
            self.check_listener()

    def check_listener(self):
        """The listener answers /healthz with 200 (it may take a moment after "Starting...")."""
        host, _, port = self.listen.rpartition(":")
        deadline = time.monotonic() + 10
        while True:
            try:
                c = http.client.HTTPConnection(host or "127.0.0.1", int(port), timeout=5)
                c.request("GET", "/healthz")
                status = c.getresponse().status
                c.close()
                if status == 200:
                    return
            except OSError:
                status = None
            if time.monotonic() > deadline:
                raise SystemExit("the listener on %s did not answer /healthz with 200 (%s)" % (self.listen, status))
            time.sleep(0.05)

    @property
    def pid(self):
        return self.proc.pid

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(timeout=5)
        self.log.close()


def proc_status(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = v.strip()
    return out


def kib(status, key):
    return int(status[key].split()[0])


def smaps_rollup(pid):
    out = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            m = re.match(r"(\w+):\s+(\d+) kB", line)
            if m:
                out[m.group(1)] = int(m.group(2))
    return out


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime (fields 14 and 15)


PAGE = 1000  # the server's default page size


def search_pages(n):
    """The search requests of a run against a server of n dashboards: the first page, and when it
    is full, the next ones up to the first page that is not."""
    return 1 if n < PAGE else n // PAGE + 1


def check_counts(stats, n, what):
    s = search_pages(n)
    if stats["searches"] != s or stats["deletes"] != n or stats["imports"] != n:
        raise SystemExit("%s: expected %d search requests, %d deletes, %d imports; server saw %s"
                         % (what, s, n, n, stats))


# ---------------------------------------------------------------------------------------------
# 1. Full sync


def curl_config(path, url, n, volume):
    with open(path, "w") as f:
        entries = ['url = "%s/api/search"\noutput = "/dev/null"\n' % url]
        for page in range(2, search_pages(n) + 1):
            entries.append('url = "%s/api/search?limit=%d&page=%d"\noutput = "/dev/null"\n' % (url, PAGE, page))
        for i in range(1, n + 1):
            entries.append('request = "DELETE"\nurl = "%s/api/dashboards/db/bench-%05d"\noutput = "/dev/null"\n'
                           % (url, i))
        for name in volume.names:
            entries.append('url = "%s/api/dashboards/import"\ndata-binary = "@%s"\n'
                           'header = "Content-Type: application/json"\nheader = "Transfer-Encoding: chunked"\n'
                           'header = "Expect:"\noutput = "/dev/null"\n' % (url, os.path.join(volume.dir, name)))
        f.write("silent\n" + "next\n".join(entries))


def run_external(server, n, args, expect_imports, timeout):
    server.reset(n)
    t0 = time.monotonic_ns()
    p = spawn(args, stdout=subprocess.DEVNULL)
    try:
        rc = p.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        raise SystemExit("%s timed out" % args[0])
    if rc != 0:
        raise SystemExit("%s failed with status %d" % (" ".join(args[:3]), rc))
    s = server.wait_imports(expect_imports, timeout=10)
    return {"total_ms": (s["last_import_done_ns"] - t0) / 1e6,
            "wire_ms": (s["last_import_done_ns"] - s["first_arrival_ns"]) / 1e6,
            "connections": s["data_connections"], "stats": s}


def bench_sync(a):
    sizes = [100, 1000] + ([10000] if a.large else [])
    results = {}
    for n in sizes:
        reps = a.reps if n < 10000 else max(1, min(a.reps, 3))
        work = tempfile.mkdtemp(prefix="dashsync-bench-")
        try:
            vol = Volume(work, dashboards(n))
            server = Server(n)
            cfg = os.path.join(work, "curl.cfg")
            curl_config(cfg, server.url, n, vol)
            ds = None if a.no_dashsync else Dashsync(a, vol, server.url, os.path.join(work, "dashsync.log"))
            loop_limit = n if n <= a.loop_full_max else a.loop_subset
            rows = {"dashsync": [], "curl_one_process": [], "python_requests": [], "curl_loop": []}
            timeout = 60 + n * 0.2
            for rep in range(reps + 1):  # the first round warms the page cache and the connections
                if ds:
                    server.reset(n)
                    time.sleep(0.05)
                    t0 = vol.trigger()
                    s = server.wait_imports(n, timeout=timeout)
                    check_counts(s, n, "dashsync")
                    d = {"total_ms": (s["last_import_done_ns"] - t0) / 1e6,
                         "wire_ms": (s["last_import_done_ns"] - s["first_arrival_ns"]) / 1e6,
                         "reaction_ms": (s["search_arrival_ns"] - t0) / 1e6,
                         "connections": s["data_connections"], "chunked": s["chunked_imports"],
                         "body_bytes": s["body_bytes"]}
                    time.sleep(0.05)  # let the run finish its last answer before the next reset
                else:
                    d = {"total_ms": float("nan"), "wire_ms": float("nan"), "reaction_ms": float("nan"),
                         "connections": 0}
                c = run_external(server, n, ["curl", "-K", cfg], n, timeout)
                check_counts(c["stats"], n, "curl")
                py = run_external(server, n, [sys.executable, os.path.join(HERE, "requests_sync.py"),
                                              server.url, vol.dir], n, timeout)
                check_counts(py["stats"], n, "python")
                lp = run_external(server, n, [os.path.join(HERE, "curl_loop.sh"), server.url, vol.dir,
                                              str(loop_limit)], loop_limit, timeout)
                # Extrapolated to the whole run: the same cost per request for pages + 2n requests.
                pages = search_pages(n)
                scale = (pages + 2 * n) / (pages + 2 * loop_limit)
                lp = {"total_ms": lp["total_ms"] * scale, "wire_ms": lp["wire_ms"] * scale,
                      "measured_requests": pages + 2 * loop_limit, "connections": lp["connections"]}
                if rep == 0:
                    continue
                rows["dashsync"].append(d)
                rows["curl_one_process"].append({k: v for k, v in c.items() if k != "stats"})
                rows["python_requests"].append({k: v for k, v in py.items() if k != "stats"})
                rows["curl_loop"].append(lp)
                print("N=%d rep %d: dashsync %.1f ms (wire %.1f), curl %.1f (wire %.1f), python %.1f (wire %.1f),"
                      " loop %.0f (wire %.0f)%s" % (n, rep, d["total_ms"], d["wire_ms"], c["total_ms"],
                                                   c["wire_ms"], py["total_ms"], py["wire_ms"], lp["total_ms"],
                                                   lp["wire_ms"], "" if loop_limit == n else " extrapolated"),
                      flush=True)
            if ds:
                ds.stop()
            med = {k: {m: statistics.median(r[m] for r in v) for m in ("total_ms", "wire_ms")}
                   for k, v in rows.items()}
            dm = med["dashsync"]["total_ms"]
            res = {"n": n, "reps": reps, "median": med, "runs": rows,
                   "loop_subset": None if loop_limit == n else loop_limit,
                   "dashsync_reaction_ms_median": statistics.median(r["reaction_ms"] for r in rows["dashsync"]),
                   "dashsync_connections": [r["connections"] for r in rows["dashsync"]],
                   "curl_connections": [r["connections"] for r in rows["curl_one_process"]],
                   # dashsync from the rename, the others from their first request's arrival: the
                   # comparison leaves out their process start-up and counts dashsync's reaction.
                   "ratio_vs_curl": dm / med["curl_one_process"]["wire_ms"],
                   "ratio_vs_curl_wire_only": med["dashsync"]["wire_ms"] / med["curl_one_process"]["wire_ms"],
                   "speedup_vs_python": med["python_requests"]["wire_ms"] / dm,
                   "speedup_vs_loop": med["curl_loop"]["wire_ms"] / dm}
            results[str(n)] = res
            print("N=%d medians (ms): dashsync %.1f rename->last import (wire %.1f); curl one process %.1f wire;"
                  " python %.1f wire; loop %.0f wire%s" % (
                      n, dm, med["dashsync"]["wire_ms"], med["curl_one_process"]["wire_ms"],
                      med["python_requests"]["wire_ms"], med["curl_loop"]["wire_ms"],
                      "" if loop_limit == n else " (extrapolated from %d+%d requests)" % (loop_limit, loop_limit)))
            print("N=%d ratios: dashsync/curl %.2fx (wire/wire %.2fx); python/dashsync %.1fx; loop/dashsync %.0fx"
                  % (n, res["ratio_vs_curl"], res["ratio_vs_curl_wire_only"], res["speedup_vs_python"],
                     res["speedup_vs_loop"]), flush=True)
        finally:
            stop_all()
            shutil.rmtree(work, ignore_errors=True)
    save("sync", results)


# ---------------------------------------------------------------------------------------------
# 2. Reaction


def bench_reaction(a):
    work = tempfile.mkdtemp(prefix="dashsync-bench-")
    try:
        files = 2
        vol = Volume(work, dashboards(files))
        server = Server(files)
        ds = Dashsync(a, vol, server.url, os.path.join(work, "dashsync.log"))
        values = []
        for i in range(a.updates + 1):
            server.reset(files)
            time.sleep(0.01)
            t0 = vol.trigger()
            s = server.wait_imports(files, timeout=30)
            check_counts(s, files, "dashsync")
            if i > 0:  # the first opens the connection
                values.append((s["search_arrival_ns"] - t0) / 1e6)
            time.sleep(0.01)
        ds.stop()
        res = {"updates": a.updates, "median_ms": statistics.median(values), "p90_ms": pct(values, 90),
               "p99_ms": pct(values, 99), "max_ms": max(values), "min_ms": min(values), "values_ms": values}
        print("reaction over %d updates: median %.3f ms, p90 %.3f, p99 %.3f, max %.3f, min %.3f"
              % (a.updates, res["median_ms"], res["p90_ms"], res["p99_ms"], res["max_ms"], res["min_ms"]))
        save("reaction", res)
    finally:
        stop_all()
        shutil.rmtree(work, ignore_errors=True)


# ---------------------------------------------------------------------------------------------
# 3. Idle cost


def memory(pid):
    st, sm = proc_status(pid), smaps_rollup(pid)
    return {"rss_kib": kib(st, "VmRSS"), "hwm_kib": kib(st, "VmHWM"), "anonymous_kib": sm.get("Anonymous"),
            "private_dirty_kib": sm.get("Private_Dirty"), "rss_anon_kib": kib(st, "RssAnon"),
            "rss_file_kib": kib(st, "RssFile"), "threads": int(st["Threads"]),
            "fds": len(os.listdir("/proc/%d/fd" % pid))}


def syscalls_while_idle(pid, seconds):
    """strace's count of the system calls that the process makes while attached, or None."""
    if not shutil.which("strace"):
        return None
    p = spawn(["strace", "-f", "-c", "-qq", "-p", str(pid)], stderr=subprocess.PIPE, text=True)
    time.sleep(seconds)
    p.send_signal(signal.SIGINT)
    try:
        _, err = p.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        p.kill()
        _, err = p.communicate()
    return err.strip()


def bench_idle(a):
    work = tempfile.mkdtemp(prefix="dashsync-bench-")
    try:
        vol = Volume(work, dashboards(10))
        server = Server(10)
        ds = Dashsync(a, vol, server.url, os.path.join(work, "dashsync.log"))
        time.sleep(1)
        res = {"seconds": a.idle_seconds}
        t1 = cpu_ticks(ds.pid)
        res["after_start"] = memory(ds.pid)
        time.sleep(a.idle_seconds)
        res["ticks_idle_after_start"] = cpu_ticks(ds.pid) - t1
        res["after_start_end"] = memory(ds.pid)
        print("idle after start-up, %d s: %d ticks; RSS %d KiB, anonymous %d KiB, threads %d, fds %d" % (
            a.idle_seconds, res["ticks_idle_after_start"], res["after_start_end"]["rss_kib"],
            res["after_start_end"]["anonymous_kib"], res["after_start_end"]["threads"],
            res["after_start_end"]["fds"]), flush=True)
        res["strace_idle_after_start"] = syscalls_while_idle(ds.pid, 5)
        # The same after one run, with a kept-alive connection in the pool.
        server.reset(10)
        vol.trigger()
        server.wait_imports(10, timeout=30)
        time.sleep(1)
        t1 = cpu_ticks(ds.pid)
        time.sleep(a.idle_seconds)
        res["ticks_idle_after_sync"] = cpu_ticks(ds.pid) - t1
        res["after_sync_end"] = memory(ds.pid)
        print("idle after one run, %d s: %d ticks; RSS %d KiB, anonymous %d KiB, threads %d, fds %d" % (
            a.idle_seconds, res["ticks_idle_after_sync"], res["after_sync_end"]["rss_kib"],
            res["after_sync_end"]["anonymous_kib"], res["after_sync_end"]["threads"],
            res["after_sync_end"]["fds"]), flush=True)
        res["strace_idle_after_sync"] = syscalls_while_idle(ds.pid, 5)
        for k in ("strace_idle_after_start", "strace_idle_after_sync"):
            print("%s:\n%s" % (k, res[k] or "(no system calls)"))
        ds.stop()
        save("idle", res)
    finally:
        stop_all()
        shutil.rmtree(work, ignore_errors=True)


# ---------------------------------------------------------------------------------------------
# 4. Streaming


def big_file(path, size):
    piece = dashboard_bytes(0, 1 << 20)[:-40]  # a run of panels, repeated
    tail = b'{"id":0}]},"overwrite":true}'
    with open(path, "wb") as f:
        f.write(b'{"dashboard":{"title":"Big","panels":[')
        while f.tell() < size - (1 << 20) - 64:
            f.write(piece + b",")
        f.write(b" " * (size - f.tell() - len(tail)) + tail)


def bench_stream(a):
    work = tempfile.mkdtemp(prefix="dashsync-bench-")
    try:
        size = a.stream_mib << 20
        vol = Volume(work, [])
        os.unlink(os.path.join(vol.dir, "..data"))
        big_file(os.path.join(vol.dir, "..v1", "big-dashboard.json"), size)
        os.symlink("..data/big-dashboard.json", os.path.join(vol.dir, "big-dashboard.json"))
        os.symlink("..v1", os.path.join(vol.dir, "..data"))
        vol.names = ["big-dashboard.json"]
        server = Server(0)
        ds = Dashsync(a, vol, server.url, os.path.join(work, "dashsync.log"))
        time.sleep(0.5)
        res = {"file_bytes": os.path.getsize(os.path.join(vol.dir, "big-dashboard.json")), "runs": []}
        # The idle figure is the service's after one import of the same file: the pages that
        # sending touches and a kept-alive connection are then part of it, as in the service.
        server.reset(0)
        vol.trigger()
        server.wait_imports(1, timeout=300)
        time.sleep(0.5)
        idle = memory(ds.pid)
        res["idle"] = idle
        for run in range(2):
            with open("/proc/%d/clear_refs" % ds.pid, "w") as f:
                f.write("5")  # resets VmHWM to the current RSS
            before = memory(ds.pid)
            server.reset(0)
            t0 = vol.trigger()
            s = server.wait_imports(1, timeout=300)
            time.sleep(0.2)
            after = memory(ds.pid)
            r = {"rss_before_kib": before["rss_kib"], "hwm_after_kib": after["hwm_kib"],
                 "rss_after_kib": after["rss_kib"], "peak_over_idle_kib": after["hwm_kib"] - idle["rss_kib"],
                 "body_bytes": s["body_bytes"], "chunked": s["chunked_imports"], "max_chunk": s["max_chunk"],
                 "seconds": (s["last_import_done_ns"] - t0) / 1e9}
            res["runs"].append(r)
            print("stream run %d: idle RSS %d KiB, RSS before %d, peak (VmHWM) %d, over idle %+d KiB; "
                  "%d bytes received chunked (largest chunk %d) in %.2f s" % (
                      run + 1, idle["rss_kib"], r["rss_before_kib"], r["hwm_after_kib"], r["peak_over_idle_kib"],
                      r["body_bytes"], r["max_chunk"], r["seconds"]), flush=True)
            if s["body_bytes"] < res["file_bytes"]:
                raise SystemExit("the server received %d of %d bytes" % (s["body_bytes"], res["file_bytes"]))
        ds.stop()
        save("stream", res)
    finally:
        stop_all()
        shutil.rmtree(work, ignore_errors=True)


# ---------------------------------------------------------------------------------------------
# 5. Decoding


def bench_decode(a):
    out = os.path.join(tempfile.mkdtemp(prefix="dashsync-bench-"), "decode.json")
    try:
        p = spawn([os.path.join(BUILD, "decode_bench"), "--benchmark_repetitions=%d" % a.decode_reps,
                   "--benchmark_enable_random_interleaving=true", "--benchmark_format=console",
                   "--benchmark_out_format=json", "--benchmark_out=" + out, "--benchmark_min_time=0.2"],
                  stdout=subprocess.DEVNULL)
        p.wait(timeout=1800)
        with open(out) as f:
            data = json.load(f)
    finally:
        shutil.rmtree(os.path.dirname(out), ignore_errors=True)
    runs = {}
    for b in data["benchmarks"]:
        if b.get("run_type") != "iteration" or "error_occurred" in b:
            continue
        runs.setdefault(b["run_name"], []).append(b["bytes_per_second"] / 1e6)
    med = {k: statistics.median(v) for k, v in runs.items()}
    res = {"repetitions": a.decode_reps, "median_mb_per_s": med, "ratios": {}}
    for size in ("1", "50"):
        ref = med.get("BM_RapidJsonSax_Null/%s" % size)
        for k in sorted(med):
            if k.endswith("/" + size):
                line = "%-32s %8.1f MB/s" % (k, med[k])
                if ref and k != "BM_RapidJsonSax_Null/%s" % size:
                    res["ratios"][k] = med[k] / ref
                    line += "   %.2fx RapidJSON" % (med[k] / ref)
                print(line)
    save("decode", res)


# ---------------------------------------------------------------------------------------------
# Shaping of dashboard files


def bench_shaping(a):
    work = tempfile.mkdtemp(prefix="dashsync-bench-")
    try:
        res = {}
        for mode, extra in (("time", ["--files", "1000", "--rounds", str(a.shaping_rounds)]),
                            ("peak", ["--mib", "64", "--bomb-mib", "1024"])):
            out = os.path.join(work, mode + ".json")
            p = spawn([os.path.join(BUILD, "shaping_bench"), mode, "--json", out] + extra)
            if p.wait(timeout=600) != 0:
                raise SystemExit("shaping_bench %s failed" % mode)
            with open(out) as f:
                res[mode] = json.load(f)
        save("shaping", res)
    finally:
        shutil.rmtree(work, ignore_errors=True)


# ---------------------------------------------------------------------------------------------
# Shapes of dashboard files


SHAPES = {  # how a file holds dashboard i
    "import-request": lambda i: dashboard_bytes(i, 20 * 1024),
    "bare-model": lambda i: model_bytes(i, 20 * 1024),
    "bare-model-inputs": lambda i: model_bytes(i, 20 * 1024, inputs=True),
}


def run_once(server, vol, n, timeout, imports=None, publish=None):
    """One run against a server holding the N dashboards of the files (at version 1, unless
    `publish` is given: then the server keeps what it holds and the volume gets a new version with
    those files changed). Waits for `imports` (default N) and the search; gives the figures and
    the time from the rename onto "..data" to the last answer."""
    server.reset(n) if publish is None else server.call("POST", "/_reset")
    time.sleep(0.05)
    t0 = vol.publish(publish) if publish is not None else vol.trigger()
    s = server.wait_run(n if imports is None else imports, search_pages(n), timeout)
    s["run_ms"] = (s["last_answer_ns"] - t0) / 1e6
    return s


def bench_shapes(a):
    """One full sync of N files of each shape, both orders, one service per shape, rounds
    interleaved; without DASHSYNC_DATASOURCES the inputs take one datasource listing per run."""
    results = {}
    for order in a.orders:
        for n in a.shapes_n:
            work = tempfile.mkdtemp(prefix="dashsync-bench-")
            try:
                server = Server(n)
                a_order = argparse.Namespace(**dict(vars(a), env=a.env + ["DASHSYNC_ORDER=" + order]))
                services = {}
                for shape, make in SHAPES.items():
                    vol = Volume(os.path.join(work, shape), [("dash-%05d-dashboard.json" % i, make(i))
                                                             for i in range(1, n + 1)])
                    services[shape] = (vol, Dashsync(a_order, vol, server.url, os.path.join(work, shape + ".log")))
                rows = {shape: [] for shape in SHAPES}
                for rep in range(a.reps + 1):  # the first round warms the page cache and the connections
                    for shape, (vol, _) in services.items():
                        s = run_once(server, vol, n, 60 + n * 0.2)
                        want = {"imports": n, "searches": search_pages(n),
                                "deletes": n if order == "delete-first" else 0,
                                "datasource_lists": 1 if shape.endswith("inputs") else 0,
                                "versions_stored": n, "not_found": 0, "other": 0}
                        got = {k: s[k] for k in want}
                        if got != want:
                            raise SystemExit("%s %s N=%d: expected %s; server saw %s" % (order, shape, n, want, s))
                        if rep > 0:
                            rows[shape].append(s["run_ms"])
                        print("%s N=%d %s round %d: %.1f ms; %s" % (order, n, shape, rep, s["run_ms"], got), flush=True)
                for shape in SHAPES:
                    with open(os.path.join(work, shape + ".log"), "rb") as f:
                        if b"error:" in f.read():
                            raise SystemExit("%s %s N=%d: the service logged an error" % (order, shape, n))
                med = {shape: statistics.median(v) for shape, v in rows.items()}
                ref = med["import-request"]
                res = {"n": n, "order": order, "reps": a.reps, "median_ms": med, "runs_ms": rows,
                       "ratio_vs_import_request": {k: v / ref for k, v in med.items()}}
                results["%s/%d" % (order, n)] = res
                print("%s N=%d medians: %s" % (order, n, ", ".join(
                    "%s %.1f ms (%.2fx)" % (k, v, v / ref) for k, v in med.items())), flush=True)
            finally:
                stop_all()
                STARTED.clear()
                shutil.rmtree(work, ignore_errors=True)
    save("shapes", results)


def big_model(path, size, uid="bench-big"):
    """A bare model of exactly `size` bytes: repeated runs of panels, padded with blanks."""
    panels = model_bytes(0, 1 << 20)
    panels = panels[panels.index(b'"panels":[') + 10:-2]
    head, tail = b'{"uid":"%s","title":"Big","panels":[' % uid.encode(), b'{"id":0}]}'
    with open(path, "wb") as f:
        f.write(head)
        while f.tell() + len(panels) + 1 < size - len(tail):
            f.write(panels + b",")
        f.write(b" " * (size - f.tell() - len(tail)) + tail)


def bench_peak(a):
    """Peak RSS while one bare model of --peak-mib MiB is shaped and imported, against the RSS when
    idle: after start-up for the first run, after that run for the next ones."""
    work = tempfile.mkdtemp(prefix="dashsync-bench-")
    try:
        size = a.peak_mib << 20
        src = os.path.join(work, "big.json")
        big_model(src, size)
        with open(src, "rb") as f:
            json.loads(f.read())  # a model the service can shape, not one it sends as it stands
        vol = Volume(work, [])
        os.rename(src, os.path.join(vol.dir, "..v1", "big-dashboard.json"))
        os.symlink("..data/big-dashboard.json", os.path.join(vol.dir, "big-dashboard.json"))
        vol.names = ["big-dashboard.json"]
        server = Server(0)
        ds = Dashsync(a, vol, server.url, os.path.join(work, "dashsync.log"))
        time.sleep(0.5)
        res = {"file_bytes": size, "idle_after_start": memory(ds.pid), "runs": []}
        idle = res["idle_after_start"]
        for run in range(a.peak_runs):
            with open("/proc/%d/clear_refs" % ds.pid, "w") as f:
                f.write("5")  # resets VmHWM to the current RSS
            s = run_once(server, vol, 0, 300, imports=1)
            time.sleep(0.2)
            after = memory(ds.pid)
            got = server.call("GET", "/api/dashboards/uid/bench-big")
            if s["imports"] != 1 or got["meta"]["version"] != 1 or s["body_bytes"] < size:
                raise SystemExit("the model was not imported as a model: %s, %s" % (s, got["meta"]))
            over = after["hwm_kib"] - idle["rss_kib"]
            r = {"idle_rss_kib": idle["rss_kib"], "hwm_kib": after["hwm_kib"], "peak_over_idle_kib": over,
                 "over_idle_per_file_size": over * 1024 / size, "rss_after_kib": after["rss_kib"],
                 "body_bytes": s["body_bytes"], "run_ms": s["run_ms"]}
            res["runs"].append(r)
            print("peak run %d: idle RSS %d KiB, peak (VmHWM) %d KiB, over idle %d KiB = %.2fx the file "
                  "(%d bytes); RSS after %d KiB; %d bytes received in %.0f ms" % (
                      run + 1, idle["rss_kib"], r["hwm_kib"], over, r["over_idle_per_file_size"], size,
                      r["rss_after_kib"], r["body_bytes"], r["run_ms"]), flush=True)
            idle = after
        ds.stop()
        save("peak", res)
    finally:
        stop_all()
        shutil.rmtree(work, ignore_errors=True)


def bench_unchanged(a):
    """DASHSYNC_SKIP_UNCHANGED on and off, import-first, a server taking --import-delay-ms per import
    and --get-delay-ms per dashboard read: a first full run of N files, then updates that each
    change one file. One server and one service each, updates alternated."""
    n = a.unchanged_n
    work = tempfile.mkdtemp(prefix="dashsync-bench-")
    try:
        files = [("dash-%05d-dashboard.json" % i, dashboard_bytes(i, 20 * 1024)) for i in range(1, n + 1)]
        timeout = 60 + n * 0.1
        sides = {}
        for skip in ("true", "false"):
            server = Server(n, ["--import-delay-ms=%d" % a.import_delay_ms, "--get-delay-ms=%d" % a.get_delay_ms])
            vol = Volume(os.path.join(work, skip), files)
            env = a.env + ["DASHSYNC_ORDER=import-first", "DASHSYNC_SKIP_UNCHANGED=" + skip]
            ds = Dashsync(argparse.Namespace(**dict(vars(a), env=env)), vol, server.url,
                          os.path.join(work, skip + ".log"))
            first = run_once(server, vol, n, timeout)
            print("skip %s: first run %.0f ms; %d imports, %d reads, %d versions stored" % (
                skip, first["run_ms"], first["imports"], first["dashboard_gets"], first["versions_stored"]), flush=True)
            sides[skip] = {"server": server, "vol": vol, "ds": ds, "first": first, "updates": []}
        for rep in range(a.reps):
            for skip, side in sides.items():
                i = 1 + (rep * 337) % n  # another file each time
                name, data = files[i - 1]
                changed = data.replace(b'"title":"Bench dashboard %d"' % i, b'"title":"Bench dashboard %d v%d"'
                                       % (i, side["vol"].version + 1), 1)
                s = run_once(side["server"], side["vol"], n, timeout, imports=0, publish={name: changed})
                side["updates"].append(s)
                if s["deletes"] != 0 or s["not_found"] != 0 or s["other"] != 0:
                    raise SystemExit("skip %s: unexpected requests: %s" % (skip, s))
                print("skip %s update %d (%s changed): %.0f ms; %d imports, %d reads, %d versions stored, "
                      "%d searches" % (skip, rep + 1, name, s["run_ms"], s["imports"], s["dashboard_gets"],
                                       s["versions_stored"], s["searches"]), flush=True)
        res = {"n": n, "import_delay_ms": a.import_delay_ms, "get_delay_ms": a.get_delay_ms}
        for skip, side in sides.items():
            ups = side["updates"]
            res["skip_" + skip] = {
                "first_run": {k: side["first"][k] for k in ("run_ms", "imports", "dashboard_gets", "versions_stored")},
                "update_ms": [u["run_ms"] for u in ups], "update_median_ms": statistics.median(u["run_ms"] for u in ups),
                "imports_per_update": [u["imports"] for u in ups],
                "reads_per_update": [u["dashboard_gets"] for u in ups],
                "versions_per_update": [u["versions_stored"] for u in ups],
                "unchanged_lines": open(os.path.join(work, skip + ".log"), "rb").read().count(b"Unchanged dashboard from:")}
        res["ratio_update_with_vs_without"] = (res["skip_true"]["update_median_ms"] /
                                               res["skip_false"]["update_median_ms"])
        print("updates, medians: with the option %.0f ms, without %.0f ms: %.3fx" % (
            res["skip_true"]["update_median_ms"], res["skip_false"]["update_median_ms"],
            res["ratio_update_with_vs_without"]))
        save("unchanged", res)
    finally:
        stop_all()
        shutil.rmtree(work, ignore_errors=True)


def gets_config(path, url, n):
    """A curl config of n plain GETs of the harness's dashboards, over one kept-alive connection."""
    with open(path, "w") as f:
        f.write("silent\n" + "next\n".join('url = "%s/api/dashboards/uid/bench-%05d"\noutput = "/dev/null"\n' % (url, i)
                                             for i in range(1, n + 1)))


RESTART_VARIANTS = [
    # name, the service's extra environment, the server's list API
    ("one_read_at_a_time", ["DASHSYNC_READ_CONCURRENCY=1", "DASHSYNC_SERVER_LIST=off"], False),
    ("reads_ahead", [], False),
    ("list_api", [], True),
]


def bench_restart(a):
    """DASHSYNC_SKIP_UNCHANGED=true, import-first, N files of ~20 KB, against a server taking
    --import-delay-ms per import and --get-delay-ms per dashboard read (and per list page) that
    stores each model as a server before 12 writes it. After one first run, each round restarts the
    service (a new process: nothing in memory) and times its first run, which must import nothing,
    in each of three ways of reading: one read by uid at a time (DASHSYNC_READ_CONCURRENCY=1,
    DASHSYNC_SERVER_LIST=off: the requests of earlier releases), reads by uid sent ahead (the
    default, a server without the list API) and the list API (a server with it); beside them, N
    plain GETs of the same dashboards by curl in one process; then, in each way, a restart whose
    volume has one file changed, which must import exactly that one."""
    n = a.unchanged_n
    work = tempfile.mkdtemp(prefix="dashsync-bench-")
    try:
        files = [("dash-%05d-dashboard.json" % i, dashboard_bytes(i, 20 * 1024)) for i in range(1, n + 1)]
        timeout = 60 + n * 0.1
        server = Server(0, ["--import-delay-ms=%d" % a.import_delay_ms, "--get-delay-ms=%d" % a.get_delay_ms])
        vol = Volume(work, files)
        base_env = a.env + ["DASHSYNC_ORDER=import-first", "DASHSYNC_SKIP_UNCHANGED=true"]
        logpath = os.path.join(work, "dashsync.log")
        cfg = os.path.join(work, "gets.cfg")
        gets_config(cfg, server.url, n)
        pages = search_pages(n)

        def service(extra):
            return Dashsync(argparse.Namespace(**dict(vars(a), env=base_env + extra)), vol, server.url, logpath)

        def run(proc, imports, list_api, publish=None):
            server.call("POST", "/_list?on=%d" % int(list_api))
            server.call("POST", "/_reset")  # the figures only: the store is kept
            time.sleep(0.05)
            t0 = vol.publish(publish) if publish else vol.trigger()
            s = server.wait_run(imports, pages, timeout)
            s["run_ms"] = (s["last_answer_ns"] - t0) / 1e6
            s["wire_ms"] = (s["last_answer_ns"] - s["first_arrival_ns"]) / 1e6
            want = {"imports": imports, "searches": pages, "deletes": 0, "versions_stored": imports,
                    "dashboard_gets": 0 if list_api else n}
            got = {k: s[k] for k in want}
            if got != want or (list_api and s["list_pages"] == 0):
                raise SystemExit("restart: expected %s; server saw %s" % (want, s))
            with open(logpath, "rb") as f:
                log = f.read()
            s["unchanged_lines"] = log.count(b"Unchanged dashboard from:")
            if s["unchanged_lines"] != n - imports or b"error:" in log or b"reading the stored" in log:
                raise SystemExit("restart: %d unchanged lines, want %d; log:\n%s" % (
                    s["unchanged_lines"], n - imports, log[-2000:].decode(errors="replace")))
            proc.stop()
            return s

        ds = service([])
        server.call("POST", "/_reset")
        time.sleep(0.05)
        t0 = vol.trigger()
        first = server.wait_run(n, pages, timeout)
        ds.stop()
        print("first run: %.0f ms; %d imports, %d reads" % ((first["last_answer_ns"] - t0) / 1e6, first["imports"],
                                                              first["dashboard_gets"]), flush=True)
        keys = ("run_ms", "wire_ms", "imports", "dashboard_gets", "list_pages", "searches")
        rows = {"gets": []}
        for name, _, _ in RESTART_VARIANTS:
            rows["restart_" + name] = []
            rows["one_changed_" + name] = []
        for rep in range(a.reps + 1):  # the first round warms the page cache
            server.call("POST", "/_list?on=0")
            server.call("POST", "/_reset")
            p = spawn(["curl", "-K", cfg], stdout=subprocess.DEVNULL)
            if p.wait(timeout=timeout) != 0:
                raise SystemExit("curl failed")
            g = server.wait_imports(0, 10)
            if g["dashboard_gets"] != n or g["not_found"] != 0:
                raise SystemExit("curl: expected %d reads; server saw %s" % (n, g))
            g["wire_ms"] = (g["last_answer_ns"] - g["first_arrival_ns"]) / 1e6
            line = "round %d: %d plain GETs %.0f ms" % (rep, n, g["wire_ms"])
            measured = {}
            for k, (name, extra, list_api) in enumerate(RESTART_VARIANTS):
                s = run(service(extra), 0, list_api)
                i = 1 + (rep * 337 + k * 101) % n  # another file each time
                fname, data = files[i - 1]
                changed = data.replace(b'"title":"Bench dashboard %d"' % i,
                                       b'"title":"Bench dashboard %d v%d"' % (i, vol.version + 1), 1)
                c = run(service(extra), 1, list_api, publish={fname: changed})
                files[i - 1] = (fname, changed)
                measured[name] = (s, c)
                line += "; %s: restart %.0f ms (%d reads, %d pages), one changed %.0f ms" % (
                    name, s["run_ms"], s["dashboard_gets"], s["list_pages"], c["run_ms"])
            print(line, flush=True)
            if rep == 0:
                continue
            rows["gets"].append({"wire_ms": g["wire_ms"]})
            for name, (s, c) in measured.items():
                rows["restart_" + name].append({k: s[k] for k in keys})
                rows["one_changed_" + name].append({k: c[k] for k in keys})
        med = {k: {m: statistics.median(r[m] for r in v) for m in ("run_ms", "wire_ms") if m in v[0]}
               for k, v in rows.items()}
        gets = med["gets"]["wire_ms"]
        res = {"n": n, "import_delay_ms": a.import_delay_ms, "get_delay_ms": a.get_delay_ms, "reps": a.reps,
               "first_run": {k: first[k] for k in ("imports", "dashboard_gets")}, "median": med, "runs": rows,
               "ratios_restart_vs_gets": {name: med["restart_" + name]["run_ms"] / gets
                                          for name, _, _ in RESTART_VARIANTS}}
        print("medians: %d plain GETs %.0f ms; " % (n, gets) + "; ".join(
            "%s: restart %.0f ms = %.3fx, one changed %.0f ms" % (
                name, med["restart_" + name]["run_ms"], res["ratios_restart_vs_gets"][name],
                med["one_changed_" + name]["run_ms"]) for name, _, _ in RESTART_VARIANTS))
        save("restart", res)
    finally:
        stop_all()
        shutil.rmtree(work, ignore_errors=True)


def bench_compare(a):
    work = tempfile.mkdtemp(prefix="dashsync-bench-")
    try:
        res = {}
        for mode, extra in (("time", ["--files", "1000", "--rounds", str(a.shaping_rounds)]),
                            ("peak", ["--mib", str(a.peak_mib)])):
            out = os.path.join(work, mode + ".json")
            p = spawn([os.path.join(BUILD, "compare_bench"), mode, "--json", out] + extra)
            if p.wait(timeout=600) != 0:
                raise SystemExit("compare_bench %s failed" % mode)
            with open(out) as f:
                res[mode] = json.load(f)
        save("compare", res)
    finally:
        shutil.rmtree(work, ignore_errors=True)


# ---------------------------------------------------------------------------------------------
# 6. Start-up


def bench_startup(a):
    work = tempfile.mkdtemp(prefix="dashsync-bench-")
    try:
        sb = os.path.join(BUILD, "startup_bench")
        p = spawn([sb, "--runs=%d" % a.startup_runs, a.dashsync, "--watch-dir=" + work,
                   "--grafana-url=http://127.0.0.1:9", "--", sb, "--print-marker",
                   "--", os.path.join(BUILD, "startup_floor_curl"), "--print-marker"],
                  stdout=subprocess.PIPE, text=True)
        out, _ = p.communicate(timeout=600)
    finally:
        stop_all()
        shutil.rmtree(work, ignore_errors=True)
    vals = {0: [], 1: [], 2: []}
    for line in out.splitlines():
        i, us = line.split()
        vals[int(i)].append(float(us) / 1000)
    if any(v < 0 for v in vals[0]):
        raise SystemExit("dashsync did not log Starting... in some runs")
    res = {"runs": a.startup_runs}
    for i, name in ((0, "dashsync"), (1, "floor_cpp_print_marker"), (2, "floor_with_libcurl")):
        res[name] = {"median_ms": statistics.median(vals[i]), "p90_ms": pct(vals[i], 90),
                     "min_ms": min(vals[i]), "max_ms": max(vals[i])}
    res["ratio_vs_floor"] = res["dashsync"]["median_ms"] / res["floor_cpp_print_marker"]["median_ms"]
    print("start-up over %d runs: dashsync median %.2f ms (p90 %.2f); floor (a C++ program writing the line) "
          "median %.2f ms (p90 %.2f); the same linked with libcurl and calling curl_global_init: median %.2f ms "
          "(p90 %.2f); dashsync/floor %.1fx" % (
              a.startup_runs, res["dashsync"]["median_ms"], res["dashsync"]["p90_ms"],
              res["floor_cpp_print_marker"]["median_ms"], res["floor_cpp_print_marker"]["p90_ms"],
              res["floor_with_libcurl"]["median_ms"], res["floor_with_libcurl"]["p90_ms"], res["ratio_vs_floor"]))
    save("startup", res)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("which", nargs="*", default=["sync", "reaction", "idle", "stream", "decode", "startup", "shaping",
                                                 "shapes", "peak", "unchanged", "restart", "compare"],
                    help="benchmarks to run: sync reaction idle stream decode startup shaping shapes peak unchanged"
                         " restart compare (default: all)")
    ap.add_argument("--dashsync", default=os.path.join(BUILD, "root", "dashsync"))
    ap.add_argument("--no-dashsync", action="store_true", help="full sync: the comparisons only")
    ap.add_argument("--reps", type=int, default=5, help="full sync: measured rounds per N")
    ap.add_argument("--large", action="store_true", help="full sync: add N = 10,000 (slow)")
    ap.add_argument("--loop-full-max", type=int, default=100,
                    help="full sync: the curl loop runs whole up to this N, else on a subset")
    ap.add_argument("--loop-subset", type=int, default=100, help="full sync: deletes and imports of that subset")
    ap.add_argument("--updates", type=int, default=200, help="reaction: number of updates")
    ap.add_argument("--idle-seconds", type=int, default=60)
    ap.add_argument("--stream-mib", type=int, default=256)
    ap.add_argument("--decode-reps", type=int, default=10)
    ap.add_argument("--startup-runs", type=int, default=200)
    ap.add_argument("--shaping-rounds", type=int, default=11, help="shaping: rounds over the 1,000 models")
    ap.add_argument("--shapes-n", type=int, action="append", help="shapes: N (repeatable; default 100 and 1000)")
    ap.add_argument("--orders", nargs="+", default=["delete-first", "import-first"], help="shapes: the orders")
    ap.add_argument("--peak-mib", type=int, default=64, help="peak, compare: the size of the bare model")
    ap.add_argument("--peak-runs", type=int, default=3)
    ap.add_argument("--unchanged-n", type=int, default=1000, help="unchanged, restart: N")
    ap.add_argument("--import-delay-ms", type=int, default=10,
                    help="unchanged, restart: the server's delay per import")
    ap.add_argument("--get-delay-ms", type=int, default=1,
                    help="unchanged, restart: the server's delay per dashboard read")
    ap.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                    help="sync, reaction, idle, stream: set this in the service's environment (repeatable)")
    ap.add_argument("--listen", action="store_true",
                    help="sync, reaction, idle, stream: DASHSYNC_LISTEN on a free port of 127.0.0.1")
    a = ap.parse_args()
    a.dashsync = os.path.abspath(a.dashsync)
    a.shapes_n = a.shapes_n or [100, 1000]
    benches = {"sync": bench_sync, "reaction": bench_reaction, "idle": bench_idle, "stream": bench_stream,
               "decode": bench_decode, "startup": bench_startup, "shaping": bench_shaping, "shapes": bench_shapes,
               "peak": bench_peak, "unchanged": bench_unchanged, "restart": bench_restart, "compare": bench_compare}
    print("machine: %(nproc)d CPUs, %(cpu)s, kernel %(kernel)s" % machine())
    try:
        for w in a.which:
            print("== %s" % w, flush=True)
            benches[w](a)
    finally:
        stop_all()


if __name__ == "__main__":
    main()

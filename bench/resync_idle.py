#!/usr/bin/env python3
"""The cost of the drift check while nothing changes.

Starts the stand-in (scripts/fake_grafana.py, current mode) and the service with a start-up sync,
DASHSYNC_RESYNC_SECONDS=PERIOD and the listener on loopback, waits for the first run, then for
CHECKS periods: the CPU ticks (utime + stime, /proc/PID/stat) and the voluntary context switches
between two checks (sampled 2 s after one check and 2 s before the next), the searches the
stand-in saw per check, and the RSS after the run and after the last check. Stops what it started.

Usage: python3 bench/resync_idle.py [--dashsync build/dashsync] [--period 60] [--checks 3] [--files 10]
"""
import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return None


def searches(url):
    state = json.load(urllib.request.urlopen(url + "/_state"))
    return sum(1 for r in state["requests"] if r.startswith("GET /api/search"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dashsync", default=os.path.join(ROOT, "build", "dashsync"))
    parser.add_argument("--period", type=int, default=60)
    parser.add_argument("--checks", type=int, default=3)
    parser.add_argument("--files", type=int, default=10)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="dashsync-resync-")
    volume = os.path.join(work, "volume")
    data = os.path.join(work, "..2026_12_20_00_00_00.1")
    os.makedirs(volume)
    os.makedirs(os.path.join(volume, "..2026_12_20_00_00_00.1"))
    for i in range(args.files):
        name = f"d{i:03d}-dashboard.json"
        with open(os.path.join(volume, "..2026_12_20_00_00_00.1", name), "w") as f:
            json.dump({"title": f"D{i:03d}", "panels": []}, f)
        os.symlink(os.path.join("..data", name), os.path.join(volume, name))
    os.symlink("..2026_12_20_00_00_00.1", os.path.join(volume, "..data"))
    del data

    procs = []
    try:
        server = subprocess.Popen([sys.executable, os.path.join(ROOT, "scripts", "fake_grafana.py"), "--current"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        procs.append(server)
        url = "http://127.0.0.1:" + server.stdout.readline().strip()
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        env = dict(os.environ, DASHSYNC_SYNC_AT_START="true", DASHSYNC_RESYNC_SECONDS=str(args.period),
                   DASHSYNC_LISTEN=f"127.0.0.1:{port}")
        log = open(os.path.join(work, "log"), "w+")
        service = subprocess.Popen([args.dashsync, "--watch-dir", volume, "--grafana-url", url],
                                   stderr=log, env=env)
        procs.append(service)
        pid = service.pid
        for _ in range(200):
            if searches(url) >= 1 and len(json.load(urllib.request.urlopen(url + "/_state"))["imports"]) >= args.files:
                break
            time.sleep(0.05)
        ran = time.monotonic()
        time.sleep(2)
        rss_after_run = status(pid, "VmRSS")
        before = searches(url)
        print(f"after the run: RSS {rss_after_run} KiB, threads {status(pid, 'Threads')}")
        for check in range(1, args.checks + 1):
            t0, c0 = ticks(pid), status(pid, "voluntary_ctxt_switches")
            time.sleep(max(0, ran + check * args.period - 2 - time.monotonic()))
            t1, c1 = ticks(pid), status(pid, "voluntary_ctxt_switches")
            time.sleep(max(0, ran + check * args.period + 2 - time.monotonic()))
            now = searches(url)
            print(f"period {check}: {t1 - t0} ticks, {c1 - c0} wake-ups between checks; "
                  f"{now - before} search(es) at the check")
            before = now
        print(f"after {args.checks} checks: RSS {status(pid, 'VmRSS')} KiB, "
              f"drift lines {open(os.path.join(work, 'log')).read().count('drifted')}")
    finally:
        for p in reversed(procs):
            p.kill()
            p.wait()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The outage window of one run in each order: the time during which any dashboard of the files
is missing on the server, from the rename onto "..data" to the run's last request.

A server of its own (in this process, on 127.0.0.1, a port chosen by the kernel) takes --delay-ms
per request before it answers and holds the N dashboards of the files (same uids) plus one stale
dashboard. Each round publishes a new version of all N files, kubelet-style, and waits until the
server holds exactly the N dashboards again. The server notes, under its lock, every moment a
dashboard of the files goes missing and every moment the last missing one comes back.

Run by hand, after building the service:
    python3 bench/outage_window.py --dashsync build/dashsync            # N = 100 and 1,000
    python3 bench/outage_window.py --n 100 --reps 5 --delay-ms 10
Figures go to standard output and, as JSON, to bench/out/outage_window.json. Standard library
only; stops by pid every process it started.
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


class Server:
    """Dashboards by uid; the outage bookkeeping for the uids of the files."""

    def __init__(self, delay):
        self.delay = delay
        self.lock = threading.Lock()
        self.reset([], [])

    def reset(self, file_uids, stale_uids):
        with self.lock:
            self.dashboards = {u: "db/" + u for u in list(file_uids) + list(stale_uids)}
            self.expected = set(file_uids)
            self.stale = set(stale_uids)
            self.missing_since = None
            self.outage = 0.0
            self.imports = 0
            self.requests = 0
            self.last_request = None

    def _changed(self):
        # Called under the lock after every change of the dashboards.
        now = time.monotonic()
        missing = not self.expected <= self.dashboards.keys()
        if missing and self.missing_since is None:
            self.missing_since = now
        elif not missing and self.missing_since is not None:
            self.outage += now - self.missing_since
            self.missing_since = None

    def done(self, n):
        with self.lock:
            return (self.imports >= n and self.expected == self.dashboards.keys()
                    and not (self.stale & self.dashboards.keys()))

    def figures(self):
        with self.lock:
            return {"outage_s": self.outage, "requests": self.requests, "last_request": self.last_request}


def handler_for(server):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        wbufsize = -1
        disable_nagle_algorithm = True

        def log_message(self, fmt, *args):
            pass

        def reply(self, status, body):
            data = json.dumps(body).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            with server.lock:
                server.requests += 1
                server.last_request = time.monotonic()

        def body(self):
            if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                data = b""
                while True:
                    size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                    if size == 0:
                        while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                            pass
                        return data
                    data += self.rfile.read(size)
                    self.rfile.readline()
            return self.rfile.read(int(self.headers.get("Content-Length", "0")))

        def do_GET(self):
            time.sleep(server.delay)
            url = urllib.parse.urlsplit(self.path)
            if url.path != "/api/search":
                return self.reply(404, {"message": "not found"})
            # Paged as a current server pages it: `limit` (default 1,000) hits of page `page` (from 1).
            query = urllib.parse.parse_qs(url.query)
            limit = min(5000, max(1, int(query.get("limit", ["1000"])[0])))
            page = max(1, int(query.get("page", ["1"])[0]))
            with server.lock:
                listed = sorted(server.dashboards.items())[(page - 1) * limit:page * limit]
            hits = [{"id": i + 1, "uid": uid, "title": uid, "uri": uri, "url": "/d/" + uid, "type": "dash-db"}
                    for i, (uid, uri) in enumerate(listed, (page - 1) * limit)]
            self.reply(200, hits)

        def do_DELETE(self):
            time.sleep(server.delay)
            for prefix in ("/api/dashboards/db/", "/api/dashboards/uid/"):
                if self.path.startswith(prefix):
                    uid = urllib.parse.unquote(self.path[len(prefix):])
                    with server.lock:
                        found = server.dashboards.pop(uid, None) is not None
                        server._changed()
                    if found:
                        return self.reply(200, {"message": "Dashboard deleted"})
            self.reply(404, {"message": "Dashboard not found"})

        def do_POST(self):
            data = self.body()
            time.sleep(server.delay)
            try:
                uid = json.loads(data)["dashboard"]["uid"]
            except (ValueError, KeyError, TypeError):
                return self.reply(400, {"message": "bad dashboard import request"})
            with server.lock:
                server.dashboards[uid] = "db/" + uid
                server.imports += 1
                server._changed()
            self.reply(200, {"uid": uid, "importedUri": "db/" + uid, "slug": uid, "imported": True})

    return Handler


def dashboard(uid, version):
    panels = [{"id": i, "title": f"panel {i}", "type": "graph"} for i in range(5)]
    return json.dumps({"dashboard": {"uid": uid, "title": uid, "version": version, "panels": panels},
                       "overwrite": True})


def publish(volume, files, serial):
    """The kubelet's order: the new data directory, the rename onto "..data", then the links."""
    ts = f"..2026_01_01_00_00_00.{os.getpid()}_{serial}"
    os.mkdir(os.path.join(volume, ts))
    for name, content in files.items():
        with open(os.path.join(volume, ts, name), "w") as f:
            f.write(content)
    data = os.path.join(volume, "..data")
    old = os.readlink(data) if os.path.islink(data) else None
    tmp = os.path.join(volume, "..data_tmp")
    os.symlink(ts, tmp)
    os.rename(tmp, data)
    for name in files:
        link = os.path.join(volume, name)
        if not os.path.islink(link):
            os.symlink(os.path.join("..data", name), link)
    if old:
        shutil.rmtree(os.path.join(volume, old))


def measure(args, server, url, order, n):
    volume = tempfile.mkdtemp(prefix="dashsync-outage-")
    log = open(os.path.join(volume, "..log"), "w+")
    uids = [f"dash-{i:05d}" for i in range(n)]
    publish(volume, {u + "-dashboard.json": dashboard(u, 0) for u in uids}, 0)
    env = dict(os.environ, DASHSYNC_ORDER=order)
    proc = subprocess.Popen([args.dashsync, "--watch-dir", volume, "--grafana-url", url],
                            stderr=log, stdout=subprocess.DEVNULL, env=env)
    rounds = []
    try:
        deadline = time.monotonic() + 10
        while "Starting..." not in open(log.name).read():
            if time.monotonic() > deadline or proc.poll() is not None:
                raise RuntimeError("dashsync did not start: " + open(log.name).read())
            time.sleep(0.01)
        time.sleep(0.3)  # the watch is added right after the line
        for rep in range(1, args.reps + 1):
            server.reset(uids, ["stale-by-hand"])
            start = time.monotonic()
            publish(volume, {u + "-dashboard.json": dashboard(u, rep) for u in uids}, rep)
            deadline = start + args.timeout
            while not server.done(n):
                if time.monotonic() > deadline:
                    raise RuntimeError(f"{order} N={n}: run not done in {args.timeout} s")
                time.sleep(0.005)
            time.sleep(0.2)  # no request may follow
            f = server.figures()
            rounds.append({"outage_ms": f["outage_s"] * 1e3, "run_ms": (f["last_request"] - start) * 1e3,
                           "requests": f["requests"]})
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        log.close()
        shutil.rmtree(volume, ignore_errors=True)
    return rounds


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--dashsync", default=os.path.join(ROOT, "build", "dashsync"))
    ap.add_argument("--n", type=int, nargs="+", default=[100, 1000])
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--delay-ms", type=float, default=10)
    ap.add_argument("--timeout", type=float, default=300, help="seconds allowed for one run")
    args = ap.parse_args()

    server = Server(args.delay_ms / 1e3)
    http = ThreadingHTTPServer(("127.0.0.1", 0), handler_for(server))
    threading.Thread(target=http.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{http.server_address[1]}"

    results = []
    print(f"{'order':<13} {'N':>6} {'outage ms (median)':>19} {'run ms (median)':>16} {'requests':>9}")
    for n in args.n:
        for order in ("delete-first", "import-first"):
            rounds = measure(args, server, url, order, n)
            row = {"order": order, "n": n, "delay_ms": args.delay_ms, "rounds": rounds,
                   "outage_ms_median": statistics.median(r["outage_ms"] for r in rounds),
                   "run_ms_median": statistics.median(r["run_ms"] for r in rounds)}
            results.append(row)
            print(f"{order:<13} {n:>6} {row['outage_ms_median']:>19.1f} {row['run_ms_median']:>16.1f} "
                  f"{rounds[-1]['requests']:>9}", flush=True)
    http.shutdown()
    os.makedirs(os.path.join(HERE, "out"), exist_ok=True)
    with open(os.path.join(HERE, "out", "outage_window.json"), "w") as f:
        json.dump({"results": results}, f, indent=1)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The listener under silent connections: probe latency, the service's memory, and how soon the
silent connections are closed.

Starts the stand-in server (scripts/fake_grafana.py) and the service with DASHSYNC_LISTEN=:PORT
(a port chosen by the kernel), both on loopback. Then, in turn:
  one-address  --conns silent connections from 127.0.0.2, held;
  reopened     the same, but each one the server closes is opened again at once (a connect flood
               from one address);
  addresses    --conns silent connections, each from an address of its own (127.1.x.y), held:
               the per-address limit does not apply, so every one of them costs the service;
  partial      the same, but each first sends --partial bytes of a request head that never ends
               (what a connection can make the service buffer), then goes silent.
In each, --probes sequential GET /healthz from 127.0.0.1 (a new connection each, 5 s allowed):
the largest and the median time from connect to the whole answer, and how many were not 200;
the service's VmRSS beside its idle VmRSS (measured after a few probes, before any flood); how
many silent connections the server had closed, and (addresses) the latest close after connect.

Run by hand, after building the service:
    python3 bench/listener_flood.py --dashsync build/dashsync
    python3 bench/listener_flood.py --conns 500 --probes 100
Figures go to standard output and, as JSON, to bench/out/listener_flood.json. Standard library
only; stops by pid every process it started.
"""
import argparse
import json
import os
import resource
import select
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
STARTED = []


def spawn(args, **kw):
    p = subprocess.Popen(args, **kw)
    STARTED.append(p)
    return p


def stop_all():
    for p in STARTED:
        if p.poll() is None:
            os.kill(p.pid, signal.SIGTERM)
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                os.kill(p.pid, signal.SIGKILL)
                p.wait()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def probe(port, timeout=5.0):
    """(status, seconds) of one GET /healthz over a new connection; status 0 on no answer."""
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(b"GET /healthz HTTP/1.1\r\nHost: probe\r\nConnection: close\r\n\r\n")
            data = b""
            while chunk := s.recv(4096):
                data += chunk
    except OSError:
        return 0, time.monotonic() - start
    took = time.monotonic() - start
    status = int(data[9:12]) if data.startswith(b"HTTP/1.1 ") else 0
    return status, took


def silent(port, source):
    s = socket.socket()
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    s.setblocking(False)
    return s


def closed_by_server(s):
    try:
        return s.recv(1) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


def readable(socks, timeout):
    """The sockets of `socks` with something to read (or an end), after at most `timeout` s."""
    poller = select.poll()
    by_fd = {s.fileno(): s for s in socks}
    for fd in by_fd:
        poller.register(fd, select.POLLIN)
    return [by_fd[fd] for fd, _ in poller.poll(timeout * 1000)]


def probes(port, n):
    results = [probe(port) for _ in range(n)]
    times = [t for _, t in results]
    return {
        "probes": n,
        "not_200": sum(1 for st, _ in results if st != 200),
        "max_ms": round(max(times) * 1000, 2),
        "median_ms": round(statistics.median(times) * 1000, 2),
    }


def scenario(name, port, pid, a, idle):
    many = name in ("addresses", "partial")
    sources = ["127.1.{}.{}".format(i // 250, i % 250 + 1) for i in range(a.conns)] if many else ["127.0.0.2"] * a.conns
    head = b"GET /healthz HTTP/1.1\r\nX-Padding: " + b"a" * max(0, a.partial - 33)
    opened_at = []
    conns = []
    for src in sources:
        conns.append(silent(port, src))
        if name == "partial":
            conns[-1].setblocking(True)
            conns[-1].sendall(head)
            conns[-1].setblocking(False)
        opened_at.append(time.monotonic())
    stop = threading.Event()
    reopened = [0]

    def reopen():
        while not stop.is_set():
            ready = readable(conns, 0.05)
            for s in ready:
                if closed_by_server(s):
                    i = conns.index(s)
                    s.close()
                    try:
                        conns[i] = silent(port, sources[i])
                        reopened[0] += 1
                    except OSError:
                        pass

    flooder = threading.Thread(target=reopen) if name == "reopened" else None
    if flooder:
        flooder.start()
    time.sleep(1)
    result = {"scenario": name, "connections": a.conns, "rss_idle_kib": idle}
    result["rss_kib"] = rss_kib(pid)
    result["rss_over_idle_kib"] = result["rss_kib"] - idle
    result.update(probes(port, a.probes))
    if flooder:
        stop.set()
        flooder.join()
        result["reopened"] = reopened[0]
    result["closed_by_server"] = sum(1 for s in conns if closed_by_server(s))
    if many:
        # Wait for the idle timeout to close every one; note the latest close after connect.
        latest = 0.0
        pending = dict(zip(conns, opened_at))
        deadline = time.monotonic() + 30
        while pending and time.monotonic() < deadline:
            ready = readable(list(pending), 0.2)
            now = time.monotonic()
            for s in ready:
                if closed_by_server(s):
                    latest = max(latest, now - pending.pop(s))
        result["open_after_30s"] = len(pending)
        result["latest_close_s"] = round(latest, 2)
    for s in conns:
        s.close()
    time.sleep(a.settle)
    return result


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--dashsync", default=os.path.join(ROOT, "build", "dashsync"))
    ap.add_argument("--conns", type=int, default=500)
    ap.add_argument("--probes", type=int, default=100)
    ap.add_argument("--settle", type=float, default=2.0, help="seconds between scenarios")
    ap.add_argument("--partial", type=int, default=15000, help="partial: bytes of the unfinished head")
    ap.add_argument("--scenarios", nargs="*", default=["one-address", "reopened", "addresses", "partial"])
    a = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, a.conns * 2 + 256)), hard))
    try:
        grafana = spawn([sys.executable, os.path.join(ROOT, "scripts", "fake_grafana.py")],
                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        grafana_port = int(grafana.stdout.readline())
        port = free_port()
        volume = tempfile.mkdtemp(prefix="dashsync-bench-")
        env = {k: v for k, v in os.environ.items() if not k.startswith("DASHSYNC_")}
        env["DASHSYNC_LISTEN"] = f":{port}"
        service = spawn([a.dashsync, "--watch-dir", volume, f"--grafana-url=http://127.0.0.1:{grafana_port}"],
                        env=env, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if probe(port, 1)[0] == 200:
                break
            time.sleep(0.05)
        else:
            raise SystemExit("the service's /healthz never answered 200")
        for _ in range(10):
            probe(port)
        time.sleep(0.5)
        idle = rss_kib(service.pid)
        results = {"command": " ".join(sys.argv), "nofile": resource.getrlimit(resource.RLIMIT_NOFILE),
                   "idle_probes": probes(port, a.probes), "scenarios": []}
        print(f"idle: RSS {idle} KiB, probes {results['idle_probes']}")
        for name in a.scenarios:
            r = scenario(name, port, service.pid, a, idle)
            results["scenarios"].append(r)
            print(json.dumps(r))
        os.makedirs(os.path.join(HERE, "out"), exist_ok=True)
        with open(os.path.join(HERE, "out", "listener_flood.json"), "w") as f:
            json.dump(results, f, indent=1)
    finally:
        stop_all()


if __name__ == "__main__":
    main()

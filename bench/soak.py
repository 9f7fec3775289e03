#!/usr/bin/env python3
"""Soak: many kubelet-style ConfigMap updates in bursts against the stateful stand-in server.

Checks that the service ran once per update ("ConfigMap modified" lines), that after the last
update the server holds exactly the files of the directory, and samples the service's RSS as it
goes. With --valgrind the service runs under memcheck and the leak and error summaries are shown.

  bench/soak.py [--updates 2000] [--burst 10] [--valgrind] [--binary build/dashsync]
"""
import argparse
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NAMES = [f"board-{i}" for i in range(8)]


def has_inotify_watch(pid):
    """The "Starting..." line comes just before the watch is added: wait for the watch itself."""
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") == "anon_inode:inotify":
                with open(f"/proc/{pid}/fdinfo/{fd}") as f:
                    if "inotify wd:" in f.read():
                        return True
        except OSError:
            pass
    return False


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Volume:
    """A directory updated the way the kubelet updates a mounted ConfigMap."""

    def __init__(self, path):
        self.path = path
        self.current = None
        self.serial = 0

    def update(self, files):
        self.serial += 1
        ts = time.strftime("..%Y_%m_%d_%H_%M_%S.", time.gmtime()) + str(self.serial)
        os.mkdir(os.path.join(self.path, ts))
        for name, content in files.items():
            with open(os.path.join(self.path, ts, name), "w") as f:
                f.write(content)
        # Links first (see scripts/kubelet-update), then the switch, then the old data goes.
        for name in files:
            link = os.path.join(self.path, name)
            if not os.path.islink(link):
                os.symlink(os.path.join("..data", name), link)
        for entry in os.listdir(self.path):
            link = os.path.join(self.path, entry)
            if not entry.startswith("..") and os.path.islink(link) and entry not in files:
                os.remove(link)
        tmp = os.path.join(self.path, "..data_tmp")
        os.symlink(ts, tmp)
        os.rename(tmp, os.path.join(self.path, "..data"))
        if self.current:
            shutil.rmtree(os.path.join(self.path, self.current))
        self.current = ts


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--updates", type=int, default=2000)
    parser.add_argument("--burst", type=int, default=10)
    parser.add_argument("--pause", type=float, default=0.05, help="seconds between bursts")
    parser.add_argument("--valgrind", action="store_true")
    parser.add_argument("--binary", default=os.path.join(ROOT, "build", "dashsync"))
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="dashsync-soak.")
    procs = []
    try:
        server = subprocess.Popen([sys.executable, os.path.join(ROOT, "scripts", "fake_grafana.py")],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        procs.append(server)
        url = "http://127.0.0.1:" + server.stdout.readline().strip()
        volume_dir = os.path.join(work, "configmap")
        os.mkdir(volume_dir)
        log_path = os.path.join(work, "log")
        cmd = [args.binary, "--watch-dir", volume_dir, "--grafana-url", url]
        if args.valgrind:
            cmd = ["valgrind", "--leak-check=full", "--show-leak-kinds=definite,indirect",
                   "--errors-for-leak-kinds=definite,indirect", "--error-exitcode=99"] + cmd
        log = open(log_path, "w")
        service = subprocess.Popen(cmd, stderr=log)
        procs.append(service)
        deadline = time.time() + 60
        while not has_inotify_watch(service.pid):
            if time.time() > deadline:
                sys.exit("service did not start")
            time.sleep(0.05)

        rng = random.Random(1)
        volume = Volume(volume_dir)
        files = {}
        samples = []
        start = time.time()
        for i in range(args.updates):
            chosen = rng.sample(NAMES, rng.randint(0, len(NAMES)))
            files = {f"{n}-dashboard.json": json.dumps({"dashboard": {"title": f"{n} v{i}"}, "overwrite": True})
                     for n in chosen}
            volume.update(files)
            if (i + 1) % args.burst == 0:
                time.sleep(args.pause)
            if (i + 1) % 200 == 0:
                samples.append((i + 1, rss_kib(service.pid)))

        # Done once every update has had its run and the server has the last run's imports.
        want = sorted(n[:-len("-dashboard.json")] + f"-v{args.updates - 1}" for n in files)
        deadline = time.time() + 600
        while True:
            text = open(log_path).read()
            runs = text.count("ConfigMap modified")
            state = json.load(urllib.request.urlopen(url + "/_state"))
            if runs == args.updates and sorted(state["dashboards"]) == want:
                break
            if time.time() > deadline:
                break
            time.sleep(0.2)
        elapsed = time.time() - start
        # Runs that overlap a later update may meet its links before its switch (dangling).
        errors = [l for l in text.splitlines() if " error: " in l]
        print(f"updates: {args.updates}, runs: {runs}, seconds: {elapsed:.1f}")
        print(f"server holds the files exactly: {sorted(state['dashboards']) == want}")
        print(f"error lines (updates landing mid-run): {len(errors)}")
        for line in errors[:3]:
            print("  " + line)
        print("RSS KiB after N updates: " + ", ".join(f"{n}: {kib}" for n, kib in samples))
        ok = runs == args.updates and sorted(state["dashboards"]) == want
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=60)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
    if args.valgrind:
        text = open(log_path).read()
        for line in text.splitlines():
            if any(k in line for k in ("ERROR SUMMARY", "definitely lost", "indirectly lost", "Invalid")):
                print(line)
    shutil.rmtree(work, ignore_errors=True)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()

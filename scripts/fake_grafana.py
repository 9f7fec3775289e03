#!/usr/bin/env python3
"""A small in-memory stand-in for the dashboard API, on loopback only.

GET /api/search lists the stored dashboards as {"id", "title", "uri": "db/<slug>"}; DELETE
/api/dashboards/db/<slug> removes one; POST /api/dashboards/import stores the posted
{"dashboard": {...}} under the slug of its title. GET /_state shows what the server holds and the
order of the imports (GET /_state.txt: the same as two lines of text), for tests and the demo.
Usage: fake_grafana.py [--seed TITLE]... Prints the port it listens on (to standard output and,
as "port N", to standard error), then serves until killed.
"""
import json
import re
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def slugify(title):
    return re.sub(r"[^a-z0-9]+", "-", title.lower()).strip("-")


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.dashboards = {}  # slug -> dashboard object
        self.next_id = 1
        self.imports = []     # titles in the order they were imported
        self.requests = []    # "METHOD path" in order of arrival


STATE = State()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    wbufsize = -1  # one write per answer: head and body in one segment, no delayed-ACK stalls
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

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length", "0")))

    def note(self):
        with STATE.lock:
            STATE.requests.append(f"{self.command} {self.path}")

    def do_GET(self):
        self.note()
        with STATE.lock:
            if self.path == "/api/search":
                hits = [{"id": d["id"], "title": d["title"], "uri": "db/" + slug}
                        for slug, d in sorted(STATE.dashboards.items())]
                return self.reply(200, hits)
            if self.path == "/_state.txt":
                text = "dashboards: " + ",".join(sorted(STATE.dashboards)) + "\n"
                text += "imports: " + ",".join(STATE.imports) + "\n"
                data = text.encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
                return
            if self.path == "/_state":
                return self.reply(200, {"dashboards": sorted(STATE.dashboards),
                                        "imports": STATE.imports,
                                        "requests": STATE.requests})
        self.reply(404, {"message": "not found"})

    def do_DELETE(self):
        self.note()
        prefix = "/api/dashboards/db/"
        with STATE.lock:
            slug = self.path[len(prefix):] if self.path.startswith(prefix) else None
            if slug in STATE.dashboards:
                title = STATE.dashboards.pop(slug)["title"]
                return self.reply(200, {"title": title, "message": "Dashboard deleted"})
        self.reply(404, {"message": "Dashboard not found"})

    def do_POST(self):
        self.note()
        body = self.read_body()
        if self.path != "/api/dashboards/import":
            return self.reply(404, {"message": "not found"})
        try:
            dashboard = json.loads(body)["dashboard"]
            title = dashboard["title"]
        except (ValueError, KeyError, TypeError):
            return self.reply(400, {"message": "bad dashboard import request"})
        with STATE.lock:
            slug = slugify(title)
            dashboard["id"] = STATE.next_id
            STATE.next_id += 1
            STATE.dashboards[slug] = dashboard
            STATE.imports.append(title)
        self.reply(200, {"slug": slug, "imported": True})


def main():
    args = sys.argv[1:]
    while args[:1] == ["--seed"] and len(args) > 1:
        title = args[1]
        STATE.dashboards[slugify(title)] = {"title": title, "id": STATE.next_id}
        STATE.next_id += 1
        args = args[2:]
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    port = server.server_address[1]
    print(port, flush=True)
    print(f"port {port}", file=sys.stderr, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

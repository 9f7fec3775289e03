#!/usr/bin/env python3
"""A small in-memory stand-in for the dashboard API, on loopback only.

By default it acts as an old server (before 8.0): GET /api/search lists the stored dashboards as
{"id", "title", "uri": "db/<slug>"}; DELETE /api/dashboards/db/<slug> removes one; POST
/api/dashboards/import stores the posted {"dashboard": {...}} under the slug of its title and
answers its "importedUri".

With --current it acts as a server of 8.0 or later: hits also carry "uid", "url" and "type"
("dash-db", or "dash-folder" for the folders seeded by --folder); the slug DELETE route is gone
(404) and DELETE /api/dashboards/uid/<uid> removes a dashboard; an import answers "uid",
"importedUri" and the rest of the server's import result. A dashboard keeps its uid when it is
imported again with that uid in its JSON, or without one under the same title.

Both page the search as servers since 6.2 do: "limit" (default 1000, at most 5000) hits from
"page" (counted from 1). --ignore-paging answers the first page whatever the query asks.
--token TOKEN makes every /api/ request without "Authorization: Bearer TOKEN" get a 401.

GET /_state shows what the server holds, the order of the imports and every request as "METHOD
target" (GET /_state.txt: the dashboards and imports as two lines of text, and a third line for
folders when there are any), for tests and the demo; /_state paths never need the token.

Usage: fake_grafana.py [--current] [--token TOKEN] [--ignore-paging] [--seed TITLE]...
                       [--seed-count N] [--folder TITLE]...
Prints the port it listens on (to standard output and, as "port N", to standard error), then
serves until killed.
"""
import argparse
import json
import re
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEFAULT_LIMIT = 1000
MAX_LIMIT = 5000


def slugify(title):
    return re.sub(r"[^a-z0-9]+", "-", title.lower()).strip("-")


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.dashboards = {}  # slug -> dashboard object, its "id" and "uid" set by the server
        self.folders = {}     # slug -> {"id", "uid", "title"}
        self.next_id = 1
        self.imports = []     # titles in the order they were imported
        self.requests = []    # "METHOD target" in order of arrival
        self.current = False
        self.token = None
        self.ignore_paging = False

    def new_id(self):
        self.next_id += 1
        return self.next_id - 1

    def store(self, dashboard):
        """Stores an imported or seeded dashboard; gives its slug. Called under the lock. An old
        server knows dashboards by slug alone: a new title is a new dashboard."""
        title = dashboard["title"]
        slug = slugify(title)
        uid = dashboard.get("uid") if isinstance(dashboard.get("uid"), str) else ""
        if uid and self.current:
            # The same uid under a new title: the dashboard moves to its new slug.
            for old_slug, old in list(self.dashboards.items()):
                if old["uid"] == uid and old_slug != slug:
                    del self.dashboards[old_slug]
        elif slug in self.dashboards:
            uid = self.dashboards[slug]["uid"]
        dashboard["id"] = self.new_id()
        dashboard["uid"] = uid or f"uid-{dashboard['id']}"
        self.dashboards[slug] = dashboard
        return slug

    def hits(self):
        hits = []
        entries = [(slug, d, False) for slug, d in self.dashboards.items()]
        entries += [(slug, f, True) for slug, f in self.folders.items()]
        for slug, d, folder in sorted(entries, key=lambda e: e[0]):
            hit = {"id": d["id"], "title": d["title"], "uri": "db/" + slug}
            if self.current:
                hit["uid"] = d["uid"]
                hit["url"] = ("/dashboards/f/" if folder else "/d/") + d["uid"] + "/" + slug
                hit["type"] = "dash-folder" if folder else "dash-db"
                hit["tags"] = []
            hits.append(hit)
        return hits


STATE = State()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    wbufsize = -1  # one write per answer: head and body in one segment, no delayed-ACK stalls
    disable_nagle_algorithm = True

    def log_message(self, fmt, *args):
        pass

    def reply(self, status, body, content_type="application/json"):
        data = body.encode() if isinstance(body, str) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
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

    def begin(self):
        """Notes the request; gives its path and query, or None once a 401 has been sent."""
        with STATE.lock:
            STATE.requests.append(f"{self.command} {self.path}")
        url = urllib.parse.urlsplit(self.path)
        if STATE.token is not None and url.path.startswith("/api/") and \
                self.headers.get("Authorization") != "Bearer " + STATE.token:
            self.reply(401, {"message": "Unauthorized", "statusCode": 401})
            return None
        return url.path, urllib.parse.parse_qs(url.query)

    def do_GET(self):
        request = self.begin()
        if request is None:
            return
        path, query = request
        with STATE.lock:
            if path == "/api/search":
                return self.reply(200, self.search_page(STATE.hits(), query))
            if path == "/_state.txt":
                text = "dashboards: " + ",".join(sorted(STATE.dashboards)) + "\n"
                text += "imports: " + ",".join(STATE.imports) + "\n"
                if STATE.folders:
                    text += "folders: " + ",".join(sorted(STATE.folders)) + "\n"
                return self.reply(200, text, "text/plain")
            if path == "/_state":
                return self.reply(200, {"dashboards": sorted(STATE.dashboards),
                                        "uids": {s: d["uid"] for s, d in STATE.dashboards.items()},
                                        "folders": sorted(STATE.folders),
                                        "imports": STATE.imports,
                                        "requests": STATE.requests})
        self.reply(404, {"message": "not found"})

    @staticmethod
    def search_page(hits, query):
        limit, page = DEFAULT_LIMIT, 1
        if not STATE.ignore_paging:
            try:
                limit = min(max(int(query.get("limit", [DEFAULT_LIMIT])[0]), 1), MAX_LIMIT)
                page = max(int(query.get("page", ["1"])[0]), 1)
            except ValueError:
                pass
        return hits[(page - 1) * limit:page * limit]

    def do_DELETE(self):
        request = self.begin()
        if request is None:
            return
        path, _ = request
        with STATE.lock:
            if STATE.current and path.startswith("/api/dashboards/uid/"):
                uid = urllib.parse.unquote(path[len("/api/dashboards/uid/"):])
                for slug, d in STATE.dashboards.items():
                    if d["uid"] == uid:
                        del STATE.dashboards[slug]
                        return self.reply(200, {"title": d["title"], "id": d["id"],
                                                "message": f"Dashboard {d['title']} deleted"})
                return self.reply(404, {"message": "Dashboard not found"})
            if not STATE.current and path.startswith("/api/dashboards/db/"):
                slug = path[len("/api/dashboards/db/"):]
                if slug in STATE.dashboards:
                    title = STATE.dashboards.pop(slug)["title"]
                    return self.reply(200, {"title": title, "message": "Dashboard deleted"})
                return self.reply(404, {"message": "Dashboard not found"})
        self.reply(404, {"message": "Not found"})

    def do_POST(self):
        body = self.read_body()
        request = self.begin()
        if request is None:
            return
        if request[0] != "/api/dashboards/import":
            return self.reply(404, {"message": "not found"})
        try:
            dashboard = json.loads(body)["dashboard"]
            title = dashboard["title"]
            if not isinstance(dashboard, dict) or not isinstance(title, str):
                raise TypeError
        except (ValueError, KeyError, TypeError):
            return self.reply(400, {"message": "bad dashboard import request"})
        with STATE.lock:
            slug = STATE.store(dashboard)
            STATE.imports.append(title)
        if not STATE.current:
            # Old servers name the imported dashboard by its uri alone.
            return self.reply(200, {"pluginId": "", "title": title, "imported": True,
                                    "importedUri": "db/" + slug, "slug": slug, "revision": 1,
                                    "importedRevision": 1, "removed": False})
        uid = dashboard["uid"]
        self.reply(200, {"pluginId": "", "title": title, "imported": True, "importedUri": "db/" + slug,
                         "importedUrl": f"/d/{uid}/{slug}", "slug": slug, "uid": uid,
                         "dashboardId": dashboard["id"], "folderId": 0, "folderUid": "",
                         "importedRevision": 1, "revision": 1, "description": "", "path": "",
                         "removed": False})


def main():
    parser = argparse.ArgumentParser(description="A stand-in for the dashboard API.")
    parser.add_argument("--current", action="store_true", help="act as a server of 8.0 or later")
    parser.add_argument("--token", help="require this bearer token on /api/ requests")
    parser.add_argument("--ignore-paging", action="store_true", help="answer the first search page always")
    parser.add_argument("--seed", action="append", default=[], metavar="TITLE", help="a dashboard held at start")
    parser.add_argument("--seed-count", type=int, default=0, metavar="N",
                        help='N more dashboards held at start, "Seeded 1" to "Seeded N"')
    parser.add_argument("--folder", action="append", default=[], metavar="TITLE",
                        help="a folder held at start (with --current)")
    parser.add_argument("--tls-cert", metavar="FILE", help="serve https with this PEM certificate (chain)")
    parser.add_argument("--tls-key", metavar="FILE", help="the PEM private key of --tls-cert")
    args = parser.parse_args()
    if bool(args.tls_cert) != bool(args.tls_key):
        parser.error("--tls-cert and --tls-key go together")
    if args.folder and not args.current:
        parser.error("--folder needs --current")
    STATE.current, STATE.token, STATE.ignore_paging = args.current, args.token, args.ignore_paging
    for title in args.seed + [f"Seeded {i}" for i in range(1, args.seed_count + 1)]:
        STATE.store({"title": title})
    for title in args.folder:
        folder_id = STATE.new_id()
        STATE.folders[slugify(title)] = {"title": title, "id": folder_id, "uid": f"folder-{folder_id}"}
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    if args.tls_cert:
        import ssl
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    port = server.server_address[1]
    print(port, flush=True)
    print(f"port {port}", file=sys.stderr, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""A small in-memory stand-in for the dashboard API, on loopback only.

By default it acts as an old server (before 8.0): GET /api/search lists the stored dashboards as
{"id", "title", "uri": "db/<slug>"}; DELETE /api/dashboards/db/<slug> removes one; POST
/api/dashboards/import stores the posted {"dashboard": {...}} under the slug of its title and
answers its "importedUri".

With --current it acts as a server of 9.3 to 11: hits also carry "uid", "url", "type" ("dash-db"
or "dash-folder"), "tags", "isStarred", "slug" ("") and, for what lies in a folder, "folderId",
"folderUid", "folderTitle" and "folderUrl" of its immediate parent (none of them in General);
folders at every depth are hits; "type" filters the hits. The slug DELETE route is gone (404) and
DELETE /api/dashboards/uid/<uid> removes a dashboard; an import answers "uid", "importedUri" and
the rest of the server's import result. A dashboard keeps its uid (and id) when it is imported
again with that uid in its JSON, or without one under the same title.

Imports, in this order: an empty body, or an object without "dashboard": 422 "Dashboard must be
set" (old: 500); not JSON, not an object, or "dashboard" not an object: 400 "bad request data"
(old: "bad dashboard import request"); an "__inputs" name missing from "inputs": 400 "dashboard
import failed: missing dashboard input variable NAME" (inputs replace "${NAME}" in every string;
the stored model loses "__inputs", "__requires", "__elements"); no title: 400 "Dashboard title
cannot be empty" (old: "bad dashboard import request"); "id" of no dashboard: 404 not-found; "id"
of another uid's dashboard: 400 "A dashboard with the same uid already exists"; a stored uid,
"overwrite" not true and another "version": 412 version-mismatch; "folderUid" (current only,
wins) or "folderId" of no folder: 400 "folder not found" (old: placed in General); over a
provisioned dashboard: 400 "Cannot save provisioned dashboard". Every store (import or seed) sets
the version to the previous one + 1 (1 when new), in the stored model too.

Also with --current: GET /api/dashboards/uid/<uid> answers {"dashboard", "meta"} (404 "Dashboard
not found"), the model written as servers before 12 write it: keys sorted, no white space, "<", ">"
and "&" as \\u003c, \\u003e and \\u0026, numbers as Python re-formats them (1.10 as 1.1, 1e3 as
1000.0); GET /api/folders (parentUid, limit, page) lists a level's folders; POST /api/folders
({"title", "parentUid", "uid"}) creates one (409 for a title taken at that level or a taken uid,
404 "folder not found" for an unknown parent). --no-nested-folders: parentUid is ignored there.
GET /api/datasources lists the --datasource entries (both modes); --datasources-status N answers
it with that status instead. A --seed-provisioned dashboard cannot be deleted (400).

Both page the search as servers since 6.2 do: "limit" (default 1000, at most 5000) hits from
"page" (counted from 1). --ignore-paging answers the first page whatever the query asks.
--token TOKEN makes every /api/ request without "Authorization: Bearer TOKEN" get a 401.
--import-delay-ms and --get-delay-ms (GET /api/dashboards/uid/...) slow those answers.

With --list-api (and --current) it also serves the dashboards as resources, as servers from 12.0
do: GET /apis/dashboard.grafana.app/ names the versions v0alpha1, v1beta1, v2alpha1 and v2beta1
(preferred v1beta1; without --list-api: 404), and GET /apis/dashboard.grafana.app/VERSION/namespaces/
NS/dashboards lists them by uid: "limit" items (50 when absent) or fewer once a page passes
--list-page-bytes (default 2 MiB), with metadata.continue, a base64 token (escaped "+", "/" and "="
matter: a "+" left as it is reads as a blank) while more follow. NS is "default" for org 1 and
"org-N" for the X-Grafana-Org-Id N, or "stacks-N" for every org with --stack N; another is 403.
An item: metadata.name the uid, metadata.generation the version, the folder in the annotation
grafana.app/folder (absent in General), the spec the stored model less "id", "uid" and "version";
at another version than v0alpha1 the spec is migrated (schemaVersion 41) with status.conversion.
A dashboard marked stored at another version (POST /_edit {"storedVersion"}) is listed at v0alpha1
converted likewise. The Accept field "...;as=PartialObjectMetadataList;..." gets the items'
metadata alone, unless --list-full-only (the full list) or --list-metadata-406 (406). GET
/api/frontend/settings names the namespace (with --list-api). "readsInFlightMax" in /_state is the
most GET /api/dashboards/uid/ answered at once.

Controls, for tests and the demo (paths under /_ never need the token and never fail):
GET /_state shows what the server holds: "dashboards" (slugs), "uids", "folders" (slugs),
"imports" (titles in order), "requests" ("METHOD target" in order), "versions" {slug: version},
"placement" {slug: folderUid or ""}, "importBodies" (every import body as received, as latin-1
text), "orgIds" (each request's X-Grafana-Org-Id or null, in "requests" order), "writes" (each
request to /api/ but a GET: {"method", "target", "org": its X-Grafana-Org-Id, "began" and
"answered": Unix times, answered null until the answer went}) and "folderTree"
[{"uid", "title", "parentUid"}]. GET /_state.txt: the dashboards and imports as two lines of
text, and a third line for folders when there are any. POST /_lose drops every dashboard (not the
folders). POST /_fail {"method", "path", "status", "count", "body"} answers the next "count"
(default 1) requests of that method whose target starts with "path" with that status and body
(status 0: the connection is closed unanswered); "skip" N lets the first N such requests through. POST /_edit {"uid", "set", "folderUid"} saves that
dashboard as a hand edit does: the top-level members of "set" (an object) replace the model's, a
"folderUid" ("" for General) moves it, and the version grows by one.

Usage: fake_grafana.py [--current] [--token TOKEN] [--ignore-paging] [--seed TITLE]...
                       [--seed-count N] [--seed-provisioned TITLE]... [--folder PATH]...
                       [--seed-in PATH=TITLE]... [--no-nested-folders]
                       [--datasource NAME:TYPE:UID[:default]]... [--datasources-status N]
                       [--import-delay-ms N] [--get-delay-ms N] [--list-api [--stack N]
                       [--list-page-bytes N] [--list-full-only] [--list-metadata-406]]
                       [--tls-cert FILE --tls-key FILE]
With --tls-cert and --tls-key it serves https. A folder PATH is titles joined by "/" (missing levels are created). Prints the port it listens on
(to standard output and, as "port N", to standard error), then serves until killed.
"""
import argparse
import base64
import http
import json
import re
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEFAULT_LIMIT = 1000
MAX_LIMIT = 5000


def slugify(title):
    return re.sub(r"[^a-z0-9]+", "-", title.lower()).strip("-")


def substitute(value, inputs):
    """The value with every "${NAME}" of a known input replaced by the input's value: a match runs
    from "${" to the first "}" after at least one character, within a line."""
    if isinstance(value, str):
        return re.sub(r"\$\{(.+?)\}", lambda m: inputs.get(m[1], m[0]), value)
    if isinstance(value, list):
        return [substitute(v, inputs) for v in value]
    if isinstance(value, dict):
        return {k: substitute(v, inputs) for k, v in value.items()}
    return value


def folder_url(folder):
    return f"/dashboards/f/{folder['uid']}/{slugify(folder['title'])}"


class Refused(Exception):
    """An answer other than success: its status and body."""

    def __init__(self, status, body):
        super().__init__(status)
        self.status, self.body = status, body


class State:
    def __init__(self):
        self.lock = threading.RLock()  # reentrant: answers are also written under it
        # slug -> {"slug", "title", "id", "uid", "version", "folderUid", "provisioned", "updated", "model"}
        self.dashboards = {}
        self.folders = {}     # uid -> {"id", "uid", "title", "parentUid"}, in order of creation
        self.datasources = []
        self.faults = []      # {"method", "path", "status", "count", "body"?}
        self.next_id = 1
        self.imports = []     # titles in the order they were imported
        self.import_bodies = []
        self.requests = []    # "METHOD target" in order of arrival
        self.org_ids = []     # X-Grafana-Org-Id of each request, or None
        self.writes = []      # {"method", "target", "org", "began", "answered"} of each write
        self.current = False
        self.nested = True
        self.token = None
        self.ignore_paging = False
        self.datasources_status = None
        self.import_delay = 0.0
        self.get_delay = 0.0
        self.list_api = False
        self.stack = None
        self.list_page_bytes = 2 * 1024 * 1024
        self.list_full_only = False
        self.list_metadata_406 = False
        self.reads_in_flight = 0
        self.reads_in_flight_max = 0

    def new_id(self):
        self.next_id += 1
        return self.next_id - 1

    def by_uid(self, uid):
        return next((d for d in self.dashboards.values() if uid and d["uid"] == uid), None)

    def store(self, model, folder_uid="", provisioned=False):
        """Stores an imported or seeded dashboard; gives its record. Called under the lock. An old
        server knows dashboards by slug alone: a new title is a new dashboard."""
        title = model["title"]
        slug = slugify(title)
        uid = model.get("uid") if isinstance(model.get("uid"), str) else ""
        previous = self.by_uid(uid) if uid and self.current else None
        if previous and previous["slug"] != slug:
            # The same uid under a new title: the dashboard moves to its new slug.
            del self.dashboards[previous["slug"]]
        at_slug = self.dashboards.get(slug)
        if at_slug and not (uid and self.current):
            uid = at_slug["uid"]
        previous = previous or at_slug
        dashboard_id = previous["id"] if previous else self.new_id()
        model["id"] = dashboard_id
        model["uid"] = uid or f"uid-{dashboard_id}"
        model["version"] = previous["version"] + 1 if previous else 1
        record = {"slug": slug, "title": title, "id": dashboard_id, "uid": model["uid"],
                  "version": model["version"], "folderUid": folder_uid, "provisioned": provisioned,
                  "updated": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()), "model": model}
        record["created"] = previous["created"] if previous else record["updated"]
        self.dashboards[slug] = record
        return record

    def add_folder(self, title, parent_uid="", uid=None):
        folder_id = self.new_id()
        folder = {"id": folder_id, "uid": uid or f"folder-{folder_id}", "title": title, "parentUid": parent_uid}
        self.folders[folder["uid"]] = folder
        return folder

    def children(self, parent_uid):
        return [f for f in self.folders.values() if f["parentUid"] == parent_uid]

    def folder_path(self, path):
        """The uid of the folder at a "/"-separated path of titles, creating missing levels."""
        parent = ""
        for title in path.split("/"):
            found = next((f for f in self.children(parent) if f["title"] == title), None)
            parent = (found or self.add_folder(title, parent))["uid"]
        return parent

    def hits(self):
        hits = []
        entries = [(d["slug"], d, False) for d in self.dashboards.values()]
        entries += [(slugify(f["title"]), f, True) for f in self.folders.values()]
        for slug, d, folder in sorted(entries, key=lambda e: e[0]):
            hit = {"id": d["id"], "title": d["title"], "uri": "db/" + slug}
            if self.current:
                hit["uid"] = d["uid"]
                hit["url"] = ("/dashboards/f/" if folder else "/d/") + d["uid"] + "/" + slug
                hit["slug"] = ""
                hit["type"] = "dash-folder" if folder else "dash-db"
                hit["tags"] = []
                hit["isStarred"] = False
                parent = self.folders.get(d["parentUid"] if folder else d["folderUid"])
                if parent:
                    hit.update(folderId=parent["id"], folderUid=parent["uid"], folderTitle=parent["title"],
                               folderUrl=folder_url(parent))
            hits.append(hit)
        return hits

    def take_fault(self, method, target):
        """The fault planned for this request, if any; counts it down."""
        for fault in self.faults:
            if fault["count"] > 0 and fault["method"] == method and target.startswith(fault["path"]):
                if fault.get("skip", 0) > 0:
                    fault["skip"] -= 1
                    return None
                fault["count"] -= 1
                return fault
        return None


STATE = State()


def page_of(items, query, ignore_paging=False):
    limit, page = DEFAULT_LIMIT, 1
    if not ignore_paging:
        try:
            limit = min(max(int(query.get("limit", [DEFAULT_LIMIT])[0]), 1), MAX_LIMIT)
            page = max(int(query.get("page", ["1"])[0]), 1)
        except ValueError:
            pass
    return items[(page - 1) * limit:page * limit]


def json_object(body, message="bad request data"):
    """The body as a JSON object, or a 400 with that message. Bytes that are not UTF-8 read as
    U+FFFD, as the server's JSON decoder reads them."""
    try:
        value = json.loads(body.decode("utf-8", "replace"))
    except ValueError:
        value = None
    if not isinstance(value, dict):
        raise Refused(400, {"message": message})
    return value


def import_dashboard(body):
    """Checks and stores one import request; gives the answer. Called under the lock."""
    current = STATE.current
    bad = "bad request data" if current else "bad dashboard import request"
    request = json_object(body, bad) if body.strip() else {}
    model = request.get("dashboard")
    if model is None:
        raise Refused(422 if current else 500, {"message": "Dashboard must be set"})
    if not isinstance(model, dict):
        raise Refused(400, {"message": bad})

    given = {i.get("name"): i.get("value", "") for i in request.get("inputs") or [] if isinstance(i, dict)}
    values = {}
    declared = model.get("__inputs") if isinstance(model.get("__inputs"), list) else []
    for name in (i.get("name") for i in declared if isinstance(i, dict)):
        if name not in given:
            raise Refused(400, {"message": f"dashboard import failed: missing dashboard input variable {name}"})
        values[name] = given[name] if isinstance(given[name], str) else json.dumps(given[name])
    for key in ("__inputs", "__requires", "__elements"):
        model.pop(key, None)
    model = substitute(model, values)

    title = model.get("title")
    if not isinstance(title, str) or not title.strip():
        raise Refused(400, {"message": "Dashboard title cannot be empty" if current else bad})
    uid = model.get("uid") if isinstance(model.get("uid"), str) else ""
    model_id = model.get("id")
    if isinstance(model_id, (int, float)) and not isinstance(model_id, bool) and model_id != 0:
        by_id = next((d for d in STATE.dashboards.values() if d["id"] == model_id), None)
        if by_id is None:
            raise Refused(404, {"status": "not-found", "message": "Dashboard not found"})
        if uid and by_id["uid"] != uid:
            raise Refused(400, {"message": "A dashboard with the same uid already exists"})
        uid = model["uid"] = by_id["uid"]
    existing = STATE.by_uid(uid)
    version = model.get("version", 0)
    if existing and request.get("overwrite") is not True and version != existing["version"]:
        raise Refused(412, {"status": "version-mismatch", "message": "The dashboard has been changed by someone else"})

    folder_uid, folder_id = request.get("folderUid"), request.get("folderId")
    if current and isinstance(folder_uid, str) and folder_uid:
        if folder_uid not in STATE.folders:
            raise Refused(400, {"message": "folder not found"})
    elif isinstance(folder_id, int) and folder_id:
        folder = next((f for f in STATE.folders.values() if f["id"] == folder_id), None)
        if folder is None and current:
            raise Refused(400, {"message": "folder not found"})
        folder_uid = folder["uid"] if folder else ""
    else:
        folder_uid = ""
    at_slug = STATE.dashboards.get(slugify(title))
    if (existing and existing["provisioned"]) or (at_slug and at_slug["provisioned"]):
        raise Refused(400, {"message": "Cannot save provisioned dashboard"})

    record = STATE.store(model, folder_uid)
    STATE.imports.append(title)
    slug = record["slug"]
    if not current:
        # Old servers name the imported dashboard by its uri alone.
        return {"pluginId": "", "title": title, "imported": True, "importedUri": "db/" + slug, "slug": slug,
                "revision": 1, "importedRevision": 1, "removed": False}
    folder = STATE.folders.get(folder_uid)
    return {"pluginId": "", "title": title, "imported": True, "importedUri": "db/" + slug,
            "importedUrl": f"/d/{record['uid']}/{slug}", "slug": slug, "uid": record["uid"],
            "dashboardId": record["id"], "folderId": folder["id"] if folder else 0, "folderUid": folder_uid,
            "importedRevision": 1, "revision": 1, "description": "", "path": "", "removed": False}


def stored_text(model):
    """The model as servers before 12 write it: keys sorted, compact, HTML characters escaped.
    A lone surrogate (from an escape) becomes U+FFFD, as the server's decoder makes it."""
    text = json.dumps(model, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    text = re.sub("[\ud800-\udfff]", "\ufffd", text)
    for char, escape in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"), ("\u2028", "\\u2028"),
                         ("\u2029", "\\u2029")):
        text = text.replace(char, escape)
    return text


def dashboard_answer(record):
    folder = STATE.folders.get(record["folderUid"])
    url = f"/d/{record['uid']}/{record['slug']}"
    meta = {"type": "db", "canSave": True, "canEdit": True, "canAdmin": True, "canStar": True,
            "canDelete": True, "slug": record["slug"], "url": url, "expires": "0001-01-01T00:00:00Z",
            "created": record["created"], "updated": record["updated"], "updatedBy": "admin",
            "createdBy": "admin", "version": record["version"], "hasAcl": False, "isFolder": False,
            "folderId": folder["id"] if folder else 0, "folderUid": record["folderUid"],
            "folderTitle": folder["title"] if folder else "General",
            "folderUrl": folder_url(folder) if folder else "", "provisioned": record["provisioned"],
            "provisionedExternalId": record["slug"] + ".json" if record["provisioned"] else ""}
    return '{"dashboard":' + stored_text(record["model"]) + ',"meta":' + json.dumps(meta) + "}"


def list_folders(query):
    parent = query.get("parentUid", [""])[0] if STATE.nested else ""
    if parent and parent not in STATE.folders:
        raise Refused(404, {"message": "folder not found"})
    listed = []
    for f in sorted(STATE.children(parent), key=lambda f: (f["title"].lower(), f["uid"])):
        item = {"id": f["id"], "uid": f["uid"], "title": f["title"]}
        if f["parentUid"]:
            item["parentUid"] = f["parentUid"]
        listed.append(item)
    return page_of(listed, query)


def create_folder(body):
    request = json_object(body)
    title = request.get("title")
    if not isinstance(title, str) or not title.strip():
        raise Refused(400, {"message": "folder title cannot be empty"})
    parent = request.get("parentUid") if STATE.nested and isinstance(request.get("parentUid"), str) else ""
    if parent and parent not in STATE.folders:
        raise Refused(404, {"message": "folder not found"})
    if any(f["title"] == title for f in STATE.children(parent)):
        raise Refused(409, {"message": "a folder with the same name already exists"})
    uid = request.get("uid") if isinstance(request.get("uid"), str) and request.get("uid") else None
    if uid and (uid in STATE.folders or STATE.by_uid(uid)):
        raise Refused(409, {"message": "a folder/dashboard with the same uid already exists"})
    folder = STATE.add_folder(title, parent, uid)
    answer = {"id": folder["id"], "uid": folder["uid"], "title": title, "url": folder_url(folder),
              "hasAcl": False, "canSave": True, "canEdit": True, "canAdmin": True, "canDelete": True,
              "version": 1}
    if parent:
        answer["parentUid"] = parent
    return answer


def control(path, body):
    """A POST under /_; gives the answer. Called under the lock."""
    if path == "/_lose":
        STATE.dashboards.clear()
        return {"message": "every dashboard lost"}
    request = json_object(body)
    if path == "/_fail":
        fault = {"method": request.get("method"), "path": request.get("path"), "status": request.get("status"),
                 "count": request.get("count", 1)}
        if not isinstance(fault["method"], str) or not isinstance(fault["path"], str) or \
                not isinstance(fault["status"], int) or not isinstance(fault["count"], int):
            raise Refused(400, {"message": "want method, path, status and count"})
        fault["method"] = fault["method"].upper()
        if "body" in request:
            fault["body"] = request["body"]
        if isinstance(request.get("skip"), int):
            fault["skip"] = request["skip"]
        STATE.faults.append(fault)
        return {"message": "fault planned"}
    if path == "/_edit":
        record = STATE.by_uid(request.get("uid") if isinstance(request.get("uid"), str) else "")
        if record is None:
            raise Refused(404, {"message": "Dashboard not found"})
        changes = request.get("set", {})
        folder_uid = request.get("folderUid", record["folderUid"])
        if not isinstance(changes, dict) or not isinstance(folder_uid, str) or \
                (folder_uid and folder_uid not in STATE.folders):
            raise Refused(400, {"message": "want an object \"set\" and the uid of a folder"})
        record["model"].update(changes)
        record["folderUid"] = folder_uid
        if isinstance(request.get("storedVersion"), str):
            record["storedVersion"] = request["storedVersion"]
        record["version"] = record["model"]["version"] = record["version"] + 1
        return {"version": record["version"]}
    raise Refused(404, {"message": "not found"})


GROUP_VERSIONS = ["v0alpha1", "v1beta1", "v2alpha1", "v2beta1"]


def namespace_of(org_id):
    if STATE.stack is not None:
        return f"stacks-{STATE.stack}"
    return "default" if org_id in (None, "", "1") else f"org-{org_id}"


def group_answer():
    versions = [{"groupVersion": "dashboard.grafana.app/" + v, "version": v} for v in GROUP_VERSIONS]
    return {"kind": "APIGroup", "apiVersion": "v1", "name": "dashboard.grafana.app", "versions": versions,
            "preferredVersion": {"groupVersion": "dashboard.grafana.app/v1beta1", "version": "v1beta1"}}


def k8s_status(code, reason, message):
    return {"kind": "Status", "apiVersion": "v1", "metadata": {}, "status": "Failure", "message": message,
            "reason": reason, "code": code}


def continue_token(offset):
    # Bytes that base64 turns into "+" and "/", and padding: as the server's tokens hold them.
    text = json.dumps({"o": offset}).encode()
    text += b" " * (-len(text) % 3)
    return base64.b64encode(text + b"\xfb\xef\xbe\xff\xff").decode()


def listed_item(record, version, metadata_only):
    meta = {"name": record["uid"], "namespace": "default", "uid": f"k8s-{record['id']}",
            "resourceVersion": str(1000 + record["id"] * 100 + record["version"]),
            "generation": record["version"], "creationTimestamp": record["created"],
            "labels": {"grafana.app/deprecatedInternalID": str(record["id"])}}
    if record["folderUid"]:
        meta["annotations"] = {"grafana.app/folder": record["folderUid"]}
    if metadata_only:
        return json.dumps({"kind": "PartialObjectMetadata", "apiVersion": "meta.k8s.io/v1", "metadata": meta})
    spec = {k: v for k, v in record["model"].items() if k not in ("id", "uid", "version")}
    stored = record.get("storedVersion", "v0alpha1")
    status = None
    if version != stored:
        spec = dict(spec, schemaVersion=41)
        status = {"conversion": {"failed": False, "storedVersion": stored}}
    text = '{"kind":"Dashboard","apiVersion":"dashboard.grafana.app/' + version + '","metadata":' + json.dumps(meta)
    text += ',"spec":' + stored_text(spec)
    if status:
        text += ',"status":' + json.dumps(status)
    return text + "}"


def list_page(version, namespace, query, headers):
    """A list page's status and body text. Called under the lock."""
    if version not in GROUP_VERSIONS:
        return 404, json.dumps(k8s_status(404, "NotFound", "the server could not find the requested resource"))
    if namespace != namespace_of(headers.get("X-Grafana-Org-Id")):
        return 403, json.dumps(k8s_status(403, "Forbidden", f"namespace {namespace} is not yours"))
    metadata_only = "as=PartialObjectMetadataList" in headers.get("Accept", "")
    if metadata_only and STATE.list_metadata_406:
        return 406, json.dumps(k8s_status(406, "NotAcceptable", "only the following media types are accepted"))
    metadata_only = metadata_only and not STATE.list_full_only
    try:
        limit = max(int(query.get("limit", ["50"])[0]), 1)
        start = 0
        if query.get("continue"):
            start = json.loads(base64.b64decode(query["continue"][0], validate=True)[:-5])["o"]
    except (ValueError, KeyError, TypeError):
        return 400, json.dumps(k8s_status(400, "BadRequest", "continue key is not valid"))
    records = sorted(STATE.dashboards.values(), key=lambda d: d["uid"])
    items, size, end = [], 0, start
    for record in records[start:start + limit]:
        if items and size >= STATE.list_page_bytes:
            break
        text = listed_item(record, version, metadata_only)
        items.append(text)
        size += len(text)
        end += 1
    meta = {"resourceVersion": "1000"}
    if end < len(records):
        meta["continue"] = continue_token(end)
    kind = "PartialObjectMetadataList" if metadata_only else "DashboardList"
    api = "meta.k8s.io/v1" if metadata_only else "dashboard.grafana.app/" + version
    return 200, ('{"kind":"' + kind + '","apiVersion":"' + api + '","metadata":' + json.dumps(meta) +
                 ',"items":[' + ",".join(items) + "]}")


def phrase(status):
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return "Unknown status"


def datasources_message(status):
    if status == 403:
        return "You'll need additional permissions to perform this action. Permissions needed: datasources:read"
    if status == 500:
        return "Failed to query datasources"
    return phrase(status)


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
        write = getattr(self, "write", None)
        if write is not None:
            self.write = None
            with STATE.lock:
                write["answered"] = time.time()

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

    def begin(self, body=None):
        """Notes the request; gives its path and query, or None once it has been answered (a
        planned fault, a 401)."""
        url = urllib.parse.urlsplit(self.path)
        with STATE.lock:
            STATE.requests.append(f"{self.command} {self.path}")
            STATE.org_ids.append(self.headers.get("X-Grafana-Org-Id"))
            self.write = None
            if self.command != "GET" and url.path.startswith("/api/"):
                self.write = {"method": self.command, "target": self.path, "org": self.headers.get("X-Grafana-Org-Id"),
                              "began": time.time(), "answered": None}
                STATE.writes.append(self.write)
            if self.command == "POST" and url.path == "/api/dashboards/import":
                STATE.import_bodies.append(body.decode("latin-1"))
            fault = None if url.path.startswith("/_") else STATE.take_fault(self.command, self.path)
        if fault is not None:
            if fault["status"] == 0:
                self.close_connection = True
            else:
                self.reply(fault["status"], fault.get("body", {"message": phrase(fault["status"])}))
            return None
        if STATE.token is not None and url.path.startswith("/api/") and \
                self.headers.get("Authorization") != "Bearer " + STATE.token:
            self.reply(401, {"message": "Unauthorized", "statusCode": 401})
            return None
        return url.path, urllib.parse.parse_qs(url.query)

    def answer(self, work, *args):
        """Answers with what `work` gives under the lock: 200 and its value, or its refusal."""
        try:
            with STATE.lock:
                result = work(*args)
            self.reply(200, result)
        except Refused as refused:
            self.reply(refused.status, refused.body)

    def do_GET(self):
        request = self.begin()
        if request is None:
            return
        path, query = request
        if STATE.current and path.startswith("/api/dashboards/uid/"):
            with STATE.lock:
                STATE.reads_in_flight += 1
                STATE.reads_in_flight_max = max(STATE.reads_in_flight_max, STATE.reads_in_flight)
            try:
                time.sleep(STATE.get_delay)
                uid = urllib.parse.unquote(path[len("/api/dashboards/uid/"):])
                with STATE.lock:
                    record = STATE.by_uid(uid)
                    answer = None if record is None else dashboard_answer(record)
            finally:
                with STATE.lock:
                    STATE.reads_in_flight -= 1
            if answer is None:
                return self.reply(404, {"message": "Dashboard not found"})
            return self.reply(200, answer)
        if path == "/apis/dashboard.grafana.app/" and STATE.list_api:
            return self.reply(200, group_answer())
        if path == "/api/frontend/settings":
            settings = {"appUrl": "http://localhost:3000/", "appSubUrl": ""}
            if STATE.list_api:
                settings["namespace"] = namespace_of(self.headers.get("X-Grafana-Org-Id"))
            return self.reply(200, settings)
        listing = re.fullmatch(r"/apis/dashboard\.grafana\.app/([^/]+)/namespaces/([^/]+)/dashboards", path)
        if listing and STATE.list_api:
            with STATE.lock:
                status, text = list_page(listing.group(1), listing.group(2), query, self.headers)
            return self.reply(status, text)
        if path == "/api/datasources":
            if STATE.datasources_status is not None:
                return self.reply(STATE.datasources_status,
                                  {"message": datasources_message(STATE.datasources_status)})
            return self.reply(200, STATE.datasources)
        if STATE.current and path == "/api/folders":
            return self.answer(list_folders, query)
        with STATE.lock:
            if path == "/api/search":
                hits = STATE.hits()
                if STATE.current and query.get("type"):
                    hits = [h for h in hits if h["type"] == query["type"][0]]
                return self.reply(200, page_of(hits, query, STATE.ignore_paging))
            if path == "/_state.txt":
                text = "dashboards: " + ",".join(sorted(STATE.dashboards)) + "\n"
                text += "imports: " + ",".join(STATE.imports) + "\n"
                if STATE.folders:
                    text += "folders: " + ",".join(sorted(slugify(f["title"]) for f in STATE.folders.values())) + "\n"
                return self.reply(200, text, "text/plain")
            if path == "/_state":
                dashboards = STATE.dashboards
                return self.reply(200, {"dashboards": sorted(dashboards),
                                        "uids": {s: d["uid"] for s, d in dashboards.items()},
                                        "folders": sorted(slugify(f["title"]) for f in STATE.folders.values()),
                                        "imports": STATE.imports,
                                        "requests": STATE.requests,
                                        "versions": {s: d["version"] for s, d in dashboards.items()},
                                        "placement": {s: d["folderUid"] for s, d in dashboards.items()},
                                        "importBodies": STATE.import_bodies,
                                        "orgIds": STATE.org_ids,
                                        "writes": STATE.writes,
                                        "readsInFlightMax": STATE.reads_in_flight_max,
                                        "folderTree": [{"uid": f["uid"], "title": f["title"],
                                                        "parentUid": f["parentUid"]}
                                                       for f in STATE.folders.values()]})
        self.reply(404, {"message": "not found"})

    def do_DELETE(self):
        request = self.begin()
        if request is None:
            return
        path, _ = request
        with STATE.lock:
            if STATE.current and path.startswith("/api/dashboards/uid/"):
                d = STATE.by_uid(urllib.parse.unquote(path[len("/api/dashboards/uid/"):]))
                if d is None:
                    return self.reply(404, {"message": "Dashboard not found"})
                if d["provisioned"]:
                    return self.reply(400, {"message": "provisioned dashboard cannot be deleted"})
                del STATE.dashboards[d["slug"]]
                return self.reply(200, {"title": d["title"], "id": d["id"],
                                        "message": f"Dashboard {d['title']} deleted"})
            if not STATE.current and path.startswith("/api/dashboards/db/"):
                d = STATE.dashboards.get(path[len("/api/dashboards/db/"):])
                if d is None:
                    return self.reply(404, {"message": "Dashboard not found"})
                if d["provisioned"]:
                    return self.reply(400, {"message": "provisioned dashboard cannot be deleted"})
                del STATE.dashboards[d["slug"]]
                return self.reply(200, {"title": d["title"], "message": "Dashboard deleted"})
        self.reply(404, {"message": "Not found"})

    def do_POST(self):
        body = self.read_body()
        request = self.begin(body)
        if request is None:
            return
        path = request[0]
        if path.startswith("/_"):
            return self.answer(control, path, body)
        if path == "/api/dashboards/import":
            time.sleep(STATE.import_delay)
            return self.answer(import_dashboard, body)
        if STATE.current and path == "/api/folders":
            return self.answer(create_folder, body)
        self.reply(404, {"message": "not found"})


def main():
    parser = argparse.ArgumentParser(description="A stand-in for the dashboard API.")
    parser.add_argument("--current", action="store_true", help="act as a server of 9.3 to 11")
    parser.add_argument("--token", help="require this bearer token on /api/ requests")
    parser.add_argument("--ignore-paging", action="store_true", help="answer the first search page always")
    parser.add_argument("--seed", action="append", default=[], metavar="TITLE", help="a dashboard held at start")
    parser.add_argument("--seed-count", type=int, default=0, metavar="N",
                        help='N more dashboards held at start, "Seeded 1" to "Seeded N"')
    parser.add_argument("--seed-provisioned", action="append", default=[], metavar="TITLE",
                        help="a dashboard held at start that cannot be deleted or saved over")
    parser.add_argument("--folder", action="append", default=[], metavar="PATH",
                        help='a folder held at start, "A/B" for B in A (with --current)')
    parser.add_argument("--seed-in", action="append", default=[], metavar="PATH=TITLE",
                        help="a dashboard held at start in that folder (with --current)")
    parser.add_argument("--no-nested-folders", action="store_true",
                        help="ignore parentUid in the folder routes, as servers without nested folders do")
    parser.add_argument("--datasource", action="append", default=[], metavar="NAME:TYPE:UID[:default]",
                        help="a datasource listed by GET /api/datasources")
    parser.add_argument("--datasources-status", type=int, metavar="N",
                        help="answer GET /api/datasources with this status")
    parser.add_argument("--import-delay-ms", type=int, default=0, metavar="N", help="sleep before each import")
    parser.add_argument("--get-delay-ms", type=int, default=0, metavar="N",
                        help="sleep before each GET /api/dashboards/uid/...")
    parser.add_argument("--list-api", action="store_true", help="serve the dashboards as resources (with --current)")
    parser.add_argument("--stack", type=int, metavar="N", help='the namespace is "stacks-N" for every org')
    parser.add_argument("--list-page-bytes", type=int, default=2 * 1024 * 1024, metavar="N",
                        help="end a list page once its items pass N bytes")
    parser.add_argument("--list-full-only", action="store_true", help="answer a metadata list request in full")
    parser.add_argument("--list-metadata-406", action="store_true", help="answer a metadata list request 406")
    parser.add_argument("--tls-cert", metavar="FILE", help="serve https with this PEM certificate (chain)")
    parser.add_argument("--tls-key", metavar="FILE", help="the PEM private key of --tls-cert")
    args = parser.parse_args()
    if bool(args.tls_cert) != bool(args.tls_key):
        parser.error("--tls-cert and --tls-key go together")
    if (args.folder or args.seed_in) and not args.current:
        parser.error("--folder and --seed-in need --current")
    seeded_in = [entry.partition("=") for entry in args.seed_in]
    if any(not sep or not path or not title for path, sep, title in seeded_in):
        parser.error("--seed-in wants PATH=TITLE")
    if args.no_nested_folders and any("/" in p for p in args.folder + [path for path, _, _ in seeded_in]):
        parser.error("nested folder paths need nested folders")
    STATE.current, STATE.token, STATE.ignore_paging = args.current, args.token, args.ignore_paging
    STATE.nested = not args.no_nested_folders
    STATE.datasources_status = args.datasources_status
    STATE.import_delay, STATE.get_delay = args.import_delay_ms / 1000, args.get_delay_ms / 1000
    if args.list_api and not args.current:
        parser.error("--list-api needs --current")
    STATE.list_api, STATE.stack, STATE.list_page_bytes = args.list_api, args.stack, args.list_page_bytes
    STATE.list_full_only, STATE.list_metadata_406 = args.list_full_only, args.list_metadata_406
    for i, spec in enumerate(args.datasource, 1):
        parts = spec.split(":")
        if len(parts) not in (3, 4) or (len(parts) == 4 and parts[3] != "default"):
            parser.error(f"--datasource wants NAME:TYPE:UID[:default], not {spec}")
        STATE.datasources.append({"id": i, "uid": parts[2], "orgId": 1, "name": parts[0], "type": parts[1],
                                  "typeName": "", "typeLogoUrl": "", "access": "proxy", "url": "",
                                  "user": "", "database": "", "basicAuth": False,
                                  "isDefault": len(parts) == 4, "jsonData": {}, "readOnly": False})
    for title in args.seed + [f"Seeded {i}" for i in range(1, args.seed_count + 1)]:
        STATE.store({"title": title})
    for title in args.seed_provisioned:
        STATE.store({"title": title}, provisioned=True)
    for path in args.folder:
        STATE.folder_path(path)
    for path, _, title in seeded_in:
        STATE.store({"title": title}, STATE.folder_path(path))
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

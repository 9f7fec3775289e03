#!/usr/bin/env python3
"""One synchronisation run done with a requests.Session, the comparison script of the full-sync
benchmark: GET /api/search (and, while a page holds 1,000 hits, the next page through
"?limit=1000&page=P", as the service reads them), one DELETE per hit, one chunked POST per "*-dashboard.json" file of
DIR in byte order of the names.

Usage: requests_sync.py BASE_URL DIR
"""
import os
import sys

import requests


def chunks(f):
    while True:
        b = f.read(65536)
        if not b:
            return
        yield b


def main():
    base, directory = sys.argv[1], sys.argv[2]
    s = requests.Session()
    hits = page = s.get(base + "/api/search").json() or []
    number = 1
    while len(page) >= 1000 and number < 1000:
        number += 1
        previous, page = page, s.get(base + "/api/search?limit=1000&page=%d" % number).json() or []
        if page == previous:
            break
        hits += page
    for hit in hits:
        uri = hit.get("uri") or ""
        slug = uri[3:] if uri.startswith("db/") else uri
        s.delete(base + "/api/dashboards/db/" + slug).close()
    names = sorted(n for n in os.listdir(directory) if n.endswith("-dashboard.json"))
    for n in names:
        with open(os.path.join(directory, n), "rb") as f:
            s.post(base + "/api/dashboards/import", data=chunks(f),
                   headers={"Content-Type": "application/json"}).close()


if __name__ == "__main__":
    main()

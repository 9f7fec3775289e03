#!/usr/bin/env bash
# One synchronisation run as a shell loop that starts one curl per request, the slowest
# comparison of the full-sync benchmark: the search, one DELETE per hit, one chunked POST per
# "*-dashboard.json" file of DIR in byte order. With LIMIT, only the first LIMIT deletes and
# LIMIT imports are made (the harness extrapolates from that subset).
#
# Usage: curl_loop.sh BASE_URL DIR [LIMIT]
set -euo pipefail
base=$1 dir=$2 limit=${3:-0}
export LC_ALL=C
slugs=$(curl -s "$base/api/search" | grep -o '"uri":"db/[^"]*"' | sed 's/^"uri":"db\///; s/"$//')
i=0
for slug in $slugs; do
  ((limit > 0 && i >= limit)) && break
  curl -s -o /dev/null -X DELETE "$base/api/dashboards/db/$slug"
  i=$((i + 1))
done
i=0
for f in "$dir"/*-dashboard.json; do
  ((limit > 0 && i >= limit)) && break
  curl -s -o /dev/null -H 'Content-Type: application/json' -H 'Transfer-Encoding: chunked' -H 'Expect:' \
    --data-binary "@$f" "$base/api/dashboards/import"
  i=$((i + 1))
done

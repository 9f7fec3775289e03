#!/usr/bin/env bash
# One synchronisation run as a shell loop that starts one curl per request, the slowest
# comparison of the full-sync benchmark: the search, one DELETE per hit, one chunked POST per
# "*-dashboard.json" file of DIR in byte order. The search reads further pages
# ("?limit=1000&page=P") while a page holds 1,000 hits, as the service does. With LIMIT, only the first LIMIT deletes and
# LIMIT imports are made (the harness extrapolates from that subset).
#
# Usage: curl_loop.sh BASE_URL DIR [LIMIT]
set -euo pipefail
base=$1 dir=$2 limit=${3:-0}
export LC_ALL=C
page_slugs() { curl -s "$1" | grep -o '"uri":"db/[^"]*"' | sed 's/^"uri":"db\///; s/"$//' || true; }
slugs=$(page_slugs "$base/api/search")
page=$slugs page_no=1
while (($(printf '%s' "$page" | grep -c .) >= 1000 && page_no < 1000)); do
  page_no=$((page_no + 1))
  previous=$page
  page=$(page_slugs "$base/api/search?limit=1000&page=$page_no")
  [ "$page" = "$previous" ] && break
  [ -n "$page" ] && slugs+=$'\n'$page
done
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

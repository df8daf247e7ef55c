#!/usr/bin/env bash
# A download manager's way to fetch and check a release's chunks: aria2c fetches the whole chunk
# list with JOBS connections (kept alive between downloads) into OUT, then `zstd -d` and
# `sha256sum` run over the files, each spread over every core with xargs. Fails when a chunk is
# missing or its digest differs from its name. aria2c runs at its fastest for many small files:
# no control file saved per download (each costs it two file syncs on its one thread) and no
# write cache.
#   aria2_pipeline.sh LIST JOBS CA_CERT OUT      (LIST: lines "{sha256} {url}")
set -euo pipefail
list=$1
jobs=$2
cacert=$3
out=$4
cores=$(nproc)

mkdir -p "$out"
awk '{ print $2; print "  out=" $1 ".zst" }' "$list" >"$out/.input"
aria2c --input-file="$out/.input" --dir="$out" --max-concurrent-downloads="$jobs" \
  --max-connection-per-server=1 --split=1 --ca-certificate="$cacert" --check-certificate=true \
  --auto-file-renaming=false --allow-overwrite=true --file-allocation=none --deferred-input=true \
  --auto-save-interval=0 --disk-cache=0 --max-tries=2 --quiet=true
rm -f "$out/.input"

find "$out" -name '*.zst' -print0 | xargs -0 -r -P "$cores" -n 64 zstd -dq --rm
find "$out" -type f -print0 | xargs -0 -r -P "$cores" -n 64 sha256sum >"$out.sums"
want=$(wc -l <"$list")
have=$(wc -l <"$out.sums")
if [ "$want" != "$have" ]; then
  echo "aria2 pipeline: $have of $want chunks decoded" >&2
  exit 1
fi
awk '{ name = $2; sub(".*/", "", name); if ($1 != name) bad++ }
     END { if (bad) { print "aria2 pipeline: " bad " digests differ" > "/dev/stderr"; exit 1 } }' \
  "$out.sums"
rm -f "$out.sums"

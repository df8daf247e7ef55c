#!/usr/bin/env bash
# The plain shell way to fetch and check a release's chunks: `curl | zstd -d | sha256sum` for
# every chunk, JOBS pipelines at a time, so one curl process (one connection, one TLS handshake)
# per chunk. Nothing is written to disk. Fails when a chunk cannot be fetched or its digest differs.
#   curl_pipeline.sh LIST JOBS CA_CERT      (LIST: lines "{sha256} {url}")
set -euo pipefail
list=$1
jobs=$2
cacert=$3

parts=$(mktemp -d "${TMPDIR:-/tmp}/quarvel-curl-XXXXXX")
trap 'rm -rf "$parts"' EXIT
# Round-robin parts, so every worker gets its share of small and large chunks.
split -n "r/$jobs" -d -a 4 "$list" "$parts/part."

worker() {
  local hash url got
  while read -r hash url; do
    got=$(curl -sS --fail --http1.1 --cacert "$cacert" "$url" | zstd -dqc | sha256sum)
    if [ "${got%% *}" != "$hash" ]; then
      echo "curl pipeline: digest mismatch for chunk $hash" >&2
      return 1
    fi
  done <"$1"
}

pids=()
for part in "$parts"/part.*; do
  worker "$part" &
  pids+=("$!")
done
status=0
for pid in "${pids[@]}"; do
  wait "$pid" || status=1
done
exit "$status"

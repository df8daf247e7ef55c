#!/usr/bin/env bash
# The install engine benchmark, in one go so the figures are comparable:
#   bash bench/install_e2e/run.sh
# Sets up the packages, builds the driver, generates a release (QUARVEL_BENCH_GIB GiB, 2 by
# default), packs it with the release packer (16 MiB chunks), makes a casync store of the same
# folder, serves both with nginx over TLS with a certificate made for this run (pinned by the
# engine, trusted through --cacert by curl and aria2c) and over plain HTTP on 127.0.0.1, and then
# times, each as a whole process under GNU time: the engine's fresh install, no-op run and repair
# scan, the side-by-side tools fetching the same release, and the engine's update after about 10 %
# of the chunks changed. Prints a table and the targets met or missed. Everything lives in one
# temporary folder removed at the end; nginx runs as this script's child and is stopped at the end.
#
# Settings: QUARVEL_BENCH_GIB (release size in GiB, default 2; 0.2 for a quick check),
# QUARVEL_BENCH_JOBS (parallel transfers of the side-by-side tools, default 16: the engine's
# largest per-source limit), QUARVEL_BENCH_BUILD (build folder, default build/bench),
# QUARVEL_BENCH_TMP (where the temporary folder goes, default $TMPDIR or /tmp),
# QUARVEL_BENCH_RUN_LIMIT (seconds one timed run may take, default 1800), QUARVEL_BENCH_KEEP=1
# (keep the temporary folder), QUARVEL_BENCH_REPORT (also write the table to this file).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
gib=${QUARVEL_BENCH_GIB:-2}
jobs=${QUARVEL_BENCH_JOBS:-16}
build=${QUARVEL_BENCH_BUILD:-$root/build/bench}
run_limit=${QUARVEL_BENCH_RUN_LIMIT:-1800}
chunk_size=$((16 * 1024 * 1024))
changed_share=0.10
seed=20261215

# Loopback only: a proxy set on the machine must not take the requests.
export NO_PROXY=127.0.0.0/8,localhost,::1 no_proxy=127.0.0.0/8,localhost,::1
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY || true

echo "== set-up"
bash "$root/scripts/setup.sh" --bench
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUARVEL_BUILD_TESTS=OFF \
  >/dev/null
cmake --build "$build" --target bench_install_e2e bench_install_e2e_content quarvel-pack
driver=$build/bench/install_e2e/bench_install_e2e
content=$build/bench/install_e2e/bench_install_e2e_content
pack=$build/tools/packer/quarvel-pack

work=$(mktemp -d "${QUARVEL_BENCH_TMP:-${TMPDIR:-/tmp}}/quarvel-e2e-XXXXXX")
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ] && kill -0 "$nginx_pid" 2>/dev/null; then
    kill -TERM "$nginx_pid" 2>/dev/null || true
    for _ in $(seq 100); do
      kill -0 "$nginx_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  if [ "${QUARVEL_BENCH_KEEP:-0}" = 1 ]; then
    echo "kept $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

release=$work/release
www=$work/www
content_root=$www/quarvel
prefix=$work/nginx
runs=$work/runs
games=$work/games
mkdir -p "$www/casync" "$prefix" "$runs" "$games"

# key=value lines of one command's output into runs/NAME.fig
figures() { grep -E '^[a-z_A-Z]+=' "$1" >>"$2" || true; }

echo "== content: $gib GiB"
t0=$(date +%s.%N)
"$content" generate "$release" "$gib" "$seed" >"$runs/release.fig"
t1=$(date +%s.%N)
"$pack" --input "$release" --output "$content_root" --version 1.0.0 --exe quarvel.x86_64 \
  --created 2026-12-01T00:00:00Z --chunk-size "$chunk_size" --level 3
t2=$(date +%s.%N)
casync make --store="$www/casync/store.castr" --compression=zstd "$www/casync/release.caidx" \
  "$release" >/dev/null
t3=$(date +%s.%N)
{
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "generate_s=%.3f\n", b - a }'
  awk -v a="$t1" -v b="$t2" 'BEGIN { printf "pack_s=%.3f\n", b - a }'
  awk -v a="$t2" -v b="$t3" 'BEGIN { printf "casync_make_s=%.3f\n", b - a }'
} >>"$runs/release.fig"

echo "== server"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 7 \
  -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1" \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
# Two free ports, closed again before they are printed so nginx can take them at once.
ports=$(python3 -c '
import socket
a = socket.socket(); a.bind(("127.0.0.1", 0))
b = socket.socket(); b.bind(("127.0.0.1", 0))
ports = (a.getsockname()[1], b.getsockname()[1])
a.close(); b.close()
print(*ports)')
read -r https_port http_port <<<"$ports"
sed -e "s|@WORKERS@|auto|" -e "s|@PREFIX@|$prefix|g" -e "s|@USER@|$(id -un)|" \
  -e "s|@HTTPS_PORT@|$https_port|" -e "s|@HTTP_PORT@|$http_port|" -e "s|@CERT@|$work/cert.pem|" \
  -e "s|@KEY@|$work/key.pem|" -e "s|@WWW@|$www|g" "$here/nginx.conf.in" >"$prefix/nginx.conf"
access_log=$prefix/access.log
nginx -p "$prefix" -e "$prefix/error.log" -c "$prefix/nginx.conf" &
nginx_pid=$!
https_base=https://127.0.0.1:$https_port
http_base=http://127.0.0.1:$http_port
for _ in $(seq 100); do
  if curl -sS --fail --cacert "$work/cert.pem" -o /dev/null "$https_base/quarvel/channels.json" \
    2>/dev/null; then
    break
  fi
  kill -0 "$nginx_pid" 2>/dev/null || {
    cat "$prefix/error.log" >&2
    exit 1
  }
  sleep 0.1
done
curl -sS --fail --cacert "$work/cert.pem" -o /dev/null "$https_base/quarvel/channels.json"
echo "nginx on $https_base (TLS) and $http_base"

"$content" chunk-list "$content_root/stable/linux-x86_64/current.json" "$https_base/quarvel" \
  "$work/chunks-v1.txt" >"$runs/chunks-v1.fig"

# casync's HTTP helper takes its trust from the system store only; try the certificate through
# the OpenSSL environment first and fall back to plain HTTP.
casync_base=$http_base
casync_scheme=http
if SSL_CERT_FILE=$work/cert.pem CURL_CA_BUNDLE=$work/cert.pem casync list \
  --store="$https_base/casync/store.castr" "$https_base/casync/release.caidx" >/dev/null 2>&1; then
  casync_base=$https_base
  casync_scheme=https
fi
echo "casync_scheme=$casync_scheme" >>"$runs/release.fig"

# measure NAME COMMAND...: runs the command under GNU time (wall, CPU, peak RSS), with the
# server's log lines of its run, into runs/NAME.*
measure() {
  local name=$1
  shift
  echo "-- $name"
  sync # the previous run's writes go to the disk before this run starts
  local from load rc=0
  from=$(stat -c %s "$access_log")
  load=$(cut -d' ' -f1 /proc/loadavg)
  /usr/bin/time -v -o "$runs/$name.time" timeout -k 10 "$run_limit" "$@" \
    >"$runs/$name.out" 2>"$runs/$name.err" || rc=$?
  sleep 0.3 # the server logs a request after its last byte went out
  tail -c +"$((from + 1))" "$access_log" >"$runs/$name.access"
  {
    echo "rc=$rc"
    echo "load_before=$load"
    awk -F': ' '
      /Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print "wall_s=" s }
      /User time/ { print "user_s=" $2 }
      /System time/ { print "sys_s=" $2 }
      /Maximum resident set size/ { print "rss_kb=" $2 }' "$runs/$name.time"
    awk '
      { n++; body += $4; if ($7 ~ /^\/quarvel\/chunks\//) chunk += $4; if ($3 >= 400) bad++; conn[$5] = 1 }
      END { c = 0; for (k in conn) c++
        printf "http_requests=%d\nhttp_body_bytes=%d\nhttp_chunk_bytes=%d\n", n, body, chunk
        printf "http_errors=%d\nhttp_connections=%d\n", bad, c }' \
      "$runs/$name.access"
  } >"$runs/$name.fig"
  figures "$runs/$name.out" "$runs/$name.fig"
  if [ "$rc" != 0 ]; then
    echo "   $name failed (exit $rc):" >&2
    tail -n 5 "$runs/$name.err" >&2
  fi
}

# The driver's arguments after --job JOB.
engine=(--root "$games" --data "$work/data" --pin "$work/cert.pem" --source "$https_base/quarvel"
  --timeout-s "$run_limit")

# same_tree NAME FOLDER: whether FOLDER (without ".pmh") holds exactly the release's files.
same_tree() {
  if diff -rq --exclude=.pmh "$release" "$2" >"$runs/$1.diff" 2>&1; then
    echo "same_tree=1" >>"$runs/$1.fig"
  else
    echo "same_tree=0" >>"$runs/$1.fig"
    head -n 5 "$runs/$1.diff" >&2
  fi
}

echo "== runs"
measure engine_install "$driver" --job install "${engine[@]}"
same_tree engine_install "$games/stable"
measure engine_noop "$driver" --job noop "${engine[@]}"
measure engine_repair "$driver" --job repair "${engine[@]}"
measure curl "$here/curl_pipeline.sh" "$work/chunks-v1.txt" "$jobs" "$work/cert.pem"
measure aria2 "$here/aria2_pipeline.sh" "$work/chunks-v1.txt" "$jobs" "$work/cert.pem" \
  "$work/aria2"
rm -rf "$work/aria2" "$work/aria2.sums"
if [ "$casync_scheme" = https ]; then
  export SSL_CERT_FILE=$work/cert.pem CURL_CA_BUNDLE=$work/cert.pem
fi
measure casync casync extract --store="$casync_base/casync/store.castr" \
  "$casync_base/casync/release.caidx" "$work/casync-out"
unset SSL_CERT_FILE CURL_CA_BUNDLE
same_tree casync "$work/casync-out"
rm -rf "$work/casync-out"

echo "== update: $changed_share of the chunks changed"
"$content" mutate "$release" "$chunk_size" "$changed_share" "$seed" >"$runs/mutate.fig"
"$pack" --input "$release" --output "$content_root" --version 1.0.1 --exe quarvel.x86_64 \
  --created 2026-12-02T00:00:00Z --chunk-size "$chunk_size" --level 3
measure engine_update "$driver" --job update "${engine[@]}"
same_tree engine_update "$games/stable"

echo "== results"
{
  echo "gib=$gib"
  echo "jobs=$jobs"
  echo "cores=$(nproc)"
  echo "chunk_size=$chunk_size"
} >>"$runs/release.fig"
python3 "$here/report.py" "$runs" | tee "${QUARVEL_BENCH_REPORT:-/dev/null}"

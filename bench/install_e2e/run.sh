#!/usr/bin/env bash
# The install engine benchmark, in one go so the figures are comparable:
#   bash bench/install_e2e/run.sh
# Sets up the packages, builds the driver, and then, for each release shape, generates the
# release, packs it with the release packer (16 MiB chunks), makes a casync store of the same
# folder, serves both with nginx over TLS with a certificate made for this run (pinned by the
# engine, trusted through --cacert by curl and aria2c) and over plain HTTP on 127.0.0.1, and times,
# each as a whole process under GNU time: the engine's fresh install, no-op run and repair scan,
# the side-by-side tools fetching the same release (aria2c's pipeline, casync extract, and for the
# large file the curl pipeline, a process per chunk), the copy floor (`cp -a` of the release from
# the page cache and one `sync`), and the engine's update after about 10 % of the chunks changed.
# The shapes: default (about 2 GiB, 20 065 files of every size), large (one 3 GiB file, 192
# chunks) and tiny (200 000 files of 1 to 4 KiB, 0.5 GB). Prints a table per shape, the machine,
# and every target with its figure and margin. Everything lives in one temporary folder (each
# shape's data removed before the next one); nginx runs as this script's child and is stopped at
# the end.
#
# Settings: QUARVEL_BENCH_SCALE (every shape's sizes times this, default 1; 0.05 for a quick
# check), QUARVEL_BENCH_SHAPES (which shapes, comma-separated, default "default,large,tiny"),
# QUARVEL_BENCH_JOBS (parallel transfers of the side-by-side tools, default 16: the engine's
# largest per-source limit), QUARVEL_BENCH_BUILD (build folder, default build/bench),
# QUARVEL_BENCH_TMP (where the temporary folder goes, default $TMPDIR or /tmp; the run stops at
# once when the folder's disk has less room than the largest chosen shape needs: about 12 GB for
# default, 18 GB for large and 6 GB for tiny, times the scale),
# QUARVEL_BENCH_RUN_LIMIT (seconds one timed run may take, default 1800), QUARVEL_BENCH_KEEP=1
# (keep the temporary folder), QUARVEL_BENCH_REPORT (also write the report to this file).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
scale=${QUARVEL_BENCH_SCALE:-1}
shapes=${QUARVEL_BENCH_SHAPES:-default,large,tiny}
jobs=${QUARVEL_BENCH_JOBS:-16}
build=${QUARVEL_BENCH_BUILD:-$root/build/bench}
run_limit=${QUARVEL_BENCH_RUN_LIMIT:-1800}
chunk_size=$((16 * 1024 * 1024))
changed_share=0.10
seed=20261215

for shape in ${shapes//,/ }; do
  case $shape in
  default | large | tiny) ;;
  *)
    echo "unknown shape $shape in QUARVEL_BENCH_SHAPES (default, large or tiny)" >&2
    exit 2
    ;;
  esac
done
if ! awk -v s="$scale" 'BEGIN { exit !(s > 0 && s <= 1) }'; then
  echo "QUARVEL_BENCH_SCALE must be above 0 and at most 1: $scale" >&2
  exit 2
fi

tmp_root=${QUARVEL_BENCH_TMP:-${TMPDIR:-/tmp}}
if [ ! -d "$tmp_root" ]; then
  echo "no folder $tmp_root for the benchmark's data (QUARVEL_BENCH_TMP)" >&2
  exit 2
fi
# The most disk one shape holds at once at scale 1, in GB (the release, its packed chunks and
# casync store, the installed copy and one tool's output; a shape's data goes before the next
# one's), checked up front so a full disk does not end a long run half-way.
need_gb=$(awk -v s="$scale" -v shapes="$shapes" 'BEGIN {
  gb["default"] = 12; gb["large"] = 18; gb["tiny"] = 6
  n = split(shapes, list, ","); most = 0
  for (i = 1; i <= n; i++) if (gb[list[i]] * s > most) most = gb[list[i]] * s
  printf "%.1f", most }')
free_gb=$(df --output=avail -B 1000000000 "$tmp_root" | tail -n 1 | tr -d ' ')
if awk -v f="$free_gb" -v n="$need_gb" 'BEGIN { exit !(f < n) }'; then
  echo "only $free_gb GB free under $tmp_root; these shapes need about $need_gb GB" \
    "(QUARVEL_BENCH_TMP picks another place)" >&2
  exit 2
fi

# Loopback only: a proxy set on the machine must not take the requests.
export NO_PROXY=127.0.0.0/8,localhost,::1 no_proxy=127.0.0.0/8,localhost,::1
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY || true

echo "== set-up"
bash "$root/scripts/setup.sh" --bench
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target bench_install_e2e bench_install_e2e_content quarvel-pack
driver=$build/bench/install_e2e/bench_install_e2e
content=$build/bench/install_e2e/bench_install_e2e_content
pack=$build/tools/packer/quarvel-pack

work=$(mktemp -d "$tmp_root/quarvel-e2e-XXXXXX")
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

www=$work/www
prefix=$work/nginx
runs=$work/runs
mkdir -p "$www" "$prefix" "$runs"

# key=value lines of one command's output into FILE
figures() { grep -E '^[a-z_A-Z]+=' "$1" >>"$2" || true; }

# The machine the figures come from: CPU, cores, memory, and the disk under the temporary folder.
{
  cpu=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
  echo "cpu=${cpu:-unknown}"
  echo "cores=$(nproc)"
  awk '/^MemTotal/ { printf "ram_gb=%.1f\n", $2 * 1024 / 1e9 }' /proc/meminfo
  device=$(df --output=source "$work" | tail -n 1)
  fs_type=$(df --output=fstype "$work" | tail -n 1)
  disk=$(lsblk -ndo PKNAME "$device" 2>/dev/null || true)
  disk=${disk:-$(basename "$device")}
  model=$(lsblk -ndo MODEL "/dev/$disk" 2>/dev/null | sed 's/ *$//' || true)
  rota=$(lsblk -ndo ROTA "/dev/$disk" 2>/dev/null | tr -d ' ' || true)
  kind=unknown
  [ "$rota" = 0 ] && kind=ssd
  [ "$rota" = 1 ] && kind=rotating
  size=$(lsblk -ndbo SIZE "/dev/$disk" 2>/dev/null | awk '{ printf "%.0f GB", $1 / 1e9 }' || true)
  echo "disk=/dev/$disk ${model:-no model} ($kind, ${size:-? GB}, $fs_type)"
  echo "kernel=$(uname -r)"
  # One core of OpenSSL's SHA-256 on 1 MiB blocks, the repair scan's yardstick.
  openssl speed -evp sha256 -bytes 1048576 -seconds 2 2>/dev/null |
    awk '/^sha256/ { v = $NF; sub(/k$/, "", v); printf "sha256_core_mb_s=%.1f\n", v * 1000 / 1e6 }'
  echo "scale=$scale"
  echo "jobs=$jobs"
  echo "chunk_size=$chunk_size"
} >"$runs/machine.fig"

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
# A worker that runs out of descriptors answers 500 ("Too many open files") and the tools fail
# over or give up, which times the server instead of the tool: the two caches (one per server)
# and the connections must fit the descriptor limit, which a container may hold below the
# configured 65536 (a worker cannot raise it past the hard limit).
nofile=$(ulimit -Hn)
if [ "$nofile" = unlimited ] || [ "$nofile" -gt 65536 ]; then nofile=65536; fi
ulimit -n "$nofile"
file_cache=$(((nofile - 2 * 4096 - 256) / 2))
if [ "$file_cache" -gt 16384 ]; then file_cache=16384; fi
if [ "$file_cache" -lt 64 ]; then
  echo "only $nofile file descriptors allowed; nginx needs about 8 500 (ulimit -Hn)" >&2
  exit 2
fi
sed -e "s|@WORKERS@|auto|" -e "s|@NOFILE@|$nofile|" -e "s|@FILE_CACHE@|$file_cache|g" -e "s|@PREFIX@|$prefix|g" -e "s|@USER@|$(id -un)|" \
  -e "s|@HTTPS_PORT@|$https_port|" -e "s|@HTTP_PORT@|$http_port|" -e "s|@CERT@|$work/cert.pem|" \
  -e "s|@KEY@|$work/key.pem|" -e "s|@WWW@|$www|g" "$here/nginx.conf.in" >"$prefix/nginx.conf"
access_log=$prefix/access.log
echo ok >"$www/alive.txt"
nginx -p "$prefix" -e "$prefix/error.log" -c "$prefix/nginx.conf" &
nginx_pid=$!
https_base=https://127.0.0.1:$https_port
http_base=http://127.0.0.1:$http_port
for _ in $(seq 100); do
  if curl -sS --fail --cacert "$work/cert.pem" -o /dev/null "$https_base/alive.txt" 2>/dev/null; then
    break
  fi
  kill -0 "$nginx_pid" 2>/dev/null || {
    cat "$prefix/error.log" >&2
    exit 1
  }
  sleep 0.1
done
curl -sS --fail --cacert "$work/cert.pem" -o /dev/null "$https_base/alive.txt"
echo "nginx on $https_base (TLS) and $http_base"

# measure DIR NAME COMMAND...: runs the command under GNU time (wall, CPU, peak RSS, and the bytes
# the run wrote: its file system outputs, the page-cache bytes it dirtied for the disk, in 512-byte
# blocks), with the server's log lines of its run, into DIR/NAME.*
measure() {
  local dir=$1 name=$2
  shift 2
  echo "-- $name"
  sync # the previous run's writes go to the disk before this run starts
  local from load rc=0
  from=$(stat -c %s "$access_log")
  load=$(cut -d' ' -f1 /proc/loadavg)
  /usr/bin/time -v -o "$dir/$name.time" timeout -k 10 "$run_limit" "$@" \
    >"$dir/$name.out" 2>"$dir/$name.err" || rc=$?
  sleep 0.3 # the server logs a request after its last byte went out
  tail -c +"$((from + 1))" "$access_log" >"$dir/$name.access"
  {
    echo "rc=$rc"
    echo "load_before=$load"
    awk -F': ' '
      /Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print "wall_s=" s }
      /User time/ { print "user_s=" $2 }
      /System time/ { print "sys_s=" $2 }
      /Maximum resident set size/ { print "rss_kb=" $2 }
      /File system outputs/ { print "written_bytes=" $2 * 512 }' "$dir/$name.time"
    awk '
      { n++; body += $4; if ($7 ~ /\/quarvel\/chunks\//) chunk += $4; if ($3 >= 400) bad++; conn[$5] = 1 }
      END { c = 0; for (k in conn) c++
        printf "http_requests=%d\nhttp_body_bytes=%d\nhttp_chunk_bytes=%d\n", n, body, chunk
        printf "http_errors=%d\nhttp_connections=%d\n", bad, c }' \
      "$dir/$name.access"
    # The most requests the server was busy with at once (each line: end time, duration; a start
    # at the same instant as an end counts before it).
    python3 -c '
import sys
marks = []
for line in open(sys.argv[1]):
    p = line.split()
    if len(p) > 1:
        marks += [(float(p[0]) - float(p[1]), 1), (float(p[0]), -1)]
now = most = 0
for _, d in sorted(marks, key=lambda m: (m[0], -m[1])):
    now += d
    most = max(most, now)
print("http_most_in_flight=%d" % most)' "$dir/$name.access"
  } >"$dir/$name.fig"
  figures "$dir/$name.out" "$dir/$name.fig"
  if [ "$rc" != 0 ]; then
    echo "   $name failed (exit $rc):" >&2
    tail -n 5 "$dir/$name.err" >&2
  fi
}

# same_tree DIR NAME RELEASE FOLDER: whether FOLDER (without ".pmh") holds exactly RELEASE's files.
same_tree() {
  if diff -rq --exclude=.pmh "$3" "$4" >"$1/$2.diff" 2>&1; then
    echo "same_tree=1" >>"$1/$2.fig"
  else
    echo "same_tree=0" >>"$1/$2.fig"
    head -n 5 "$1/$2.diff" >&2
  fi
}

# run_shape SHAPE: the release of SHAPE served under /SHAPE/ and every run against it, into
# runs/SHAPE; the shape's data is removed at the end.
run_shape() {
  local shape=$1
  local dir=$runs/$shape data=$work/$shape
  local release=$data/release games=$data/games content_root=$www/$shape/quarvel
  local casync_dir=$www/$shape/casync
  mkdir -p "$dir" "$games" "$casync_dir"
  echo "== $shape: content at scale $scale"
  local t0 t1 t2 t3
  t0=$(date +%s.%N)
  "$content" generate "$release" "$shape" "$scale" "$seed" >"$dir/release.fig"
  t1=$(date +%s.%N)
  "$pack" --input "$release" --output "$content_root" --version 1.0.0 --exe quarvel.x86_64 \
    --created 2026-12-01T00:00:00Z --chunk-size "$chunk_size" --level 3
  t2=$(date +%s.%N)
  casync make --store="$casync_dir/store.castr" --compression=zstd "$casync_dir/release.caidx" \
    "$release" >/dev/null
  t3=$(date +%s.%N)
  {
    echo "shape=$shape"
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "generate_s=%.3f\n", b - a }'
    awk -v a="$t1" -v b="$t2" 'BEGIN { printf "pack_s=%.3f\n", b - a }'
    awk -v a="$t2" -v b="$t3" 'BEGIN { printf "casync_make_s=%.3f\n", b - a }'
  } >>"$dir/release.fig"
  local base=$https_base/$shape/quarvel
  "$content" chunk-list "$content_root/stable/linux-x86_64/current.json" "$base" \
    "$data/chunks-v1.txt" >"$dir/chunks-v1.fig"

  # casync's HTTP helper takes its trust from the system store only; try the certificate through
  # the OpenSSL environment first and fall back to plain HTTP.
  local casync_base=$http_base/$shape/casync casync_scheme=http
  if SSL_CERT_FILE=$work/cert.pem CURL_CA_BUNDLE=$work/cert.pem casync list \
    --store="$https_base/$shape/casync/store.castr" "$https_base/$shape/casync/release.caidx" \
    >/dev/null 2>&1; then
    casync_base=$https_base/$shape/casync
    casync_scheme=https
  fi
  echo "casync_scheme=$casync_scheme" >>"$dir/release.fig"

  # The driver's arguments after --job JOB.
  local engine=(--root "$games" --data "$data/launcher-data" --pin "$work/cert.pem"
    --source "$base" --timeout-s "$run_limit")
  measure "$dir" engine_install "$driver" --job install "${engine[@]}"
  same_tree "$dir" engine_install "$release" "$games/stable"
  measure "$dir" engine_noop "$driver" --job noop "${engine[@]}"
  measure "$dir" engine_repair "$driver" --job repair "${engine[@]}"
  # One process and one TLS handshake per chunk: only for the large file's few chunks.
  if [ "$shape" = large ]; then
    measure "$dir" curl "$here/curl_pipeline.sh" "$data/chunks-v1.txt" "$jobs" "$work/cert.pem"
  fi
  measure "$dir" aria2 "$here/aria2_pipeline.sh" "$data/chunks-v1.txt" "$jobs" \
    "$work/cert.pem" "$data/aria2"
  rm -rf "$data/aria2" "$data/aria2.sums"
  if [ "$casync_scheme" = https ]; then
    export SSL_CERT_FILE=$work/cert.pem CURL_CA_BUNDLE=$work/cert.pem
  fi
  measure "$dir" casync casync extract --store="$casync_base/store.castr" \
    "$casync_base/release.caidx" "$data/casync-out"
  unset SSL_CERT_FILE CURL_CA_BUNDLE
  same_tree "$dir" casync "$release" "$data/casync-out"
  rm -rf "$data/casync-out"
  # The copy floor: the release copied from the page cache (read once just before, so it is
  # there) and written to the disk with one sync, the least any installer of the tree must pay.
  find "$release" -type f -exec cat {} + >/dev/null
  measure "$dir" copy_floor bash -c 'cp -a "$1" "$2" && sync' copy-floor "$release" "$data/copy"
  same_tree "$dir" copy_floor "$release" "$data/copy"
  rm -rf "$data/copy"

  echo "== $shape: update, $changed_share of the chunks changed"
  "$content" mutate "$release" "$chunk_size" "$changed_share" "$seed" >"$dir/mutate.fig"
  "$pack" --input "$release" --output "$content_root" --version 1.0.1 --exe quarvel.x86_64 \
    --created 2026-12-02T00:00:00Z --chunk-size "$chunk_size" --level 3
  measure "$dir" engine_update "$driver" --job update "${engine[@]}"
  same_tree "$dir" engine_update "$release" "$games/stable"
  rm -rf "$data" "${www:?}/$shape"
}

echo "== runs"
for shape in ${shapes//,/ }; do
  run_shape "$shape"
done

echo "== results"
python3 "$here/report.py" "$runs" | tee "${QUARVEL_BENCH_REPORT:-/dev/null}"

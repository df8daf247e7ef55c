#!/usr/bin/env bash
# The main job: sets up the machine, builds the launcher, the packer and the stand-in game, packs a
# sample release of the stand-in game in two versions, starts the local service on the built-in
# hosts and the launcher against it, each with folders of its own inside the run folder.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: bash scripts/run.sh [--fresh]          set up, build, pack, serve and open the launcher
       bash scripts/run.sh --offer-update     (beside a running demo) offer release 2.0.0

The run folder is build/run/ (or QUARVEL_RUN_DIR). Everything the demo writes stays in it:
  home/            the launcher's HOME and XDG folders: its data folder (settings.json,
                   session.json, launcher.log) is home/.config/quarvel-launcher and the default
                   install folder home/.local/share/QUARVEL
  release/         the sample release folders, content/ their packed trees
  service/         the local service's state: accounts.json, reports/, control.json,
                   requests.log, service.out
  shots/           without a display: a screenshot of the window every few seconds (latest.png)
--fresh starts over with an empty home/ and service/ (no account, nothing installed, release
1.0.0 on offer again).
The demo ends when the launcher's window is closed, or on Ctrl-C; everything it started stops.
Its service steers by service/control.json ({"current", "maintenance", "maintenance_notice_s",
"launcher_update", "fail"}), read again whenever it changes: --offer-update writes "current":
"2.0.0" there; "maintenance": true announces a window that begins 70 s later.
EOF
}

cd "$(dirname "$0")/.."
root=$(pwd)
run_dir=${QUARVEL_RUN_DIR:-$root/build/run}
mkdir -p "$run_dir"
run_dir=$(cd "$run_dir" && pwd)
build_dir=$root/build/release
service_dir=$run_dir/service
shot_every_s=5
max_shots=200
start_limit_s=60

# Which release the running service offers: control.json written whole, then renamed into place.
set_current() {
  local version=$1 control=$service_dir/control.json
  if [ ! -f "$control" ]; then
    echo "run: no demo service state in $service_dir (start the demo first)" >&2
    exit 1
  fi
  python3 - "$control" "$version" <<'EOF'
import json, os, sys
path, version = sys.argv[1], sys.argv[2]
with open(path, encoding="utf-8") as f:
    control = json.load(f)
control["current"] = version
with open(path + ".new", "w", encoding="utf-8") as f:
    json.dump(control, f, indent=2)
    f.write("\n")
os.replace(path + ".new", path)
EOF
  echo "run: the service now offers release $version"
}

fresh=0
case "${1:-}" in
  "") ;;
  --fresh) fresh=1 ;;
  --offer-update) set_current 2.0.0; exit 0 ;;
  -h | --help) usage; exit 0 ;;
  *) usage >&2; exit 2 ;;
esac

# Everything this script starts, stopped in reverse order on any way out.
pids=()
cleanup() {
  trap - EXIT INT TERM
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
  done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    wait "${pids[i]}" 2>/dev/null || true
  done
  echo "run: stopped (run folder $run_dir)"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo "== setup"
bash scripts/setup.sh

echo "== build (the launcher, the packer and the stand-in game)"
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j "${QUARVEL_JOBS:-$(nproc)}" \
  --target quarvel-launcher quarvel-pack quarvel-stand-in-game
launcher=$build_dir/shell/quarvel-launcher
packer=$build_dir/tools/packer/quarvel-pack
game=$build_dir/tools/game/quarvel-stand-in-game

if [ "$fresh" = 1 ]; then
  rm -rf "$run_dir/home" "$service_dir" "$run_dir/shots"
fi

echo "== sample release (two versions) in $run_dir/release"
# The game's executable is the stand-in game; the data files are large enough that the download
# can be watched, and random so that compression does not shrink them away. Version 2.0.0 changes
# the end of the big file and the version text and adds a file; everything else stays.
make_release() {
  local v1=$run_dir/release/1.0.0 v2=$run_dir/release/2.0.0
  rm -rf "$run_dir/release" "$run_dir/content"
  mkdir -p "$v1/data/maps" "$v1/data/sound"
  cp "$game" "$v1/quarvel"
  head -c $((160 * 1024 * 1024)) /dev/urandom >"$v1/data/world.pak"
  head -c $((48 * 1024 * 1024)) /dev/urandom >"$v1/data/sound/music.pak"
  head -c $((6 * 1024 * 1024)) /dev/urandom >"$v1/data/maps/arena.map"
  head -c $((3 * 1024 * 1024)) /dev/urandom >"$v1/data/maps/harbour.map"
  echo "1.0.0" >"$v1/data/version.txt"
  cp -r "$v1" "$v2"
  head -c $((16 * 1024 * 1024)) /dev/urandom |
    dd of="$v2/data/world.pak" bs=1M seek=144 conv=notrunc status=none
  head -c $((12 * 1024 * 1024)) /dev/urandom >"$v2/data/maps/canyon.map"
  echo "2.0.0" >"$v2/data/version.txt"
  # Both channels offer the same build, so the launcher's default channel finds it too.
  local version channel
  for version in 1.0.0 2.0.0; do
    for channel in stable playtest; do
      "$packer" --input "$run_dir/release/$version" --output "$run_dir/content/$version" \
        --version "$version" --channel "$channel" --exe quarvel
    done
  done
}
if ! grep -qs playtest "$run_dir/content/2.0.0/channels.json" ||
  ! cmp -s "$game" "$run_dir/release/1.0.0/quarvel"; then
  make_release
else
  echo "run: kept the sample release packed earlier (remove $run_dir/content to pack it anew)"
fi

echo "== local service on 127.0.0.2 and 127.0.0.3"
mkdir -p "$service_dir"
rm -f "$service_dir/ports.json"
python3 tools/service/quarvel_service.py --play --state "$service_dir" \
  --release "1.0.0=$run_dir/content/1.0.0" --release "2.0.0=$run_dir/content/2.0.0" \
  --cert tools/service/certs/service.pem --key tools/service/certs/service.key \
  --listen api=127.0.0.3:8092 --listen relay=127.0.0.2:8092 \
  --listen origin=127.0.0.3:8093 --listen mirror=127.0.0.2:8093 \
  --port-file "$service_dir/ports.json" --request-log "$service_dir/requests.log" \
  >"$service_dir/service.out" 2>&1 &
service_pid=$!
pids+=("$service_pid")
for ((i = 0; i < start_limit_s * 10; i++)); do
  [ -f "$service_dir/ports.json" ] && break
  if ! kill -0 "$service_pid" 2>/dev/null; then
    echo "run: the local service did not start (is another demo running on ports 8092/8093?):" >&2
    cat "$service_dir/service.out" >&2
    exit 1
  fi
  sleep 0.1
done
if [ ! -f "$service_dir/ports.json" ]; then
  echo "run: the local service did not listen within ${start_limit_s} s" >&2
  exit 1
fi
echo "run: service up (state and request log in $service_dir)"

# The launcher's own folders, never the user's: HOME and the XDG folders inside the run folder.
home=$run_dir/home
mkdir -p "$home/.config" "$home/.local/share" "$home/.cache" "$home/runtime"
chmod 700 "$home/runtime"
export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share \
  XDG_CACHE_HOME=$home/.cache XDG_RUNTIME_DIR=$home/runtime
# The built-in service hosts and the project's certificate: no endpoint setting may redirect it.
for prefix in QUARVEL OSKIRA PELLMARSH; do
  unset "${prefix}_CDN" "${prefix}_API" "${prefix}_RELAY_API" "${prefix}_RELAY_HOST"
done
export NO_PROXY=127.0.0.0/8,localhost,::1 no_proxy=127.0.0.0/8,localhost,::1
# The stand-in game stays up a while and writes its log, as the game would.
export QUARVEL_GAME_ARGS="-- --run-ms=20000 --log=plain"

shots=""
if [ -z "${DISPLAY:-}" ] || ! xdpyinfo >/dev/null 2>&1; then
  display=""
  for n in $(seq 90 140); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then
      display=:$n
      break
    fi
  done
  if [ -z "$display" ]; then
    echo "run: no free X display number for Xvfb" >&2
    exit 1
  fi
  Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp >"$run_dir/xvfb.out" 2>&1 &
  pids+=("$!")
  export DISPLAY=$display
  for ((i = 0; i < start_limit_s * 10; i++)); do
    xdpyinfo >/dev/null 2>&1 && break
    sleep 0.1
  done
  xdpyinfo >/dev/null 2>&1 || { echo "run: Xvfb did not start" >&2; exit 1; }
  shots=$run_dir/shots
  mkdir -p "$shots"
  echo "run: no display: the window runs under Xvfb ($display)"
  echo "run: screenshots every ${shot_every_s} s in $shots (latest.png is the newest)"
fi

echo "== launcher: data folder $XDG_CONFIG_HOME/quarvel-launcher"
echo "   default install folder $XDG_DATA_HOME/QUARVEL"
"$launcher" &
launcher_pid=$!
pids+=("$launcher_pid")

if [ -n "$shots" ]; then
  (
    n=0
    while kill -0 "$launcher_pid" 2>/dev/null; do
      sleep "$shot_every_s"
      n=$((n + 1))
      name=$(printf 'shot-%04d.png' "$n")
      if xwd -root -silent | convert xwd:- "$shots/$name" 2>/dev/null; then
        cp "$shots/$name" "$shots/latest.png.new" && mv "$shots/latest.png.new" "$shots/latest.png"
      fi
      old=$(printf 'shot-%04d.png' $((n - max_shots)))
      rm -f "$shots/$old"
    done
  ) &
  pids+=("$!")
fi

echo "run: the demo runs; close the launcher's window or press Ctrl-C to stop it."
echo "run: to offer the update to release 2.0.0: bash scripts/run.sh --offer-update"
status=0
wait "$launcher_pid" || status=$?
echo "run: the launcher ended (exit code $status)"
exit "$status"

#!/usr/bin/env python3
"""The install benchmark's table and targets, from the figures run.sh collected.

Usage: report.py RUNS_FOLDER. Each NAME.fig there holds key=value lines: GNU time's figures
(wall_s, user_s, sys_s, rss_kb), the server's figures of the run (http_*), and for the engine's
runs the driver's own figures. Prints the table, the details and each target met or missed with
its margin. MB are 10^6 bytes.
"""
import pathlib
import sys

ENGINE_RUNS = ["engine_install", "engine_update", "engine_noop", "engine_repair"]
TOOL_RUNS = ["curl", "aria2", "casync"]
LABELS = {
    "engine_install": "engine: fresh install",
    "engine_update": "engine: update",
    "engine_noop": "engine: no-op run",
    "engine_repair": "engine: repair scan",
    "curl": "curl | zstd -d | sha256sum",
    "aria2": "aria2c, then zstd -d, sha256sum",
    "casync": "casync extract",
}
RSS_TARGET_MB = 300.0
PLAN_TARGET_S = 0.5


def load(folder):
    out = {}
    for path in sorted(pathlib.Path(folder).glob("*.fig")):
        values = {}
        for line in path.read_text().splitlines():
            key, sep, value = line.partition("=")
            if sep:
                values[key.strip()] = value.strip()
        out[path.stem] = values
    return out


def num(fig, key, default=0.0):
    try:
        return float(fig.get(key, default))
    except ValueError:
        return default


def mb(n):
    return n / 1e6


def main():
    figs = load(sys.argv[1])
    release = figs.get("release", {})
    v1 = figs.get("chunks-v1", {})
    mutate = figs.get("mutate", {})
    install = figs.get("engine_install", {})
    update = figs.get("engine_update", {})
    noop = figs.get("engine_noop", {})
    repair = figs.get("engine_repair", {})
    release_bytes = num(release, "bytes")

    raw_of = {
        "engine_install": release_bytes,
        "engine_update": num(update, "changed_raw_bytes"),
        "engine_noop": 0.0,
        "engine_repair": release_bytes,
        "curl": num(v1, "raw_bytes"),
        "aria2": num(v1, "raw_bytes"),
        "casync": release_bytes,
    }
    base_wall = num(install, "wall_s")
    casync_note = (
        "plain HTTP: its helper trusts only the system store"
        if release.get("casync_scheme") != "https"
        else "TLS"
    )
    notes = {
        "engine_install": "writes every file; {:.0f} events/s".format(num(install, "events_per_s")),
        "engine_update": "{:.0f} events/s".format(num(update, "events_per_s")),
        "engine_noop": "{:.0f} events/s".format(num(noop, "events_per_s")),
        "engine_repair": "scan + no-op run; {:.0f} events/s".format(num(repair, "events_per_s")),
        "curl": "one process and TLS handshake per chunk; nothing written",
        "aria2": "{} connections; writes .zst and decoded files".format(figs.get("aria2", {}).get("http_connections", "?")),
        "casync": casync_note + "; writes every file",
    }

    print()
    print("Install engine end to end: {} GiB release, {} files, {} chunks, {} cores, "
          "side-by-side tools with {} parallel transfers".format(
              release.get("gib", "?"), release.get("files", "?"), v1.get("chunks", "?"),
              release.get("cores", "?"), release.get("jobs", "?")))
    print()
    header = "{:<32} {:>8} {:>10} {:>10} {:>8} {:>9} {:>8} {:>5}  {}".format(
        "run", "wall s", "stored MB/s", "raw MB/s", "CPU s", "RSS MB", "× engine", "load", "notes")
    print(header)
    print("-" * len(header))
    for name in ENGINE_RUNS + TOOL_RUNS:
        fig = figs.get(name)
        if fig is None:
            continue
        wall = num(fig, "wall_s")
        cpu = num(fig, "user_s") + num(fig, "sys_s")
        rss = num(fig, "rss_kb") * 1024 / 1e6
        stored_rate = mb(num(fig, "http_body_bytes")) / wall if wall > 0 else 0
        raw_rate = mb(raw_of[name]) / wall if wall > 0 and raw_of[name] > 0 else 0
        if name in TOOL_RUNS and base_wall > 0:
            ratio = "{:.2f}".format(wall / base_wall)
        elif name == "engine_install":
            ratio = "1.00"
        else:
            ratio = "-"
        failed = "" if fig.get("rc", "0") == "0" else "  FAILED (exit {})".format(fig.get("rc"))
        print("{:<32} {:>8.2f} {:>10.1f} {:>10.1f} {:>8.2f} {:>9.1f} {:>8} {:>5.1f}  {}{}".format(
            LABELS[name], wall, stored_rate, raw_rate, cpu, rss, ratio, num(fig, "load_before"),
            notes[name], failed))
    print()
    print("stored = bytes the server sent in the run; raw = the release bytes the run produced or "
          "checked (update: the changed chunks' raw bytes); × engine = the run's wall time over "
          "the engine's fresh install; RSS = the largest single process (GNU time); load = the "
          "machine's load average before the run.")
    cores = num(release, "cores", 1)
    busy = [name for name in ENGINE_RUNS + TOOL_RUNS
            if name in figs and num(figs[name], "load_before") > cores / 2]
    if busy:
        print("Note: the machine was busy before {} (load above half its {:.0f} cores): runs that "
              "wait on the disk (the engine's file syncs) take longer then; compare with care."
              .format(", ".join(LABELS[n] for n in busy), cores))

    print()
    print("Details")
    print("  release: {:.1f} MB raw in {} files ({} small, {} medium, {} large; {:.0f} % "
          "compressible), {} chunks, {:.1f} MB stored; chunks of 1 MiB or more: {} ({:.1f} to "
          "{:.1f} MiB, median {:.1f}); packed in {:.1f} s, casync store made in {:.1f} s".format(
              mb(release_bytes), release.get("files"), release.get("small_files"),
              release.get("medium_files"), release.get("large_files"),
              100 * num(release, "compressible_bytes") / release_bytes if release_bytes else 0,
              v1.get("chunks"), mb(num(v1, "stored_bytes")), v1.get("large_chunks"),
              num(v1, "large_chunk_min") / 2**20, num(v1, "large_chunk_max") / 2**20,
              num(v1, "large_chunk_median") / 2**20, num(release, "pack_s"),
              num(release, "casync_make_s")))
    for name in ENGINE_RUNS:
        fig = figs.get(name)
        if fig is None:
            continue
        parts = ["task {:.2f} s".format(num(fig, "task_s")),
                 "refresh {:.3f} s".format(num(fig, "refresh_s"))]
        for key, label in [("plan_in_run_s", "plan in run"), ("scan_s", "scan"),
                           ("download_s", "download phase"), ("apply_s", "apply phase")]:
            if key in fig:
                parts.append("{} {:.3f} s".format(label, num(fig, key)))
        parts.append("{} events ({} progress, {:.0f}/s, {:.1f} kB)".format(
            fig.get("events"), fig.get("progress_events"), num(fig, "events_per_s"),
            num(fig, "event_bytes") / 1e3))
        parts.append("{} requests on {} connections".format(fig.get("http_requests"),
                                                           fig.get("http_connections")))
        parts.append("written {} files, {} chunks downloaded, {} reused, {} deleted".format(
            fig.get("filesWritten"), fig.get("chunksDownloaded"), fig.get("chunksReused"),
            fig.get("filesDeleted")))
        print("  {}: {}".format(LABELS[name], "; ".join(parts)))
    for name in TOOL_RUNS:
        fig = figs.get(name)
        if fig is None:
            continue
        print("  {}: {} requests on {} connections".format(LABELS[name], fig.get("http_requests"),
                                                          fig.get("http_connections")))
    print("  update: {} chunks changed by the generator ({} of small files, {} of larger ones) "
          "and {} files replaced; against the installed build {} chunks are new, {:.3f} MB stored "
          "({:.1f} MB raw)".format(
              mutate.get("changed_chunks"), mutate.get("changed_small_chunks"),
              mutate.get("changed_large_chunks"), mutate.get("replaced_files"),
              update.get("changed_chunks"), mb(num(update, "changed_stored_bytes")),
              mb(num(update, "changed_raw_bytes"))))

    print()
    print("Targets")
    results = []

    def report(ok, text):
        results.append(ok)
        print("  [{}] {}".format("met" if ok else "MISSED", text))

    install_done = install.get("rc") == "0" and base_wall > 0
    for name in TOOL_RUNS:
        fig = figs.get(name)
        if not install_done:
            report(False, "fresh install faster than {}: the engine's install did not "
                   "complete".format(LABELS[name]))
            continue
        if fig is None or fig.get("rc", "0") != "0":
            report(False, "fresh install faster than {}: that run did not complete".format(
                LABELS[name]))
            continue
        wall = num(fig, "wall_s")
        if base_wall < wall:
            report(True, "fresh install faster than {}: {:.2f} s against {:.2f} s, {:.2f}× "
                   "faster".format(LABELS[name], base_wall, wall, wall / base_wall))
        else:
            report(False, "fresh install faster than {}: {:.2f} s against {:.2f} s, slower by "
                   "{:.2f} s ({:.0f} %)".format(LABELS[name], base_wall, wall, base_wall - wall,
                                               100 * (base_wall - wall) / wall))
    fetched = num(update, "http_chunk_bytes")
    changed = num(update, "changed_stored_bytes")
    counted = num(update, "bytesDownloaded")
    if fetched == changed and counted == changed:
        report(True, "update downloads only the changed chunks: {:.0f} bytes of chunks served, "
               "{:.0f} counted by the engine, {:.0f} in the changed chunks ({:.1f} % of the "
               "release's stored bytes)".format(fetched, counted, changed,
                                                100 * changed / num(v1, "stored_bytes", 1)))
    else:
        report(False, "update downloads only the changed chunks: {:.0f} bytes of chunks served "
               "and {:.0f} counted against {:.0f} changed, {:+.0f} bytes ({:+.2f} %)".format(
                   fetched, counted, changed, fetched - changed,
                   100 * (fetched - changed) / changed if changed else 0))
    rss = num(install, "rss_kb") * 1024 / 1e6
    if rss < RSS_TARGET_MB:
        report(True, "fresh install's peak memory under {:.0f} MB: {:.1f} MB, {:.1f} MB to "
               "spare".format(RSS_TARGET_MB, rss, RSS_TARGET_MB - rss))
    else:
        report(False, "fresh install's peak memory under {:.0f} MB: {:.1f} MB, over by {:.1f} MB "
               "({:.0f} %)".format(RSS_TARGET_MB, rss, rss - RSS_TARGET_MB,
                                   100 * (rss - RSS_TARGET_MB) / RSS_TARGET_MB))
    if "plan_in_run_s" in noop:
        plan = num(noop, "plan_in_run_s")
        direct = num(noop, "plan_direct_s")
        text = ("no-op run's plan for the whole release ({} files) under {:.1f} s: {:.3f} s in "
                "the run (lock, staging folder, plan, free-space check), {:.3f} s for plan_install "
                "alone".format(noop.get("release_files"), PLAN_TARGET_S, plan, direct))
        if plan < PLAN_TARGET_S:
            report(True, text + ", {:.3f} s to spare".format(PLAN_TARGET_S - plan))
        else:
            report(False, text + ", over by {:.3f} s".format(plan - PLAN_TARGET_S))
    else:
        report(False, "no-op run's plan under {:.1f} s: no figure (the run failed)".format(
            PLAN_TARGET_S))

    print()
    print("Checks")
    checks = [
        ("fresh install equals the release", install.get("same_tree") == "1"),
        ("update equals the changed release", update.get("same_tree") == "1"),
        ("casync's extract equals the release", figs.get("casync", {}).get("same_tree") == "1"),
        ("no-op run wrote and downloaded nothing",
         noop.get("filesWritten") == "0" and noop.get("chunksDownloaded") == "0"),
        ("repair scan found every file sound", repair.get("repaired") == "0"),
    ]
    for name in ENGINE_RUNS + TOOL_RUNS:
        if name in figs:
            checks.append(("{} exited 0".format(LABELS[name]), figs[name].get("rc") == "0"))
    for text, ok in checks:
        print("  [{}] {}".format("ok" if ok else "FAILED", text))
    print()
    print("{} of {} targets met".format(sum(results), len(results)))


if __name__ == "__main__":
    main()

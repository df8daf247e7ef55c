#!/usr/bin/env python3
"""The install benchmark's tables and targets, from the figures run.sh collected.

Usage: report.py RUNS_FOLDER. RUNS_FOLDER/machine.fig describes the machine; each shape's folder
(default, large, tiny) holds NAME.fig files of key=value lines: GNU time's figures (wall_s, user_s,
sys_s, rss_kb), the server's figures of the run (http_*), and for the engine's runs the driver's
own figures. Prints the machine, a table and details per shape, every target with its figure and
margin, and the checks. MB are 10^6 bytes.
"""
import pathlib
import sys

SHAPES = ["default", "large", "tiny"]
SHAPE_TITLES = {
    "default": "default shape (about 2 GiB, files of every size)",
    "large": "one large file (3 GiB, 16 MiB chunks)",
    "tiny": "tiny files (200 000 of 1 to 4 KiB)",
}
ENGINE_RUNS = ["engine_install", "engine_update", "engine_noop", "engine_repair"]
TOOL_RUNS = ["curl", "aria2", "casync", "copy_floor"]
TASKS = [("engine_install", "install"), ("engine_noop", "no-op"), ("engine_repair", "repair"),
         ("engine_update", "update")]
LABELS = {
    "engine_install": "engine: fresh install",
    "engine_update": "engine: update",
    "engine_noop": "engine: no-op run",
    "engine_repair": "engine: repair scan",
    "curl": "curl | zstd -d | sha256sum",
    "aria2": "aria2c, then zstd -d, sha256sum",
    "casync": "casync extract",
    "copy_floor": "copy floor: cp -a + sync",
}
RSS_TARGET_MB = 200.0
NOOP_TARGET_S = 1.0
# (shape, run beside the install, at most this many times its wall time)
RACES = [
    ("default", "aria2", 0.5),
    ("default", "copy_floor", 1.5),
    ("large", "copy_floor", 1.5),
    ("large", "aria2", 0.6),
    ("tiny", "casync", 1.0),
    ("tiny", "aria2", 0.25),
]
# (shape, the update's wall time at most this share of the fresh install's)
UPDATE_TARGETS = [("large", 0.8)]
# (shape, the update's bytes written at most this many times the bytes it produced)
WRITTEN_TARGETS = [("tiny", 2.0)]
# (shape, what its files are, the least share of one OpenSSL SHA-256 core the repair scan reaches)
SCAN_TARGETS = [("large", "large files", 0.85), ("tiny", "4 KiB files", 0.50)]


def load_figs(path):
    values = {}
    for line in path.read_text().splitlines():
        key, sep, value = line.partition("=")
        if sep:
            values[key.strip()] = value.strip()
    return values


def load_shape(folder):
    return {path.stem: load_figs(path) for path in sorted(folder.glob("*.fig"))}


def num(fig, key, default=0.0):
    try:
        return float(fig.get(key, default))
    except ValueError:
        return default


def mb(n):
    return n / 1e6


def rss_mb(fig):
    return num(fig, "rss_kb") * 1024 / 1e6


def task_rss(fig):
    """The peak RSS of an engine task in MB and where it comes from: the driver's own figure of the
    command to "task_done" (its figures for the report afterwards do not count) when it has one,
    else the whole process's."""
    if fig is None:
        return None, ""
    if "task_rss_kb" in fig:
        return (num(fig, "task_rss_kb") * 1024 / 1e6,
                "the task alone; whole process {:.1f} MB".format(rss_mb(fig)))
    if "rss_kb" in fig:
        return rss_mb(fig), "whole process"
    return None, ""


def done(fig):
    return fig is not None and fig.get("rc") == "0"


def saw_new_release(update):
    """Whether the update's task ran against another release than the one installed."""
    version, installed = update.get("version"), update.get("installed_version")
    return version is not None and installed not in (None, "none") and version != installed


def written_note(written, produced):
    """The bytes a run wrote to the disk, and how many times the bytes it produced that is."""
    if produced > 0:
        return "{:.1f} MB to the disk, {:.2f} × the {:.1f} MB it produced".format(
            mb(written), written / produced, mb(produced))
    return "{:.1f} MB to the disk".format(mb(written))


def update_produced(figs):
    """The bytes an update had to write: its changed files, whole (not only their changed
    chunks)."""
    return num(figs.get("engine_update", {}), "changed_file_bytes")


def print_updates(shapes):
    """Every shape's update against its fresh install: wall time, apply phase and the bytes written
    against the bytes produced."""
    rows = []
    for shape, figs in shapes.items():
        install, update = figs.get("engine_install"), figs.get("engine_update")
        if update is None:
            continue
        wall, base = num(update, "wall_s"), num(install or {}, "wall_s")
        produced = update_produced(figs)
        written = num(update, "written_bytes")
        rows.append((
            shape,
            "{:.2f}".format(wall),
            "{:.2f}".format(base) if done(install) else "-",
            "{:.2f}".format(wall / base) if done(install) and base > 0 else "-",
            "{:.2f}".format(num(update, "apply_s")) if "apply_s" in update else "-",
            "{:.1f}".format(mb(produced)),
            "{:.1f}".format(mb(written)) if "written_bytes" in update else "?",
            "{:.2f}".format(written / produced) if produced > 0 and "written_bytes" in update
            else "-",
            "" if done(update) else "FAILED (exit {})".format(update.get("rc"))))
    if not rows:
        return
    print()
    print("Updates against the fresh install (produced = the changed files' bytes, whole)")
    header = ("shape", "update s", "install s", "× install", "apply s", "produced MB",
              "written MB", "× produced", "")
    widths = [max(len(h), *(len(r[i]) for r in rows)) for i, h in enumerate(header)]
    line = "  " + "  ".join("{:<%d}" % widths[0] if i == 0 else "{:>%d}" % w
                            for i, w in enumerate(widths[:-1])) + "  {}"
    print(line.format(*header))
    for row in rows:
        print(line.format(*row))


def digest_floor_s(fig, machine):
    """The least time the run's in-order file digests take on one SHA-256 core (the apply step
    makes them on its one thread, one file after the other), or None without the figures."""
    core = num(machine, "sha256_core_mb_s")
    if core <= 0 or "changed_digested_bytes" not in (fig or {}):
        return None
    return mb(num(fig, "changed_digested_bytes")) / core


def written_floor(fig):
    """The least an install or update dirties: the files it writes in whole pages, and index.json
    and installed.json, which the finish writes whole whatever changed; None without the
    figures."""
    if "changed_file_page_bytes" not in (fig or {}) or "record_bytes" not in (fig or {}):
        return None
    return num(fig, "changed_file_page_bytes") + num(fig, "record_bytes")


def print_floors(shapes, machine):
    """What bounds each engine run from below on this machine, beside what it took."""
    rows = []
    for shape, figs in shapes.items():
        for run, task in (("engine_install", "install"), ("engine_update", "update")):
            fig = figs.get(run)
            if not done(fig):
                continue
            floor_s = digest_floor_s(fig, machine)
            floor_b = written_floor(fig)
            written = num(fig, "written_bytes")
            rows.append((
                "{} {}".format(shape, task),
                "{:.2f}".format(num(fig, "wall_s")),
                "{:.2f}".format(floor_s) if floor_s is not None else "?",
                "{:.2f}".format(num(fig, "wall_s") / floor_s) if floor_s else "-",
                "{:.1f}".format(mb(written)) if "written_bytes" in fig else "?",
                "{:.1f}".format(mb(floor_b)) if floor_b is not None else "?",
                "{:.2f}".format(written / floor_b) if floor_b and "written_bytes" in fig
                else "-"))
    if not rows:
        return
    print()
    print("Floors (digest = the bytes of the files digested in order, over one SHA-256 core: "
          "each such file is hashed whole on one thread; written = the files in whole 4 KiB "
          "pages, and index.json and installed.json, which every run writes whole)")
    header = ("run", "wall s", "digest s", "× digest", "written MB", "floor MB", "× floor")
    widths = [max(len(h), *(len(r[i]) for r in rows)) for i, h in enumerate(header)]
    line = "  " + "  ".join("{:<%d}" % widths[0] if i == 0 else "{:>%d}" % w
                            for i, w in enumerate(widths))
    print(line.format(*header))
    for row in rows:
        print(line.format(*row))


def print_shape(shape, figs, machine):
    release = figs.get("release", {})
    v1 = figs.get("chunks-v1", {})
    mutate = figs.get("mutate", {})
    install = figs.get("engine_install", {})
    update = figs.get("engine_update", {})
    release_bytes = num(release, "bytes")
    raw_of = {
        "engine_install": release_bytes,
        "engine_update": num(update, "changed_raw_bytes"),
        "engine_noop": 0.0,
        "engine_repair": release_bytes,
        "curl": num(v1, "raw_bytes"),
        "aria2": num(v1, "raw_bytes"),
        "casync": release_bytes,
        "copy_floor": release_bytes,
    }
    base_wall = num(install, "wall_s")
    casync_note = ("plain HTTP: its helper trusts only the system store"
                   if release.get("casync_scheme") != "https" else "TLS")
    notes = {
        "engine_install": "writes every file; {:.0f} events/s".format(num(install, "events_per_s")),
        "engine_update": "{:.0f} events/s".format(num(update, "events_per_s")),
        "engine_noop": "{:.0f} events/s".format(num(figs.get("engine_noop", {}), "events_per_s")),
        "engine_repair": "scan + no-op run",
        "curl": "one process and TLS handshake per chunk; nothing written",
        "aria2": "{} connections; writes .zst and decoded files".format(
            figs.get("aria2", {}).get("http_connections", "?")),
        "casync": casync_note + "; writes every file",
        "copy_floor": "from the page cache, one sync",
    }

    print()
    print("== {}: {:.1f} MB in {} files, {} chunks, {:.1f} MB stored (scale {})".format(
        SHAPE_TITLES.get(shape, shape), mb(release_bytes), release.get("files", "?"),
        v1.get("chunks", "?"), mb(num(v1, "stored_bytes")), machine.get("scale", "?")))
    print()
    header = "{:<32} {:>8} {:>11} {:>9} {:>8} {:>8} {:>10} {:>8} {:>5}  {}".format(
        "run", "wall s", "stored MB/s", "raw MB/s", "CPU s", "RSS MB", "written MB", "× engine",
        "load", "notes")
    print(header)
    print("-" * len(header))
    for name in ENGINE_RUNS + TOOL_RUNS:
        fig = figs.get(name)
        if fig is None:
            continue
        wall = num(fig, "wall_s")
        cpu = num(fig, "user_s") + num(fig, "sys_s")
        stored_rate = mb(num(fig, "http_body_bytes")) / wall if wall > 0 else 0
        raw_rate = mb(raw_of[name]) / wall if wall > 0 and raw_of[name] > 0 else 0
        if name in TOOL_RUNS and base_wall > 0:
            ratio = "{:.2f}".format(wall / base_wall)
        elif name == "engine_install":
            ratio = "1.00"
        else:
            ratio = "-"
        failed = "" if fig.get("rc", "0") == "0" else "  FAILED (exit {})".format(fig.get("rc"))
        written = "{:.1f}".format(mb(num(fig, "written_bytes"))) if "written_bytes" in fig else "?"
        row = "{:<32} {:>8.2f} {:>11.1f} {:>9.1f} {:>8.2f} {:>8.1f} {:>10} {:>8} {:>5.1f}  {}{}"
        print(row.format(LABELS[name], wall, stored_rate, raw_rate, cpu, rss_mb(fig), written,
                         ratio, num(fig, "load_before"), notes[name], failed))

    print()
    print("  packed in {:.1f} s, casync store made in {:.1f} s; chunks of 1 MiB or more: {} "
          "({:.1f} to {:.1f} MiB, median {:.1f})".format(
              num(release, "pack_s"), num(release, "casync_make_s"), v1.get("large_chunks"),
              num(v1, "large_chunk_min") / 2**20, num(v1, "large_chunk_max") / 2**20,
              num(v1, "large_chunk_median") / 2**20))
    for name in ENGINE_RUNS:
        fig = figs.get(name)
        if fig is None:
            continue
        parts = ["task {:.2f} s".format(num(fig, "task_s")),
                 "refresh {:.3f} s".format(num(fig, "refresh_s"))]
        for key, label in [("plan_in_run_s", "plan in run"), ("plan_direct_s", "plan alone"),
                           ("scan_s", "scan"), ("download_s", "download phase"),
                           ("apply_s", "apply phase")]:
            if key in fig:
                parts.append("{} {:.3f} s".format(label, num(fig, key)))
        parts.append("{} events ({} progress)".format(fig.get("events"),
                                                      fig.get("progress_events")))
        parts.append("{} requests on {} connections, at most {} at once in the server".format(
            fig.get("http_requests"), fig.get("http_connections"),
            fig.get("http_most_in_flight")))
        parts.append("written {} files, {} chunks downloaded, {} reused, {} deleted".format(
            fig.get("filesWritten"), fig.get("chunksDownloaded"), fig.get("chunksReused"),
            fig.get("filesDeleted")))
        if "written_bytes" in fig:
            # What the run had to write: every file of a fresh install, the changed files of an
            # update (whole files, not only their changed chunks).
            produced = 0.0
            if name == "engine_install":
                produced = release_bytes
            elif name == "engine_update":
                produced = update_produced(figs)
            parts.append(written_note(num(fig, "written_bytes"), produced))
        print("  {}: {}".format(LABELS[name], "; ".join(parts)))
    print("  update: {} chunks changed by the generator and {} files replaced; against the "
          "installed build {} chunks are new, {:.3f} MB stored ({:.1f} MB raw), in {} files of "
          "{:.1f} MB".format(
              mutate.get("changed_chunks"), mutate.get("replaced_files"),
              update.get("changed_chunks"), mb(num(update, "changed_stored_bytes")),
              mb(num(update, "changed_raw_bytes")), update.get("changed_files", "?"),
              mb(num(update, "changed_file_bytes"))))


class Targets:
    def __init__(self):
        self.rows = []

    def at_most(self, figure, value, target, unit, detail):
        """A row whose value must not pass target; the margin is the room left (negative: over)."""
        if value is None:
            self.rows.append((figure, "no figure", "≤ {:g}{}".format(target, unit), "-", False,
                              detail))
            return
        margin = (target - value) / target if target else 0.0
        self.rows.append((figure, "{:.2f}{}".format(value, unit), "≤ {:g}{}".format(target, unit),
                          "{:+.0f} %".format(100 * margin), value <= target, detail))

    def below(self, figure, value, target, unit, detail):
        if value is None:
            self.rows.append((figure, "no figure", "< {:g}{}".format(target, unit), "-", False,
                              detail))
            return
        margin = (target - value) / target if target else 0.0
        self.rows.append((figure, "{:.3f}{}".format(value, unit), "< {:g}{}".format(target, unit),
                          "{:+.0f} %".format(100 * margin), value < target, detail))

    def at_least(self, figure, value, target, detail):
        if value is None:
            self.rows.append((figure, "no figure", "≥ {:.0f} %".format(100 * target), "-", False,
                              detail))
            return
        margin = (value - target) / target if target else 0.0
        self.rows.append((figure, "{:.0f} %".format(100 * value),
                          "≥ {:.0f} %".format(100 * target), "{:+.0f} %".format(100 * margin),
                          value >= target, detail))

    def exact(self, figure, value, target, detail):
        if value is None:
            self.rows.append((figure, "no figure", "= changed", "-", False, detail))
            return
        self.rows.append((figure, "{:.0f} B".format(value), "{:.0f} B".format(target),
                          "{:+.0f} B".format(value - target), value == target, detail))

    def print(self):
        print()
        print("Targets (margin: the share of the target left to spare; negative: missed by)")
        widths = [max(len(r[i]) for r in self.rows) for i in range(4)]
        widths = [max(w, len(h)) for w, h in zip(widths, ["figure", "measured", "target",
                                                          "margin"])]
        line = "  {:<{}}  {:>{}}  {:>{}}  {:>{}}  {:<6}  {}"
        print(line.format("figure", widths[0], "measured", widths[1], "target", widths[2],
                          "margin", widths[3], "", ""))
        for figure, value, target, margin, ok, detail in self.rows:
            print(line.format(figure, widths[0], value, widths[1], target, widths[2], margin,
                              widths[3], "met" if ok else "MISSED", detail))
        met = sum(1 for r in self.rows if r[4])
        print()
        print("{} of {} targets met".format(met, len(self.rows)))


def main():
    runs = pathlib.Path(sys.argv[1])
    machine = load_figs(runs / "machine.fig") if (runs / "machine.fig").exists() else {}
    shapes = {s: load_shape(runs / s) for s in SHAPES if (runs / s).is_dir()}

    print()
    print("machine: {}, {} cores, {} GB RAM; disk {}; Linux {}; one OpenSSL SHA-256 core "
          "{} MB/s".format(machine.get("cpu", "?"), machine.get("cores", "?"),
                           machine.get("ram_gb", "?"), machine.get("disk", "?"),
                           machine.get("kernel", "?"), machine.get("sha256_core_mb_s", "?")))
    print("scale {} (1 = the full shapes); side-by-side tools with {} parallel transfers".format(
        machine.get("scale", "?"), machine.get("jobs", "?")))
    for shape, figs in shapes.items():
        print_shape(shape, figs, machine)
    print_updates(shapes)
    print_floors(shapes, machine)
    print()
    print("stored = bytes the server sent in the run; raw = the release bytes the run produced or "
          "checked (update: the changed chunks' raw bytes); × engine = the run's wall time over "
          "the engine's fresh install; RSS = the largest single process (GNU time); written = the "
          "bytes the run's processes wrote for the disk (GNU time's file system outputs: "
          "page-cache bytes dirtied, each page counted once while it stays dirty); load = the "
          "machine's load average before the run.")

    targets = Targets()
    def wall_ratio(figure, run, against, factor):
        """One run's wall time over another's, against its target."""
        if not done(run) or not done(against) or num(against, "wall_s") <= 0:
            targets.at_most(figure, None, factor, " ×", "a run did not complete")
            return
        a, b = num(run, "wall_s"), num(against, "wall_s")
        targets.at_most(figure, a / b, factor, " ×", "{:.2f} s against {:.2f} s".format(a, b))

    for shape, other, factor in RACES:
        figs = shapes.get(shape)
        if figs is not None:
            wall_ratio("{}: fresh install / {}".format(shape, LABELS[other].split(":")[0]),
                       figs.get("engine_install"), figs.get(other), factor)
    for shape, share in UPDATE_TARGETS:
        figs = shapes.get(shape)
        if figs is not None:
            wall_ratio("{}: update / its fresh install".format(shape), figs.get("engine_update"),
                       figs.get("engine_install"), share)
    for shape, factor in WRITTEN_TARGETS:
        figs = shapes.get(shape)
        if figs is None:
            continue
        update = figs.get("engine_update")
        produced = update_produced(figs)
        figure = "{}: update, bytes written / produced".format(shape)
        if not done(update) or "written_bytes" not in update or produced <= 0:
            targets.at_most(figure, None, factor, " ×", "no written or produced figure")
            continue
        written = num(update, "written_bytes")
        floor = written_floor(update)
        targets.at_most(figure, written / produced, factor, " ×",
                        "{:.1f} MB written for {:.1f} MB{}".format(
                            mb(written), mb(produced),
                            "" if floor is None else "; floor {:.1f} MB ({:.2f} ×)".format(
                                mb(floor), floor / produced)))
    if "tiny" in shapes:
        noop = shapes["tiny"].get("engine_noop")
        targets.below("tiny: no-op run", num(noop, "task_s") if done(noop) else None,
                      NOOP_TARGET_S, " s", "command to task_done; {} files".format(
                          (noop or {}).get("release_files", "?")))
    for shape, figs in shapes.items():
        for run, task in TASKS:
            fig = figs.get(run)
            rss, source = task_rss(fig)
            targets.at_most("{}: peak RSS, {}".format(shape, task), rss, RSS_TARGET_MB, " MB",
                            source)
    for shape, figs in shapes.items():
        update = figs.get("engine_update")
        if not done(update):
            targets.exact("{}: update, chunk bytes fetched".format(shape), None, 0,
                          "the update did not complete")
            continue
        if not saw_new_release(update):
            targets.exact("{}: update, chunk bytes fetched".format(shape), None, 0,
                          "the update ran against the release it had ({})".format(
                              update.get("version", "?")))
            continue
        fetched = num(update, "http_chunk_bytes")
        changed = num(update, "changed_stored_bytes")
        counted = num(update, "bytesDownloaded")
        targets.exact("{}: update, chunk bytes fetched".format(shape), fetched, changed,
                      "{} changed chunks; the engine counted {:.0f} B".format(
                          update.get("changed_chunks"), counted))
    core = num(machine, "sha256_core_mb_s")
    for shape, what, share in SCAN_TARGETS:
        figs = shapes.get(shape)
        if figs is None:
            continue
        repair = figs.get("engine_repair")
        release_bytes = num(figs.get("release", {}), "bytes")
        scan = num(repair, "scan_s") if repair else 0.0
        figure = "repair scan, {} ({}), of one SHA-256 core".format(what, shape)
        if not done(repair) or scan <= 0 or core <= 0:
            targets.at_least(figure, None, share, "no scan time or no core figure")
            continue
        rate = mb(release_bytes) / scan
        targets.at_least(figure, rate / core, share,
                         "{:.0f} MB/s against {:.0f} MB/s".format(rate, core))
    targets.print()

    print()
    print("Checks")
    checks = []
    for shape, figs in shapes.items():
        for run in ["engine_install", "engine_update", "casync", "copy_floor"]:
            if run in figs:
                checks.append(("{}: {} equals the release".format(shape, LABELS[run]),
                               figs[run].get("same_tree") == "1"))
        if "engine_update" in figs:
            checks.append(("{}: the update ran against the new release".format(shape),
                           saw_new_release(figs["engine_update"])))
        noop = figs.get("engine_noop", {})
        checks.append(("{}: no-op run wrote and downloaded nothing".format(shape),
                       noop.get("filesWritten") == "0" and noop.get("chunksDownloaded") == "0"))
        checks.append(("{}: repair scan found every file sound".format(shape),
                       figs.get("engine_repair", {}).get("repaired") == "0"))
        for name in ENGINE_RUNS + TOOL_RUNS:
            if name in figs:
                checks.append(("{}: {} exited 0".format(shape, LABELS[name]),
                               figs[name].get("rc") == "0"))
    for text, ok in checks:
        print("  [{}] {}".format("ok" if ok else "FAILED", text))


if __name__ == "__main__":
    main()

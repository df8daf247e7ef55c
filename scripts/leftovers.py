#!/usr/bin/env python3
"""What one run of the test command left running.

Every process that the run starts carries its marker, the environment entry
QUARVEL_TEST_RUN=<id> that scripts/test.sh sets (the tests' helpers pass it on to children given
an environment of their own). This check looks for processes with this run's entry, other than
itself and the processes it runs under, waits up to --wait seconds for them to end by themselves,
then names each one left (pid, working folder, command line), ends it by its pid (SIGKILL) and
exits 1. It exits 0 when nothing is left. Processes of other runs, of other checkouts and of
other users carry another entry or none, and are never touched.
"""
import argparse
import os
import signal
import sys
import time

MARKER = "QUARVEL_TEST_RUN"
STEP_S = 0.2


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def parent_of(pid):
    stat = read(f"/proc/{pid}/stat")
    if stat is None:
        return None
    # The name in parentheses may hold blanks: the fields that follow the last ')'.
    fields = stat[stat.rfind(b")") + 2:].split()
    return int(fields[1]) if len(fields) > 1 else None


def own_line():
    """This process and every process above it."""
    line = set()
    pid = os.getpid()
    while pid and pid not in line:
        line.add(pid)
        pid = parent_of(pid)
    return line


def marked(pid, entry):
    environ = read(f"/proc/{pid}/environ")
    return environ is not None and entry in environ.split(b"\0")


def left(entry, spared):
    out = []
    for name in os.listdir("/proc"):
        if name.isdigit() and int(name) not in spared and marked(int(name), entry):
            out.append(int(name))
    return sorted(out)


def describe(pid):
    try:
        folder = os.readlink(f"/proc/{pid}/cwd")
    except OSError:
        folder = "?"
    command = (read(f"/proc/{pid}/cmdline") or b"").replace(b"\0", b" ").decode(errors="replace")
    return f"pid {pid} in {folder}: {command.strip()}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--run", default=os.environ.get(MARKER, ""),
                        help=f"the run's id (default: this process's {MARKER})")
    parser.add_argument("--wait", type=float, default=10.0,
                        help="seconds to wait for processes that are still ending")
    args = parser.parse_args()
    if not args.run:
        print(f"leftovers: no {MARKER} given: nothing to look for", file=sys.stderr)
        return 2
    entry = f"{MARKER}={args.run}".encode()
    spared = own_line()
    deadline = time.monotonic() + args.wait
    pids = left(entry, spared)
    while pids and time.monotonic() < deadline:
        time.sleep(STEP_S)
        pids = left(entry, spared)
    if not pids:
        print("leftovers: nothing the tests started is still running")
        return 0
    print(f"leftovers: {len(pids)} process(es) the tests started are still running:",
          file=sys.stderr)
    for pid in pids:
        print("  " + describe(pid), file=sys.stderr)
    for pid in pids:
        if marked(pid, entry):  # the same process still (a pid is not reused by another run)
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
    return 1


if __name__ == "__main__":
    sys.exit(main())

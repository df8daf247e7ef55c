#!/usr/bin/env python3
"""Source rules the compiler cannot see: no pause or cancel poll loop, the engine's source health
from its context, raw file calls only in the platform layer, threads started only through
core/async.

Usage: check_sources.py ROOT [FOLDER...]  (folders default to core, app and legacy). Prints one
line per violation ("{file}:{line}: {rule}") and exits 1 when there is any.
"""
import os
import re
import sys


SOURCE_ENDINGS = (".cpp", ".hpp", ".h", ".cc", ".ipp")
RAW_FILE_CALLS = ("open", "openat", "unlink", "unlinkat", "rename", "renameat", "mkdir",
                  "mkdirat", "fsync", "fdatasync")
# A global-scope call (::open) is always the OS's; a bare one counts where an OS header is in.
GLOBAL_CALL = re.compile(r"(?<![\w:.>])::(%s)\s*\(" % "|".join(RAW_FILE_CALLS))
BARE_CALL = re.compile(r"(?<![\w:.>~])(%s)\s*\(" % "|".join(RAW_FILE_CALLS))
OS_HEADER = re.compile(r"#\s*include\s*<(fcntl\.h|unistd\.h|sys/stat\.h|stdio\.h|cstdio)>")
TIMED_WAIT = re.compile(r"\b(sleep_for|sleep_until|wait_for|wait_until)\s*\(")
LOOP_START = re.compile(r"\b(while|for|do)\b")
TASK_FLAG = re.compile(r"\b(paused|cancelled|is_paused|is_cancelled|pause_requested|"
                       r"cancel_requested)\b")
GLOBAL_HEALTH = re.compile(r"SourceHealth\s*::\s*global\s*\(")
# A thread of its own, or one let go: only core/async's helpers start threads (a task with its
# join, work beside the caller, the set of threads nobody awaits), and nothing is detached. The
# HTTP client's loop thread (core/net/curl_loop) is the one other, its own end included.
THREAD_START = re.compile(r"\bstd\s*::\s*(thread|jthread|async)\b(?!\s*::)|\.\s*detach\s*\(\s*\)|"
                          r"\bpthread_create\s*\(")
THREADS_ALLOWED = ("core/async/", "core/net/curl_loop.")
# How far a loop's head may be above its timed wait, and how far below the wait its flag test.
LOOP_REACH = 12
FLAG_REACH = 4


def strip_comments_and_strings(text):
    """The text with comments and string or character literals blanked, lines kept."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            i = n if end < 0 else end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:end]))
            i = end
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * max(0, min(j, n) - i - 1) + (c if j < n else ""))
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def poll_loops(lines):
    """Lines of a timed wait inside a loop that also tests a pause or cancel flag."""
    found = []
    for number, line in enumerate(lines):
        if not TIMED_WAIT.search(line):
            continue
        head = next((k for k in range(number, max(-1, number - LOOP_REACH - 1), -1)
                     if LOOP_START.search(lines[k])), None)
        if head is None:
            continue
        window = lines[head:number + FLAG_REACH + 1]
        if any(TASK_FLAG.search(w) for w in window):
            found.append(number + 1)
    return found


def check_file(root, relative):
    with open(os.path.join(root, relative), encoding="utf-8", errors="replace") as f:
        original = f.read()
    code = strip_comments_and_strings(original)
    lines = code.split("\n")
    problems = []
    for number in poll_loops(lines):
        problems.append((number, "a timed wait polls a pause or cancel flag in a loop "
                                 "(wait on the task token instead)"))
    if relative.startswith("core/install/"):
        for number, line in enumerate(lines, 1):
            if GLOBAL_HEALTH.search(line):
                problems.append((number, "SourceHealth::global() in the engine "
                                         "(take the health table from the engine's context)"))
    if not relative.startswith(THREADS_ALLOWED):
        for number, line in enumerate(lines, 1):
            if THREAD_START.search(line):
                problems.append((number, "a thread started or detached outside core/async "
                                         "(use ThreadTask, Beside or background_threads())"))
    on_handles = not relative.startswith("core/platform/")
    if on_handles:
        bare_counts = OS_HEADER.search(original) is not None
        for number, line in enumerate(lines, 1):
            match = GLOBAL_CALL.search(line) or (bare_counts and BARE_CALL.search(line))
            if match:
                problems.append((number, f"raw {match.group(1)}() outside core/platform "
                                         "(use the platform's Dir/File handles)"))
    return problems


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = argv[1]
    folders = argv[2:] or ["core", "app", "legacy"]
    count = 0
    for folder in folders:
        for base, dirs, files in os.walk(os.path.join(root, folder)):
            dirs.sort()
            for name in sorted(files):
                if not name.endswith(SOURCE_ENDINGS):
                    continue
                relative = os.path.relpath(os.path.join(base, name), root).replace(os.sep, "/")
                for number, rule in check_file(root, relative):
                    print(f"{relative}:{number}: {rule}")
                    count += 1
    if count:
        print(f"{count} source rule violation(s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

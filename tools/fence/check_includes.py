#!/usr/bin/env python3
"""Fails when a module includes a header of a module it does not link.

Reads the link graph from the CMake files: every add_library(NAME ...) names a library of the module
that is the CMakeLists' own folder, and every target_link_libraries(NAME ...) adds the project libraries it
names. A module may include its own headers, those of the libraries it links directly (any
visibility), and those they pass on PUBLIC or INTERFACE. Each '#include "folder/..."' of a module's
sources that names another module's folder must be in that set. Usage:
  check_includes.py ROOT [FOLDER...]   (folders default to core legacy app tools)
Exit status 0 when every include is allowed, 1 with one line per refused include otherwise.
"""
import os
import re
import sys

CALL = re.compile(r"\b(add_library|target_link_libraries)\s*\(([^)]*)\)", re.S)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCE_ENDINGS = (".cpp", ".hpp", ".h", ".cc", ".in")


def strip_comments(text):
    return "\n".join(line.split("#", 1)[0] for line in text.splitlines())


def read_graph(root, folders):
    """Module folder by target, and (public, private) project links by target."""
    folder_of = {}
    links = {}
    for top in folders:
        for here, _, files in os.walk(os.path.join(root, top)):
            if "CMakeLists.txt" not in files:
                continue
            with open(os.path.join(here, "CMakeLists.txt"), encoding="utf-8") as f:
                text = strip_comments(f.read())
            for call, args in CALL.findall(text):
                words = args.split()
                if not words:
                    continue
                name = words[0]
                if call == "add_library":
                    folder_of[name] = os.path.relpath(here, root)
                    links.setdefault(name, (set(), set()))
                    continue
                public, private = links.setdefault(name, (set(), set()))
                into = public
                for word in words[1:]:
                    if word in ("PUBLIC", "INTERFACE"):
                        into = public
                    elif word == "PRIVATE":
                        into = private
                    else:
                        into.add(word)
    return folder_of, links


def allowed_targets(name, links):
    public, private = links.get(name, (set(), set()))
    allowed = {name}
    todo = list(public | private)
    while todo:
        target = todo.pop()
        if target in allowed:
            continue
        allowed.add(target)
        todo.extend(links.get(target, (set(), set()))[0])
    return allowed


def check(root, folders):
    folder_of, links = read_graph(root, folders)
    # A folder is one module even when it builds several libraries: its sources may include what
    # any of them links.
    targets_in = {}
    for target, folder in folder_of.items():
        targets_in.setdefault(folder, set()).add(target)
    # Longest folder first, so "core/net" is not taken for a file of "core/netx".
    module_folders = sorted(targets_in, key=lambda folder: -len(folder))

    def owner(path):
        for folder in module_folders:
            if path == folder or path.startswith(folder + "/"):
                return folder
        return None

    refused = []
    for folder in sorted(targets_in):
        allowed = set()
        for target in targets_in[folder]:
            allowed |= allowed_targets(target, links)
        allowed_folders = {folder_of[t] for t in allowed if t in folder_of}
        names = ", ".join(sorted(targets_in[folder]))
        base = os.path.join(root, folder)
        for here, dirs, files in os.walk(base):
            # A sub-folder with a module of its own is checked as that module.
            dirs[:] = [d for d in dirs
                       if os.path.relpath(os.path.join(here, d), root) not in targets_in]
            for file in sorted(files):
                if not file.endswith(SOURCE_ENDINGS):
                    continue
                path = os.path.join(here, file)
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for included in INCLUDE.findall(text):
                    other = owner(included)
                    if other is not None and other not in allowed_folders:
                        others = ", ".join(sorted(targets_in[other]))
                        refused.append(f"{os.path.relpath(path, root)}: includes {included} "
                                       f"of {others}, which {names} does not link")
    return refused


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = argv[1]
    folders = argv[2:] or ["core", "legacy", "app", "tools"]
    refused = check(root, folders)
    for line in refused:
        print(line)
    if refused:
        print(f"{len(refused)} include(s) outside the link graph", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

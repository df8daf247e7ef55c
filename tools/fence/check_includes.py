#!/usr/bin/env python3
"""The include fence: a library includes only the headers of the libraries it links, every folder
holds at most one library, and no two folders depend on each other.

Reads the link graph from the CMake files: every add_library(NAME ...) and add_executable(NAME ...)
names a target of the CMakeLists' own folder with the sources it lists, and every
target_link_libraries(NAME ...) adds the project libraries it names. A source file belongs to the
target that lists it; a file no target lists (a header, a template) belongs to its folder's
library. A target may include its own folder's headers, those of the libraries it links directly
(any visibility), and those they pass on PUBLIC or INTERFACE. Each '#include "folder/..."' that
names another folder's header must be in that set. Then the folders: one library per folder, and
no folder whose libraries link (directly or through others) a library of a folder that links back.
Usage:
  check_includes.py ROOT [FOLDER...]   (folders default to core legacy app shell tools)
Exit status 0 when every rule holds, 1 with one line per broken rule otherwise.
"""
import os
import re
import sys

CALL = re.compile(r"\b(add_library|add_executable|target_link_libraries)\s*\(([^)]*)\)", re.S)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCE_ENDINGS = (".cpp", ".hpp", ".h", ".cc", ".in")
DEFAULT_FOLDERS = ["core", "legacy", "app", "shell", "tools"]
# Words of add_library/add_executable that are not sources.
TARGET_WORDS = {"STATIC", "SHARED", "MODULE", "OBJECT", "INTERFACE", "IMPORTED", "ALIAS",
                "EXCLUDE_FROM_ALL", "WIN32", "MACOSX_BUNDLE", "GLOBAL"}


def strip_comments(text):
    return "\n".join(line.split("#", 1)[0] for line in text.splitlines())


class Graph:
    def __init__(self):
        self.folder_of = {}   # target -> folder
        self.sources = {}     # target -> set of file names listed
        self.libraries = {}   # folder -> [library targets], in their order
        self.targets = {}     # folder -> [targets]
        self.links = {}       # target -> (public, private)

    def link_sets(self, target):
        return self.links.setdefault(target, (set(), set()))


def read_graph(root, folders):
    graph = Graph()
    for top in folders:
        for here, _, files in os.walk(os.path.join(root, top)):
            if "CMakeLists.txt" not in files:
                continue
            folder = os.path.relpath(here, root)
            with open(os.path.join(here, "CMakeLists.txt"), encoding="utf-8") as f:
                text = strip_comments(f.read())
            for call, args in CALL.findall(text):
                words = args.split()
                if not words:
                    continue
                name = words[0]
                if call in ("add_library", "add_executable"):
                    if "INTERFACE" in words[1:] or "IMPORTED" in words[1:] or "ALIAS" in words[1:]:
                        continue
                    graph.folder_of[name] = folder
                    graph.sources[name] = {w for w in words[1:] if w not in TARGET_WORDS}
                    graph.targets.setdefault(folder, []).append(name)
                    if call == "add_library":
                        graph.libraries.setdefault(folder, []).append(name)
                    graph.link_sets(name)
                    continue
                public, private = graph.link_sets(name)
                into = public
                for word in words[1:]:
                    if word in ("PUBLIC", "INTERFACE"):
                        into = public
                    elif word == "PRIVATE":
                        into = private
                    else:
                        into.add(word)
    return graph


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


def header_owners(graph, folder):
    """The targets whose headers a file of folder that no target lists is: the folder's library,
    or every target of a folder that has none."""
    return graph.libraries.get(folder) or graph.targets.get(folder, [])


def folder_cycles(graph):
    """The groups of folders that depend on each other, each sorted, through project links."""
    depends = {}
    for target, folder in graph.folder_of.items():
        public, private = graph.links.get(target, (set(), set()))
        for other in public | private:
            other_folder = graph.folder_of.get(other)
            if other_folder is not None and other_folder != folder:
                depends.setdefault(folder, set()).add(other_folder)
    # Tarjan's strongly connected components, without recursion.
    index, low, on_stack, stack, groups = {}, {}, set(), [], []
    counter = 0
    for start in sorted(set(graph.folder_of.values())):
        if start in index:
            continue
        work = [(start, iter(sorted(depends.get(start, ()))))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            child = next(children, None)
            if child is None:
                work.pop()
                if work:
                    parent = work[-1][0]
                    low[parent] = min(low[parent], low[node])
                if low[node] == index[node]:
                    group = []
                    while True:
                        member = stack.pop()
                        on_stack.discard(member)
                        group.append(member)
                        if member == node:
                            break
                    if len(group) > 1:
                        groups.append(sorted(group))
            elif child not in index:
                index[child] = low[child] = counter
                counter += 1
                stack.append(child)
                on_stack.add(child)
                work.append((child, iter(sorted(depends.get(child, ())))))
            elif child in on_stack:
                low[node] = min(low[node], index[child])
    return sorted(groups)


def check(root, folders):
    graph = read_graph(root, folders)
    broken = []
    for folder in sorted(graph.libraries):
        names = graph.libraries[folder]
        if len(names) > 1:
            broken.append(f"{folder}: holds {len(names)} libraries ({', '.join(names)}); "
                          f"a folder is one library")
    for group in folder_cycles(graph):
        broken.append(f"folders depend on each other: {', '.join(group)}")

    # Longest folder first, so "core/net" is not taken for a file of "core/netx".
    module_folders = sorted(graph.targets, key=lambda folder: -len(folder))

    def owner(path):
        for folder in module_folders:
            if path.startswith(folder + "/"):
                return folder
        return None

    for folder in sorted(graph.targets):
        base = os.path.join(root, folder)
        for here, dirs, files in os.walk(base):
            # A sub-folder with targets of its own is checked as that folder.
            dirs[:] = [d for d in dirs
                       if os.path.relpath(os.path.join(here, d), root) not in graph.targets]
            for file in sorted(files):
                if not file.endswith(SOURCE_ENDINGS):
                    continue
                path = os.path.join(here, file)
                relative_name = os.path.relpath(path, base)
                listing = [t for t in graph.targets[folder] if relative_name in graph.sources[t]]
                checked_as = listing or header_owners(graph, folder)
                allowed = set()
                for target in checked_as:
                    allowed |= allowed_targets(target, graph.links)
                names = ", ".join(sorted(checked_as))
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for included in INCLUDE.findall(text):
                    other = owner(included)
                    if other is None or other == folder:
                        continue
                    owners = header_owners(graph, other)
                    if not any(t in allowed for t in owners):
                        broken.append(f"{os.path.relpath(path, root)}: includes {included} "
                                      f"of {', '.join(sorted(owners))}, which {names} does not "
                                      f"link")
    return broken


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = argv[1]
    folders = argv[2:] or DEFAULT_FOLDERS
    broken = check(root, folders)
    for line in broken:
        print(line)
    if broken:
        print(f"{len(broken)} rule(s) of the include fence broken", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/env python3
"""The include fence: an include outside a library's link graph fails, one inside passes; a
folder of two libraries fails, and so do two folders that depend on each other."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(__file__), "..", "..", "..", "tools", "fence",
                       "check_includes.py")


def write(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w", encoding="utf-8") as f:
        f.write(text)


def make_tree(root):
    write(root, "core/base/CMakeLists.txt", "add_library(x_base STATIC error.cpp)\n")
    write(root, "core/base/error.cpp", '#include "core/base/error.hpp"\n')
    write(root, "core/text/CMakeLists.txt",
          "# text links base only\nadd_library(x_text STATIC utf8.cpp)\n"
          "target_link_libraries(x_text PUBLIC x_base)\n")
    write(root, "core/text/utf8.cpp", '#include "core/base/error.hpp"\n#include <string>\n')
    write(root, "core/log/CMakeLists.txt",
          "add_library(x_log STATIC log.cpp)\ntarget_link_libraries(x_log PRIVATE x_text)\n")
    # log links text, which passes base on (PUBLIC).
    write(root, "core/log/log.cpp", '#include "core/text/utf8.hpp"\n#include "core/base/e.hpp"\n')
    write(root, "app/state/CMakeLists.txt",
          "add_library(x_state STATIC launcher.cpp)\n"
          "target_link_libraries(x_state PUBLIC x_log)\n")
    write(root, "app/state/launcher.cpp", '#include "core/log/log.hpp"\n')
    # The shell links state; its program is a target of its own that links more.
    write(root, "shell/CMakeLists.txt",
          "add_library(x_shell STATIC gtk.cpp)\n"
          "target_link_libraries(x_shell PRIVATE x_state)\n"
          "add_executable(x-program main.cpp)\n"
          "target_link_libraries(x-program PRIVATE x_shell x_text)\n")
    write(root, "shell/gtk.cpp", '#include "app/state/launcher.hpp"\n#include "shell/gtk.hpp"\n')
    write(root, "shell/main.cpp", '#include "core/text/utf8.hpp"\n#include "shell/gtk.hpp"\n')


def run(root):
    return subprocess.run([sys.executable, CHECKER, root, "core", "app", "shell"],
                          capture_output=True, text=True, timeout=60)


class FenceTest(unittest.TestCase):
    def test_includes_inside_the_link_graph_pass(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root)
            result = run(root)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_includes_outside_the_link_graph_fail(self):
        cases = [
            ("upward include of app from core", "core/text/utf8.cpp", "app/state/launcher.hpp"),
            ("a module linked by nobody below", "core/base/error.cpp", "core/text/utf8.hpp"),
            # log links text PRIVATE, so state (linking log) does not see text.
            ("a private link is not passed on", "app/state/launcher.cpp", "core/text/utf8.hpp"),
            # The shell's library does not see what only the program links.
            ("a shell/ include outside its links", "shell/gtk.cpp", "core/text/utf8.hpp"),
        ]
        for name, file, included in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                make_tree(root)
                with open(os.path.join(root, file), "a", encoding="utf-8") as f:
                    f.write(f'#include "{included}"\n')
                result = run(root)
                self.assertEqual(result.returncode, 1, name)
                self.assertIn(f"{file}: includes {included}", result.stdout, name)

    def test_a_folder_is_one_library(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root)
            with open(os.path.join(root, "app/state/CMakeLists.txt"), "a", encoding="utf-8") as f:
                f.write("add_library(x_snapshot STATIC snapshot.cpp)\n")
            result = run(root)
            self.assertEqual(result.returncode, 1)
            self.assertIn("app/state: holds 2 libraries (x_state, x_snapshot)", result.stdout)

    def test_two_folders_that_depend_on_each_other_fail(self):
        cases = [
            ("a direct pair", "target_link_libraries(x_text PRIVATE x_log)\n",
             "core/log, core/text"),
            # base -> state -> log -> text -> base: every folder on the way is in the group.
            ("a longer way round", "target_link_libraries(x_base PRIVATE x_state)\n",
             "app/state, core/base, core/log, core/text"),
        ]
        for name, line, group in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                make_tree(root)
                folder = "core/text" if "x_text" in line.split("(")[1] else "core/base"
                with open(os.path.join(root, folder, "CMakeLists.txt"), "a",
                          encoding="utf-8") as f:
                    f.write(line)
                result = run(root)
                self.assertEqual(result.returncode, 1, name)
                self.assertIn(f"folders depend on each other: {group}", result.stdout, name)

    def test_the_project_itself_keeps_its_fences(self):
        root = os.environ.get("QUARVEL_SOURCE_DIR") or os.path.join(
            os.path.dirname(__file__), "..", "..", "..")
        result = subprocess.run([sys.executable, CHECKER, root], capture_output=True, text=True,
                                timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()

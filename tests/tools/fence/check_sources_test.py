#!/usr/bin/env python3
"""The source rules: each planted violation fails the check, the sound forms beside it pass."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(__file__), "..", "..", "..", "tools", "fence",
                       "check_sources.py")

SOUND = {
    "core/platform/file_posix.cpp":
        "#include <fcntl.h>\nint f() { return ::open(\"x\", 0) + ::fdatasync(3); }\n",
    "core/install/engine.cpp":
        "// ::unlink(path) and rename(a, b) in a comment are not calls\n"
        "void f(Env& env) { env.health->cooling(url); dir.remove_file(\"x\"); file.sync_data(); }\n"
        "const char* t = \"::rename(a, b)\";\n",
    "core/install/gate.cpp":
        "asio::awaitable<void> gate(TaskToken& t) {\n"
        "  while (t.paused())\n"
        "    co_await t.until_running();\n"
        "}\n",
    "core/repair/reader.cpp":
        "void nap() {\n  while (full()) {\n    if (stop_) return;\n"
        "    std::this_thread::sleep_for(d);\n  }\n}\n",
    "app/site/open.cpp":
        "#include \"app/site/open.hpp\"\nvoid f() { open(serialized); platform::rename(a); }\n",
    "core/async/thread_task.hpp":
        "void f() { std::thread t(run); t.join(); }\n",
    "core/repair/scan.cpp":
        "// a std::thread or std::async in a comment, and a thread's id, are not starts\n"
        "std::thread::id id = std::this_thread::get_id();\n"
        "auto t = async::ThreadTask<void>::try_start(work, \"scan\");\n",
}

VIOLATIONS = [
    ("a pause poll loop", "core/install/pacing.cpp",
     "void wait(Control& c) {\n  while (c.paused.load()) {\n"
     "    std::this_thread::sleep_for(step);\n  }\n}\n",
     "core/install/pacing.cpp:3: a timed wait polls"),
    ("a cancel poll with a condition variable", "app/tasks/update.cpp",
     "void wait() {\n  for (;;) {\n    cv.wait_for(lock, step);\n"
     "    if (control->cancelled())\n      return;\n  }\n}\n",
     "app/tasks/update.cpp:3: a timed wait polls"),
    ("the process-wide health table in the engine", "core/install/run.cpp",
     "void f() {\n  auto& h = net::SourceHealth::global();\n}\n",
     "core/install/run.cpp:2: SourceHealth::global()"),
    ("a raw open", "core/log/log.cpp", "int f() {\n  return ::open(p, O_RDONLY);\n}\n",
     "core/log/log.cpp:2: raw open()"),
    ("a raw unlinkat", "legacy/removal.cpp", "void f() { ::unlinkat(fd, n, 0); }\n",
     "legacy/removal.cpp:1: raw unlinkat()"),
    ("a bare rename with the OS header in", "app/state/session.cpp",
     "#include <cstdio>\nvoid f() {\n  rename(a, b);\n}\n", "app/state/session.cpp:3: raw rename()"),
    ("a raw fsync", "core/records/store.cpp", "void f() { (void)::fsync(fd); }\n",
     "core/records/store.cpp:1: raw fsync()"),
    ("a raw mkdir", "core/content/cache.cpp", "void f() { ::mkdir(p, 0700); }\n",
     "core/content/cache.cpp:1: raw mkdir()"),
    ("a thread of its own", "core/install/flush.cpp", "void f() {\n  std::thread t(run);\n}\n",
     "core/install/flush.cpp:2: a thread started"),
    ("a detached thread", "app/tasks/game.cpp", "void f() { watcher.detach(); }\n",
     "app/tasks/game.cpp:1: a thread started or detached"),
    ("std::async", "core/repair/hash.cpp", "auto f = std::async(std::launch::async, work);\n",
     "core/repair/hash.cpp:1: a thread started"),
    ("a jthread", "app/site/opener.cpp", "std::jthread reaper([] {});\n",
     "app/site/opener.cpp:1: a thread started"),
]


def write(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "a", encoding="utf-8") as f:
        f.write(text)


def make_tree(root):
    for path, text in SOUND.items():
        write(root, path, text)


def run(root):
    return subprocess.run([sys.executable, CHECKER, root], capture_output=True, text=True,
                          timeout=60)


class CheckSourcesTest(unittest.TestCase):
    def test_the_sound_forms_pass(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root)
            result = run(root)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_each_planted_violation_fails(self):
        for name, path, text, expected in VIOLATIONS:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                make_tree(root)
                write(root, path, text)
                result = run(root)
                self.assertEqual(result.returncode, 1, name + ": " + result.stdout)
                self.assertIn(expected, result.stdout, name)
                self.assertEqual(len(result.stdout.strip().split("\n")), 1, result.stdout)

    def test_the_global_health_table_counts_only_in_the_engine(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root)
            write(root, "app/commands/env.hpp", "auto* h = &net::SourceHealth::global();\n")
            result = run(root)
            self.assertEqual(result.returncode, 0, result.stdout)

    def test_the_project_itself_keeps_the_rules(self):
        root = os.environ.get("QUARVEL_SOURCE_DIR") or os.path.join(
            os.path.dirname(__file__), "..", "..", "..")
        result = run(root)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""The test command's check for what the tests left running, on real processes: only those of
its own run are named and ended, one that ends within the wait counts as gone, and the check
never takes itself or the shell it runs under for a leftover."""
import os
import signal
import subprocess
import sys
import time
import unittest
import uuid

SOURCE = os.environ.get("QUARVEL_SOURCE_DIR",
                        os.path.join(os.path.dirname(__file__), "..", ".."))
CHECK = os.path.join(SOURCE, "scripts", "leftovers.py")
MARKER = "QUARVEL_TEST_RUN"
PR_SET_PDEATHSIG = 1


def end_with_this_test():
    import ctypes
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Leftovers(unittest.TestCase):
    def setUp(self):
        self.run_id = "check-" + uuid.uuid4().hex
        self.started = []

    def tearDown(self):
        for p in self.started:
            if p.poll() is None:
                p.kill()
            p.wait(timeout=10)

    def start(self, seconds, run_id):
        env = dict(os.environ, **{MARKER: run_id})
        p = subprocess.Popen(["sleep", str(seconds)], env=env, preexec_fn=end_with_this_test)
        self.started.append(p)
        return p

    def check(self, *extra, shell=False):
        env = dict(os.environ, **{MARKER: self.run_id})
        command = [sys.executable, CHECK] + list(extra)
        if shell:  # under a shell that carries the marker itself, as scripts/test.sh does
            command = ["bash", "-c", " ".join(command) + "; exit $?"]
        return subprocess.run(command, env=env, capture_output=True, text=True, timeout=60)

    def test_names_and_ends_only_what_its_own_run_left(self):
        mine = self.start(60, self.run_id)
        other = self.start(60, "another-run")
        result = self.check("--wait", "0.5")
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn(f"pid {mine.pid} ", result.stderr)
        self.assertIn("sleep 60", result.stderr)
        self.assertNotIn(f"pid {other.pid} ", result.stderr)
        self.assertEqual(mine.wait(timeout=10), -signal.SIGKILL, "the leftover is ended")
        self.assertIsNone(other.poll(), "another run's process is left alone")

    def test_a_process_that_ends_within_the_wait_is_no_leftover(self):
        self.start(0.5, self.run_id)
        result = self.check("--wait", "20")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_the_check_and_its_shell_are_never_leftovers(self):
        for shell in (False, True):
            with self.subTest(shell=shell):
                result = self.check("--wait", "0", shell=shell)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertIn("nothing", result.stdout)

    def test_without_a_run_it_refuses(self):
        env = {k: v for k, v in os.environ.items() if k != MARKER}
        result = subprocess.run([sys.executable, CHECK], env=env, capture_output=True, text=True,
                                timeout=60)
        self.assertEqual(result.returncode, 2)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""The build's trust settings on real configures of this source tree: the committed test update
key or certificate (under any name) gives a warning naming the settings and an install that is
refused, unless QUARVEL_TEST_KEYS marks a test build; a deployment's own key and certificate give
neither. Nothing is compiled: the install copies a stand-in for the program."""
import base64
import os
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.environ.get("QUARVEL_SOURCE_DIR",
                        os.path.join(os.path.dirname(__file__), "..", ".."))
TEST_KEY = os.path.join(SOURCE, "tools", "update_key", "update_key.pub")
TEST_CERT = os.path.join(SOURCE, "tools", "service", "certs", "service.pem")
STEP_SECONDS = 240  # one configure or install, on a loaded machine
WARNING = "This build trusts the committed test values"
REFUSED = "install refused"


def run(args):
    """The exit code and the output, its white space runs made one space (CMake wraps messages)."""
    done = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=STEP_SECONDS, check=False)
    return done.returncode, " ".join(done.stdout.split())


class Deployment(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="quarvel-deploy-")
        cls.build = os.path.join(cls.tmp, "build")
        # A deployment's own pair: a minisign public key and a self-signed certificate.
        cls.own_key = os.path.join(cls.tmp, "own.pub")
        with open(cls.own_key, "w", encoding="ascii") as f:
            key = base64.b64encode(b"Ed" + os.urandom(40)).decode("ascii")
            f.write(f"untrusted comment: minisign public key of the deployment\n{key}\n")
        cls.own_cert = os.path.join(cls.tmp, "own.pem")
        code, out = run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                         "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=deployment", "-days",
                         "1", "-keyout", os.path.join(cls.tmp, "own.key"), "-out", cls.own_cert])
        if code != 0:
            raise RuntimeError(out)
        # The test certificate under another name, with other line ends, beside the own one.
        cls.copied_cert = os.path.join(cls.tmp, "bundle.pem")
        with open(TEST_CERT, encoding="ascii") as f:
            test_text = f.read()
        with open(cls.own_cert, encoding="ascii") as f:
            own_text = f.read()
        with open(cls.copied_cert, "w", encoding="ascii", newline="") as f:
            f.write(own_text + test_text.replace("\n", "\r\n"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def configure(self, key, cert, test_build):
        code, out = run(["cmake", "-S", SOURCE, "-B", self.build, "-G", "Ninja",
                         "-DQUARVEL_BUILD_TESTS=OFF", "-DQUARVEL_BUILD_BENCH=OFF",
                         f"-DQUARVEL_UPDATE_KEY={key}", f"-DQUARVEL_PIN_CERT={cert}",
                         f"-DQUARVEL_TEST_KEYS={'ON' if test_build else 'OFF'}"])
        self.assertEqual(code, 0, out)
        return out

    def install(self, prefix):
        program = os.path.join(self.build, "shell", "quarvel-launcher")
        os.makedirs(os.path.dirname(program), exist_ok=True)
        with open(program, "w", encoding="ascii") as f:
            f.write("stand-in for the program\n")
        os.chmod(program, 0o755)
        return run(["cmake", "--install", self.build, "--prefix", prefix])

    def test_table(self):
        cases = [
            # name, key, cert, test build, settings the warning names (none: no warning)
            ("the defaults", TEST_KEY, TEST_CERT, False,
             ["QUARVEL_UPDATE_KEY", "QUARVEL_PIN_CERT"]),
            ("the defaults in a test build", TEST_KEY, TEST_CERT, True,
             ["QUARVEL_UPDATE_KEY", "QUARVEL_PIN_CERT"]),
            ("a deployment's own key and certificate", self.own_key, self.own_cert, False, []),
            ("the test certificate copied into a bundle", self.own_key, self.copied_cert, False,
             ["QUARVEL_PIN_CERT"]),
            ("the test key with the own certificate", TEST_KEY, self.own_cert, False,
             ["QUARVEL_UPDATE_KEY"]),
        ]
        for i, (name, key, cert, test_build, named) in enumerate(cases):
            with self.subTest(name):
                out = self.configure(key, cert, test_build)
                warned = WARNING in out
                self.assertEqual(warned, bool(named), out)
                if warned:
                    line = out[out.index(WARNING):].split(".", 1)[0]
                    for setting in ("QUARVEL_UPDATE_KEY", "QUARVEL_PIN_CERT"):
                        self.assertEqual(setting in line, setting in named, line)
                    self.assertIn("A deployment sets QUARVEL_UPDATE_KEY", out)
                prefix = os.path.join(self.tmp, f"prefix{i}")
                code, out = self.install(prefix)
                installed = os.path.join(prefix, "bin", "quarvel-launcher")
                if named and not test_build:
                    self.assertNotEqual(code, 0, out)
                    self.assertIn(REFUSED, out)
                    self.assertIn(" and ".join(named) + " hold the committed test values", out)
                    self.assertIn("QUARVEL_TEST_KEYS=ON", out)
                    self.assertFalse(os.path.exists(prefix), "nothing is copied")
                else:
                    self.assertEqual(code, 0, out)
                    self.assertNotIn(REFUSED, out)
                    self.assertTrue(os.access(installed, os.X_OK), out)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""The play mode of the local service, against a real instance on 127.0.0.1 free ports."""
import base64
import ctypes
import json
import os
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

SOURCE = os.environ.get("QUARVEL_SOURCE_DIR",
                        os.path.join(os.path.dirname(__file__), "..", "..", ".."))
SERVICE = os.path.join(SOURCE, "tools", "service", "quarvel_service.py")
CERT = os.path.join(SOURCE, "tools", "service", "certs", "service.pem")
KEY = os.path.join(SOURCE, "tools", "service", "certs", "service.key")
START_LIMIT_S = 60
PASSWORD = "correct horse 1"


PR_SET_PDEATHSIG = 1


def end_with_this_test():
    """Run in the service's process before its program: the kernel kills it when this test's
    process ends, however it ends."""
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def write_atomic(path, value):
    write(path + ".new", json.dumps(value).encode("utf-8"))
    os.replace(path + ".new", path)


def make_release(root, version, chunk):
    """A small packed tree: its channel index, its manifest and one chunk."""
    index = {"channels": {"stable": {"linux-x86_64": {"version": version}}}}
    write(os.path.join(root, "channels.json"), json.dumps(index).encode("utf-8"))
    write(os.path.join(root, "stable", "linux-x86_64", "current.json"),
          json.dumps({"version": version}).encode("utf-8"))
    write(os.path.join(root, "chunks", chunk[:2], chunk + ".zst"), (version * 100).encode("ascii"))


class Service:
    def __init__(self, folder, extra=()):
        self.folder = folder
        self.state = os.path.join(folder, "state")
        self.log = os.path.join(folder, "requests.log")
        port_file = os.path.join(folder, "ports.json")
        if os.path.exists(port_file):
            os.remove(port_file)
        command = [sys.executable, SERVICE, "--play", "--state", self.state,
                   "--release", "1.0.0=" + os.path.join(folder, "v1"),
                   "--release", "2.0.0=" + os.path.join(folder, "v2"),
                   "--cert", CERT, "--key", KEY, "--port-file", port_file,
                   "--request-log", self.log]
        for role in ("api", "relay", "origin", "mirror"):
            command += ["--listen", role + "=127.0.0.1:0"]
        self.process = subprocess.Popen(command + list(extra), stdout=subprocess.DEVNULL,
                                        preexec_fn=end_with_this_test)
        deadline = time.monotonic() + START_LIMIT_S
        while not os.path.exists(port_file):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("the service did not start")
            time.sleep(0.05)
        with open(port_file, encoding="ascii") as f:
            self.ports = json.load(f)
        self.tls = ssl.create_default_context(cafile=CERT)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(timeout=30)

    def request(self, role, path, body=None, token=None, method=None):
        url = "https://127.0.0.1:%d%s" % (self.ports[role], path)
        data = None if body is None else (body if isinstance(body, bytes)
                                          else json.dumps(body).encode("utf-8"))
        r = urllib.request.Request(url, data=data, method=method)
        r.add_header("Content-Type", "application/json")
        if token:
            r.add_header("Authorization", "Bearer " + token)
        try:
            with urllib.request.urlopen(r, context=self.tls, timeout=60) as answer:
                return answer.status, answer.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def api(self, path, body, token=None, role="api"):
        status, data = self.request(role, path, body, token)
        return status, (json.loads(data) if data else None)

    def control(self, **values):
        value = {"current": "1.0.0", "maintenance": False, "launcher_update": False, "fail": None}
        value.update(values)
        write_atomic(os.path.join(self.state, "control.json"), value)


class PlayServiceTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.folder = self.tmp.name
        make_release(os.path.join(self.folder, "v1"), "1.0.0", "aa" + "1" * 62)
        make_release(os.path.join(self.folder, "v2"), "2.0.0", "bb" + "2" * 62)
        self.service = Service(self.folder)

    def tearDown(self):
        self.service.stop()
        self.tmp.cleanup()

    def register(self, name="Pilot", password=PASSWORD):
        status, session = self.service.api("/auth/register", {"name": name, "password": password})
        self.assertEqual(status, 200, session)
        return session

    def test_register_keeps_only_a_salted_hash_and_the_session_outlives_a_restart(self):
        session = self.register()
        self.assertEqual((session["name"], session["playerId"]), ("Pilot", 1))
        second = self.register("Navigator")
        self.assertEqual(second["playerId"], 2)
        self.assertNotEqual(session["token"], second["token"])
        for name in os.listdir(self.service.state):
            path = os.path.join(self.service.state, name)
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    stored = f.read()
                self.assertNotIn(PASSWORD.encode(), stored, name)
                self.assertNotIn(session["token"].encode(), stored, name)

        self.service.stop()
        self.service = Service(self.folder)
        status, check = self.service.api("/auth/check", {}, session["token"])
        self.assertEqual((status, check), (200, {"name": "Pilot", "playerId": 1}))
        status, again = self.service.api("/auth/login", {"name": "pilot", "password": PASSWORD})
        self.assertEqual((status, again["name"]), (200, "Pilot"))

    def test_registration_answers_the_page_codes(self):
        self.register()
        cases = [
            ("pIlOt", PASSWORD, 409, "name-taken"),
            ("Ab", PASSWORD, 400, "name-short"),
            ("A" * 17, PASSWORD, 400, "name-long"),
            ("1abc", PASSWORD, 400, "name-start"),
            ("ab cd", PASSWORD, 400, "name-symbols"),
            ("abcЖ", PASSWORD, 400, "name-mixed"),
            ("Orbit", "short", 400, "password-short"),
            ("Orbit", "x" * 65, 400, "password-long"),
        ]
        for name, password, status, code in cases:
            with self.subTest(name=name, password=password):
                self.assertEqual(
                    self.service.api("/auth/register", {"name": name, "password": password}),
                    (status, {"error": code}))
        for name in ("abc", "A" * 16, "Жук_2-ш", "Ёж1"):
            with self.subTest(name=name):
                self.assertEqual(self.register(name)["name"], name)

    def test_a_bad_password_is_refused_and_five_failures_lock_the_name(self):
        self.register()
        wrong = {"name": "Pilot", "password": "wrong password"}
        for attempt in range(5):
            with self.subTest(attempt=attempt):
                self.assertEqual(self.service.api("/auth/login", wrong),
                                 (401, {"error": "wrong-name-or-password"}))
        self.assertEqual(self.service.api("/auth/login", {"name": "PILOT", "password": PASSWORD}),
                         (429, {"error": "too-many-attempts"}))
        self.assertEqual(self.service.api("/auth/login", {"name": "Nobody", "password": PASSWORD}),
                         (401, {"error": "wrong-name-or-password"}))

    def test_launch_codes_need_a_live_session_on_either_way_in(self):
        session = self.register()
        codes = set()
        for role in ("api", "relay"):
            status, answer = self.service.api("/auth/launch", {}, session["token"], role)
            self.assertEqual(status, 200)
            codes.add(answer["code"])
        self.assertEqual(len(codes), 2)
        self.assertGreaterEqual(min(len(c) for c in codes), 16)
        for token in (None, "not-a-token"):
            with self.subTest(token=token):
                self.assertEqual(self.service.api("/auth/launch", {}, token),
                                 (401, {"error": "session-expired"}))
        self.assertEqual(self.service.api("/auth/logout", {}, session["token"]), (200, {}))
        self.assertEqual(self.service.api("/auth/launch", {}, session["token"]),
                         (401, {"error": "session-expired"}))

    def test_reports_are_kept_as_sent(self):
        session = self.register()
        report = '{"kind":"crash","text":"Ошибка \\u0000 здесь","n":[1,2]}'.encode("utf-8")
        status, answer = self.service.api("/report", report, session["token"])
        self.assertEqual(status, 200)
        folder = os.path.join(self.service.state, "reports")
        files = os.listdir(folder)
        self.assertEqual(files, [answer["id"] + ".json"])
        with open(os.path.join(folder, files[0]), "rb") as f:
            self.assertEqual(f.read(), report)
        for body in (b"not json", b"[1,2]", b"\xff\xfe"):
            with self.subTest(body=body):
                self.assertEqual(self.service.api("/report", body, session["token"]),
                                 (400, {"error": "bad-report"}))
        self.assertEqual(self.service.api("/report", report), (401, {"error": "session-expired"}))
        self.assertEqual(len(os.listdir(folder)), 1)

    def test_the_current_release_picks_index_and_manifest_while_chunks_of_every_release_stay(self):
        def version(role):
            status, data = self.service.request(role, "/quarvel/channels.json")
            self.assertEqual(status, 200)
            return json.loads(data)["channels"]["stable"]["linux-x86_64"]["version"]

        old_chunk = "/quarvel/chunks/aa/aa%s.zst" % ("1" * 62)
        new_chunk = "/quarvel/chunks/bb/bb%s.zst" % ("2" * 62)
        self.assertEqual([version("origin"), version("mirror")], ["1.0.0", "1.0.0"])
        self.service.control(current="2.0.0")
        self.assertEqual([version("origin"), version("mirror")], ["2.0.0", "2.0.0"])
        status, manifest = self.service.request("origin", "/quarvel/stable/linux-x86_64/current.json")
        self.assertEqual((status, json.loads(manifest)["version"]), (200, "2.0.0"))
        for path, body in ((old_chunk, b"1.0.0" * 100), (new_chunk, b"2.0.0" * 100)):
            self.assertEqual(self.service.request("mirror", path), (200, body))
        for path in ("/quarvel/../v1/channels.json", "/quarvel/chunks//x", "/other/channels.json",
                     "/quarvel/chunks/aa/missing.zst"):
            with self.subTest(path=path):
                self.assertEqual(self.service.request("origin", path)[0], 404)
        self.service.control(current="9.9.9")  # no such release: the last good control stays
        self.assertEqual(version("origin"), "2.0.0")

    def test_maintenance_is_announced_first_and_closes_the_api_and_the_index_when_it_begins(self):
        session = self.register()
        status, live = self.service.request("origin", "/quarvel/live.json")
        self.assertNotIn("maintenance", json.loads(live))

        # Announced an hour ahead: the window is in live.json, everything still answers.
        self.service.control(maintenance=True, maintenance_notice_s=3600)
        window = json.loads(self.service.request("mirror", "/quarvel/live.json")[1])["maintenance"]
        now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
        self.assertLess(now, window["startsIso"])
        self.assertLess(window["startsIso"], window["untilIso"])
        self.assertEqual(self.service.api("/auth/launch", {}, session["token"])[0], 200)
        self.assertEqual(self.service.request("origin", "/quarvel/channels.json")[0], 200)

        # Switched on again with no notice: the window runs now and the service is closed.
        self.service.control(maintenance=False)
        self.assertEqual(self.service.request("origin", "/quarvel/channels.json")[0], 200)
        self.service.control(maintenance=True, maintenance_notice_s=0)
        self.assertEqual(self.service.api("/auth/login", {"name": "Pilot", "password": PASSWORD})[0],
                         503)
        self.assertEqual(self.service.api("/auth/launch", {}, session["token"])[0], 503)
        for path in ("/quarvel/channels.json", "/quarvel/stable/linux-x86_64/current.json"):
            self.assertEqual(self.service.request("mirror", path)[0], 503)
        window = json.loads(self.service.request("mirror", "/quarvel/live.json")[1])["maintenance"]
        now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
        self.assertLessEqual(window["startsIso"], now)
        self.assertLess(now, window["untilIso"])
        self.service.control(maintenance=False)
        self.assertEqual(self.service.api("/auth/launch", {}, session["token"])[0], 200)
        self.assertNotIn("maintenance",
                         json.loads(self.service.request("origin", "/quarvel/live.json")[1]))

    def test_a_named_failure_answers_sign_in_until_cleared(self):
        self.register()
        good = {"name": "Pilot", "password": PASSWORD}
        cases = [
            ("account-banned", 403, {"error": "account-banned"}),
            ("wrong-name-or-password", 401, {"error": "wrong-name-or-password"}),
            ("legal-required", 403, {"error": "legal-required"}),
            ("bad-credentials", 401, None),
            ("network", 404, None),
            ("http-502", 502, None),
        ]
        for code, status, body in cases:
            with self.subTest(code=code):
                self.service.control(fail=code)
                self.assertEqual(self.service.api("/auth/login", good), (status, body))
                self.assertEqual(self.service.api("/auth/register", good)[0], status)
        self.service.control(fail=None)
        self.assertEqual(self.service.api("/auth/login", good)[0], 200)

    def test_news_pictures_live_look_and_no_update_offer_by_default(self):
        status, news = self.service.request("origin", "/quarvel/news.json")
        items = json.loads(news)
        self.assertEqual(status, 200)
        self.assertTrue(items)
        for item in items:
            status, picture = self.service.request("mirror", "/quarvel/" + item["image"])
            self.assertEqual((status, picture[:8]), (200, b"\x89PNG\r\n\x1a\n"))
        live = json.loads(self.service.request("origin", "/quarvel/live.json")[1])
        self.assertEqual([len(live["seasons"]), len(live["events"])], [1, 1])
        self.assertEqual(
            self.service.request("origin", "/quarvel/launcher/latest-linux-x86_64.json")[0], 204)

    def test_the_request_log_never_holds_a_password_or_a_token(self):
        session = self.register()
        self.service.api("/auth/login", {"name": "Pilot", "password": PASSWORD})
        self.service.api("/auth/launch", {}, session["token"], "relay")
        with open(self.service.log, "rb") as f:
            text = f.read()
        lines = [json.loads(line) for line in text.splitlines()]
        self.assertNotIn(PASSWORD.encode(), text)
        self.assertNotIn(session["token"].encode(), text)
        self.assertEqual([(r["listener"], r["path"]) for r in lines],
                         [("api", "/auth/register"), ("api", "/auth/login"),
                          ("relay", "/auth/launch")])
        self.assertTrue(lines[2]["authorization"].startswith("Bearer sha256:"))


class LauncherUpdateTest(unittest.TestCase):
    def test_the_offer_carries_a_signature_of_the_served_package(self):
        with tempfile.TemporaryDirectory() as folder:
            make_release(os.path.join(folder, "v1"), "1.0.0", "aa" + "1" * 62)
            make_release(os.path.join(folder, "v2"), "2.0.0", "bb" + "2" * 62)
            package = os.path.join(folder, "package")
            write(os.path.join(package, "quarvel-launcher"), b"\x7fELF new launcher")
            write(os.path.join(package, "version"), b"7.0.1\n")
            service = Service(folder, ["--launcher-update", package])
            try:
                service.control(launcher_update=True)
                status, data = service.request("origin",
                                               "/quarvel/launcher/latest-linux-x86_64.json")
                offer = json.loads(data)
                self.assertEqual((status, offer["version"]), (200, "7.0.1"))
                lines = base64.b64decode(offer["signature"]).decode("ascii").splitlines()
                self.assertEqual(lines[2], "trusted comment: quarvel-launcher 7.0.1")
                self.assertEqual(base64.b64decode(lines[1])[:2], b"ED")
                path = offer["url"].split(":%d" % service.ports["origin"], 1)[1]
                self.assertEqual(service.request("origin", path), (200, b"\x7fELF new launcher"))
                service.control(launcher_update=False)
                self.assertEqual(
                    service.request("mirror", "/quarvel/launcher/latest-linux-x86_64.json")[0],
                    204)
            finally:
                service.stop()


if __name__ == "__main__":
    unittest.main()

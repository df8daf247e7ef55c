"""The play mode of the local service: the whole service a launcher talks to, on four listeners.

Python 3 standard library only. Started as quarvel_service.py --play (see --help there):

    --state DIR                 the service's own state (below)
    --release VERSION=ROOT      one packed release tree (tools/packer output); repeatable
    --cert FILE --key FILE      the TLS certificate chain and key
    --listen ROLE=HOST:PORT     ROLE is api, relay, origin or mirror; all four are required;
                                port 0 picks a free port
    --port-file FILE            {"api":N,"relay":N,"origin":N,"mirror":N}, written atomically
                                once all four listen
    --request-log FILE          one JSON line per request, as in the script mode, plus "listener";
                                a password is never written and a bearer token only as a
                                fingerprint
    --launcher-update DIR       DIR/quarvel-launcher is the offered program file and DIR/version
                                its version (default "1.3.3"); signed at start with --update-key
    --update-key FILE           default tools/update_key/update_key.key

The api and relay listeners answer the service API (the relay is the second way in to the same
API); the origin and mirror listeners are the two content sources under "/quarvel": the channel
index and manifests of the current release, the chunks of every release, news.json with its
pictures, live.json and the launcher's update answer.

The state folder holds "accounts.json" (accounts with salted password hashes), "sessions.json"
(the hashes of the tokens handed out, so a remembered session outlives a restart), "reports/" (one
file per uploaded report, the bytes as sent) and "control.json", read again whenever it changes:

    {"current": "1.0.0", "maintenance": false, "launcher_update": false, "fail": null}

current picks the served release (default: the first --release); maintenance announces a window
in live.json at once and closes the service when the window begins (API, channel index,
manifests and chunks answer 503): the window begins "maintenance_notice_s" seconds (optional key,
default 70, longer than the launcher's refresh period, so a running launcher has read the
announcement before the index fails and the page shows the window) after maintenance was switched
on, and lasts an hour;
launcher_update offers the --launcher-update package; fail names one code that sign-in and
registration answer until it is cleared: a service code ("wrong-name-or-password", "name-taken",
"too-many-attempts", "account-banned", "legal-required", ...) comes as that error reply,
"bad-credentials" as a bare 401, "network" as a bare 404 and "http-NNN" as a bare status NNN.
A control file that does not read is reported on standard error and the previous one stays.

The API (POST, JSON bodies; answers are JSON):
    /auth/register  {"name","password"} -> {"token","name","playerId"}; 400 with the page's rule
                    code (name-short, name-long, name-start, name-symbols, name-mixed,
                    password-short, password-long); 409 name-taken
    /auth/login     {"name","password"} -> {"token","name","playerId"}; 401
                    wrong-name-or-password; 429 too-many-attempts after five failures in ten
                    minutes
    /auth/logout    bearer token -> {} (the token stops working)
    /auth/launch    bearer token -> {"code"}: a one-time launch code for the game
    /auth/check     bearer token -> {"name","playerId"}: the session check
    /report         bearer token, a JSON object -> {"id"}; 400 bad-report, 413 too-large
A missing or unknown token is 401 session-expired.
"""

import argparse
import base64
import datetime
import hashlib
import hmac
import json
import os
import secrets
import signal
import ssl
import struct
import sys
import threading
import time
import zlib

import package_sign
import quarvel_service as base

ROLES = ("api", "relay", "origin", "mirror")
API_ROLES = ("api", "relay")
CONTENT_PREFIX = "/quarvel/"

HASH_ITERATIONS = 100_000
TOKEN_BYTES = 32
LAUNCH_CODE_BYTES = 24
LAUNCH_CODE_SECONDS = 300
MAX_FAILURES = 5
FAILURE_WINDOW_SECONDS = 600
MAX_BODY_BYTES = 16 * 1024 * 1024
MAX_LOGGED_BODY = 64 * 1024
DEFAULT_LAUNCHER_VERSION = "1.3.3"
LAUNCHER_FILE = "quarvel-launcher"
UPDATE_TARGET = "linux-x86_64"
MAINTENANCE_NOTICE_SECONDS = 70
MAINTENANCE_SECONDS = 3600

# The page's account rules (ui/rules.js), checked again here: the service never trusts the page.
MIN_NAME, MAX_NAME = 3, 16
MIN_PASSWORD, MAX_PASSWORD = 8, 64

# The status of each code that "fail" may name, when the code travels in an error reply.
FAIL_STATUS = {
    "wrong-name-or-password": 401,
    "session-expired": 401,
    "account-banned": 403,
    "legal-required": 403,
    "name-taken": 409,
    "too-many-attempts": 429,
}
BARE_FAIL_STATUS = {"bad-credentials": 401, "network": 404}

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_UPDATE_KEY = os.path.join(HERE, "..", "update_key", "update_key.key")


def utc_iso(moment):
    return datetime.datetime.fromtimestamp(moment, datetime.timezone.utc).strftime(
        "%Y-%m-%dT%H:%M:%SZ")


def write_atomic(path, data):
    tmp = "%s.tmp.%d.%d" % (path, os.getpid(), threading.get_ident())
    with open(tmp, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)


def json_bytes(value):
    return json.dumps(value, ensure_ascii=False, indent=2).encode("utf-8") + b"\n"


def reply(status, value):
    return {"status": status, "headers": {"Content-Type": "application/json"},
            "body_bytes": json.dumps(value, ensure_ascii=False).encode("utf-8")}


def error_reply(status, code):
    return reply(status, {"error": code})


def bare_reply(status):
    return {"status": status, "body": ""}


def fail_reply(code):
    if code in BARE_FAIL_STATUS:
        return bare_reply(BARE_FAIL_STATUS[code])
    if code.startswith("http-") and code[5:].isdigit() and 400 <= int(code[5:]) <= 599:
        return bare_reply(int(code[5:]))
    return error_reply(FAIL_STATUS.get(code, 400), code)


def name_error(name):
    if len(name) < MIN_NAME:
        return "name-short"
    if len(name) > MAX_NAME:
        return "name-long"

    def latin(c):
        return "A" <= c <= "Z" or "a" <= c <= "z"

    def cyrillic(c):
        return "\u0410" <= c <= "\u044f" or c in "\u0401\u0451"

    if not latin(name[0]) and not cyrillic(name[0]):
        return "name-start"
    if any(not (latin(c) or cyrillic(c) or "0" <= c <= "9" or c in "_-") for c in name):
        return "name-symbols"
    if any(latin(c) for c in name) and any(cyrillic(c) for c in name):
        return "name-mixed"
    return None


def password_error(password):
    if len(password) < MIN_PASSWORD:
        return "password-short"
    if len(password) > MAX_PASSWORD:
        return "password-long"
    return None


def password_hash(password, salt, iterations):
    return hashlib.pbkdf2_hmac("sha256", password.encode("utf-8"), salt, iterations).hex()


def token_hash(token):
    return hashlib.sha256(token.encode("utf-8")).hexdigest()


def fingerprint(secret):
    return "sha256:" + hashlib.sha256(secret.encode("utf-8")).hexdigest()[:12]


def safe_parts(relative):
    parts = relative.split("/")
    for part in parts:
        if part in ("", ".", "..") or "\\" in part or ":" in part or "\0" in part:
            return None
    return parts


def png(width, height, top, bottom):
    """A picture with a vertical gradient from colour top to colour bottom."""
    rows = []
    for y in range(height):
        t = y / max(1, height - 1)
        colour = bytes(int(a + (b - a) * t) for a, b in zip(top, bottom))
        rows.append(b"\x00" + colour * width)

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b""))


NEWS_PICTURES = {
    "news/season.png": ((40, 60, 160), (120, 200, 255)),
    "news/event.png": ((160, 40, 110), (255, 170, 90)),
    "news/notes.png": ((30, 110, 70), (160, 230, 140)),
}


def news_items(current):
    return [
        {"id": "season-1", "slug": "season-1", "kind": "season", "tag": "Сезон", "tagEn": "Season",
         "dateIso": "2026-12-01", "title": "Сезон 1 начался", "titleEn": "Season 1 has begun",
         "text": "Новые арены и новый робот.", "textEn": "New arenas and a new robot.",
         "body": ["Сезон 1 открыт для всех."], "bodyEn": ["Season 1 is open to everyone."],
         "image": "news/season.png"},
        {"id": "event-winter", "slug": "event-winter", "kind": "event", "tag": "Событие",
         "tagEn": "Event", "dateIso": "2026-12-10", "title": "Зимний турнир",
         "titleEn": "Winter cup", "text": "Турнир выходных.", "textEn": "A weekend cup.",
         "image": "news/event.png"},
        {"id": "notes-" + current, "slug": "notes-" + current, "kind": "notes", "tag": "Сборка",
         "tagEn": "Build", "dateIso": "2026-12-14", "title": "Сборка " + current,
         "titleEn": "Build " + current, "text": "Что нового в сборке.",
         "textEn": "What is new in this build.", "relatedVersion": current,
         "image": "news/notes.png"},
    ]


def live_document(now, window):
    look = {"startsIso": utc_iso(now - 30 * 86400), "endsIso": utc_iso(now + 60 * 86400)}
    document = {
        "seasons": [dict(look, id="season-1", number=1, name="Сезон 1", nameEn="Season 1",
                         text="Первый сезон.", textEn="The first season.", theme="blue",
                         bot="prism", newsId="season-1")],
        "events": [dict(look, id="event-winter", name="Зимний турнир", nameEn="Winter cup",
                        text="Турнир выходных.", textEn="A weekend cup.", theme="winter",
                        bot="winter", snow=True, newsId="event-winter")],
    }
    if window is not None:
        document["maintenance"] = {"startsIso": utc_iso(window[0]), "untilIso": utc_iso(window[1])}
    return document


class Control:
    """control.json, read again when its modification time, size or inode changes."""

    def __init__(self, path, versions):
        self.path = path
        self.versions = versions
        self.stamp = None
        self.value = {"current": versions[0], "maintenance": False, "launcher_update": False,
                      "fail": None}
        self.notice_s = MAINTENANCE_NOTICE_SECONDS
        self.maintenance_since = None  # wall time at which maintenance was switched on
        if not os.path.exists(path):
            write_atomic(path, json_bytes(self.value))

    def get(self):
        try:
            st = os.stat(self.path)
        except FileNotFoundError:
            return self.value
        stamp = (st.st_mtime_ns, st.st_size, st.st_ino)
        if stamp == self.stamp:
            return self.value
        self.stamp = stamp
        try:
            with open(self.path, "rb") as f:
                data = json.loads(f.read().decode("utf-8"))
            if not isinstance(data, dict):
                raise ValueError("not an object")
            value = dict(self.value)
            current = data.get("current", value["current"])
            if current not in self.versions:
                raise ValueError("no release %r" % (current,))
            fail = data.get("fail")
            if fail is not None and (not isinstance(fail, str) or not fail):
                raise ValueError("fail is neither null nor a code")
            notice = data.get("maintenance_notice_s", MAINTENANCE_NOTICE_SECONDS)
            if isinstance(notice, bool) or not isinstance(notice, (int, float)) or notice < 0:
                raise ValueError("maintenance_notice_s is not a count of seconds")
            self.notice_s = notice
            value.update(current=current, maintenance=bool(data.get("maintenance", False)),
                         launcher_update=bool(data.get("launcher_update", False)), fail=fail)
            if value["maintenance"] and not self.value["maintenance"]:
                self.maintenance_since = time.time()
            self.value = value
        except (OSError, ValueError) as e:
            print("quarvel-service: control.json ignored: %s" % e, file=sys.stderr, flush=True)
        return self.value

    def maintenance_window(self):
        """(start, end) in wall time while maintenance is switched on, else None."""
        if not self.get()["maintenance"] or self.maintenance_since is None:
            return None
        start = self.maintenance_since + self.notice_s
        return (start, start + MAINTENANCE_SECONDS)

    def closed(self):
        window = self.maintenance_window()
        return window is not None and time.time() >= window[0]


class Accounts:
    """accounts.json and sessions.json: the registered players and the tokens handed out."""

    def __init__(self, state_dir):
        self.accounts_path = os.path.join(state_dir, "accounts.json")
        self.sessions_path = os.path.join(state_dir, "sessions.json")
        self.accounts = self._read(self.accounts_path, "accounts")
        self.sessions = {s["tokenHash"]: s for s in self._read(self.sessions_path, "sessions")}
        self.failures = {}

    @staticmethod
    def _read(path, key):
        try:
            with open(path, "rb") as f:
                return json.loads(f.read().decode("utf-8"))[key]
        except FileNotFoundError:
            return []

    def _save(self):
        write_atomic(self.accounts_path, json_bytes({"accounts": self.accounts}))
        write_atomic(self.sessions_path, json_bytes({"sessions": list(self.sessions.values())}))

    def find(self, name):
        folded = name.casefold()
        return next((a for a in self.accounts if a["name"].casefold() == folded), None)

    def register(self, name, password):
        salt = secrets.token_bytes(16)
        account = {"name": name, "playerId": len(self.accounts) + 1, "salt": salt.hex(),
                   "iterations": HASH_ITERATIONS,
                   "hash": password_hash(password, salt, HASH_ITERATIONS)}
        self.accounts.append(account)
        return self.open_session(account)

    def password_matches(self, account, password):
        wanted = password_hash(password, bytes.fromhex(account["salt"]), account["iterations"])
        return hmac.compare_digest(wanted, account["hash"])

    def too_many_failures(self, name, now):
        recent = [t for t in self.failures.get(name.casefold(), []) if now - t < FAILURE_WINDOW_SECONDS]
        self.failures[name.casefold()] = recent
        return len(recent) >= MAX_FAILURES

    def add_failure(self, name, now):
        self.failures.setdefault(name.casefold(), []).append(now)

    def open_session(self, account):
        self.failures.pop(account["name"].casefold(), None)
        token = secrets.token_urlsafe(TOKEN_BYTES)
        self.sessions[token_hash(token)] = {"tokenHash": token_hash(token),
                                            "name": account["name"],
                                            "playerId": account["playerId"]}
        self._save()
        return {"token": token, "name": account["name"], "playerId": account["playerId"]}

    def session(self, token):
        return self.sessions.get(token_hash(token)) if token else None

    def close_session(self, token):
        if self.sessions.pop(token_hash(token), None) is not None:
            self._save()


class Play:
    """Everything the four listeners share, behind one lock."""

    def __init__(self, args):
        self.lock = threading.Lock()
        self.state_dir = args.state
        os.makedirs(os.path.join(self.state_dir, "reports"), exist_ok=True)
        self.releases = {}
        for item in args.release:
            version, sep, root = item.partition("=")
            if not sep or not version or not os.path.isfile(os.path.join(root, "channels.json")):
                raise SystemExit("quarvel-service: --release %r: want VERSION=ROOT of a packed tree"
                                 % item)
            self.releases[version] = os.path.abspath(root)
        self.control = Control(os.path.join(self.state_dir, "control.json"),
                               list(self.releases))
        self.accounts = Accounts(self.state_dir)
        self.launch_codes = {}
        self.report_count = 0
        self.pictures = {path: png(480, 270, top, bottom)
                         for path, (top, bottom) in NEWS_PICTURES.items()}
        self.package = None
        if args.launcher_update:
            self.package = self._package(args.launcher_update, args.update_key)

    @staticmethod
    def _package(folder, key_path):
        with open(os.path.join(folder, LAUNCHER_FILE), "rb") as f:
            data = f.read()
        version = DEFAULT_LAUNCHER_VERSION
        version_file = os.path.join(folder, "version")
        if os.path.exists(version_file):
            with open(version_file, "r", encoding="utf-8") as f:
                version = f.read().strip()
        key = package_sign.SigningKey.from_file(key_path)
        signature = key.sign_file_text(data, "quarvel-launcher " + version)
        return {"version": version, "data": data,
                "signature": base64.b64encode(signature.encode("ascii")).decode("ascii")}

    # --- the API -------------------------------------------------------------------------------

    def api(self, method, path, token, body):
        control = self.control.get()
        if method != "POST":
            return error_reply(405, "method-not-allowed")
        if self.control.closed():
            return bare_reply(503)
        if path in ("/auth/login", "/auth/register"):
            if control["fail"]:
                return fail_reply(control["fail"])
            credentials = self._credentials(body)
            if credentials is None:
                return error_reply(400, "bad-request")
            return (self._login if path == "/auth/login" else self._register)(*credentials)
        session = self.accounts.session(token)
        if path not in ("/auth/logout", "/auth/launch", "/auth/check", "/report"):
            return error_reply(404, "not-found")
        if session is None:
            return error_reply(401, "session-expired")
        if path == "/auth/logout":
            self.accounts.close_session(token)
            return reply(200, {})
        if path == "/auth/check":
            return reply(200, {"name": session["name"], "playerId": session["playerId"]})
        if path == "/auth/launch":
            return self._launch(session)
        return self._report(session, body)

    @staticmethod
    def _credentials(body):
        try:
            data = json.loads(body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            return None
        if not isinstance(data, dict):
            return None
        name, password = data.get("name"), data.get("password")
        if not isinstance(name, str) or not isinstance(password, str):
            return None
        return name, password

    def _register(self, name, password):
        code = name_error(name) or password_error(password)
        if code:
            return error_reply(400, code)
        if self.accounts.find(name) is not None:
            return error_reply(409, "name-taken")
        return reply(200, self.accounts.register(name, password))

    def _login(self, name, password):
        now = time.monotonic()
        if self.accounts.too_many_failures(name, now):
            return error_reply(429, "too-many-attempts")
        account = self.accounts.find(name)
        if account is None or not self.accounts.password_matches(account, password):
            self.accounts.add_failure(name, now)
            return error_reply(401, "wrong-name-or-password")
        return reply(200, self.accounts.open_session(account))

    def _launch(self, session):
        now = time.monotonic()
        self.launch_codes = {c: v for c, v in self.launch_codes.items() if v[1] > now}
        code = secrets.token_urlsafe(LAUNCH_CODE_BYTES)
        self.launch_codes[code] = (session["name"], now + LAUNCH_CODE_SECONDS)
        return reply(200, {"code": code})

    def _report(self, session, body):
        try:
            data = json.loads(body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            return error_reply(400, "bad-report")
        if not isinstance(data, dict):
            return error_reply(400, "bad-report")
        folder = os.path.join(self.state_dir, "reports")
        stamp = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime())
        while True:
            self.report_count += 1
            name = "%s-%04d.json" % (stamp, self.report_count)
            path = os.path.join(folder, name)
            if not os.path.exists(path):
                break
        write_atomic(path, body)
        return reply(200, {"id": name[:-len(".json")]})

    # --- the content sources -------------------------------------------------------------------

    def content(self, method, path, host):
        control = self.control.get()
        if method not in ("GET", "HEAD") or not path.startswith(CONTENT_PREFIX):
            return bare_reply(404)
        relative = path[len(CONTENT_PREFIX):]
        parts = safe_parts(relative)
        if parts is None:
            return bare_reply(404)
        if relative == "news.json":
            return reply(200, news_items(control["current"]))
        if relative == "live.json":
            return reply(200, live_document(time.time(), self.control.maintenance_window()))
        if relative in self.pictures:
            return {"headers": {"Content-Type": "image/png"}, "body_bytes": self.pictures[relative]}
        if parts[0] == "launcher":
            return self._launcher(relative, control, host)
        if self.control.closed():
            return bare_reply(503)
        roots = ([self.releases[control["current"]]] if parts[0] != "chunks"
                 else [self.releases[control["current"]]] + list(self.releases.values()))
        for root in roots:
            full = os.path.join(root, *parts)
            if os.path.isfile(full) and not os.path.islink(full):
                return {"body_file": full, "range": True,
                        "headers": {"ETag": '"%s-%d"' % (parts[-1], os.path.getsize(full))}}
        return bare_reply(404)

    def _launcher(self, relative, control, host):
        package = self.package if control["launcher_update"] else None
        if relative == "launcher/latest-%s.json" % UPDATE_TARGET:
            if package is None:
                return bare_reply(204)
            return reply(200, {"version": package["version"],
                               "url": "https://%s%s%s" % (host, CONTENT_PREFIX,
                                                          self._package_path(package)),
                               "signature": package["signature"]})
        if relative.startswith("launcher/latest-"):
            return bare_reply(204)
        if package is not None and relative == self._package_path(package):
            return {"headers": {"Content-Type": "application/octet-stream"},
                    "body_bytes": package["data"]}
        return bare_reply(404)

    @staticmethod
    def _package_path(package):
        return "launcher/%s-%s" % (LAUNCHER_FILE, package["version"])


def redacted_body(body):
    text = body[:MAX_LOGGED_BODY].decode("utf-8", "replace")
    try:
        data = json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return text
    if isinstance(data, dict) and "password" in data:
        data["password"] = "(hidden)"
        return json.dumps(data, ensure_ascii=False)
    return text


def redacted_authorization(value):
    if value is None:
        return None
    scheme, _, secret = value.partition(" ")
    return "%s %s" % (scheme, fingerprint(secret)) if secret else fingerprint(value)


class PlayHandler(base.Handler):
    server_version = "quarvel-play-service"

    def handle_any(self):
        length = self.headers.get("Content-Length")
        if length is not None and (not length.isdigit() or int(length) > MAX_BODY_BYTES):
            self.close_connection = True
            self.answer(dict(error_reply(413, "too-large"), close=True))
            return
        body = self.read_request_body()
        path = self.path.split("?", 1)[0]
        authorization = self.headers.get("Authorization")
        self.server.request_log.write({
            "listener": self.server.role,
            "method": self.command,
            "path": path,
            "target": self.path,
            "version": self.request_version,
            "alpn": self.connection.selected_alpn_protocol(),
            "range": self.headers.get("Range"),
            "if_range": self.headers.get("If-Range"),
            "authorization": redacted_authorization(authorization),
            "user_agent": self.headers.get("User-Agent"),
            "content_type": self.headers.get("Content-Type"),
            "accept_encoding": self.headers.get("Accept-Encoding"),
            "client_port": self.client_address[1],
            "body": redacted_body(body),
            "headers": [[k, redacted_authorization(v) if k.lower() == "authorization" else v]
                        for k, v in self.headers.items()],
        })
        token = None
        if authorization and authorization.startswith("Bearer "):
            token = authorization[len("Bearer "):]
        play = self.server.play
        with play.lock:
            if self.server.role in API_ROLES:
                response = play.api(self.command, path, token, body)
            else:
                host = "%s:%d" % self.server.server_address[:2]
                response = play.content(self.command, path, host)
        try:
            self.answer(response)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True


class PlayServer(base.Server):
    def __init__(self, address, context, request_log, role, play):
        self.role = role
        self.play = play
        super().__init__(address, context, None, request_log)
        self.RequestHandlerClass = PlayHandler


def parse_listen(items):
    listen = {}
    for item in items:
        role, sep, address = item.partition("=")
        host, colon, port = address.rpartition(":")
        if not sep or role not in ROLES or not colon or not port.isdigit():
            raise SystemExit("quarvel-service: --listen %r: want ROLE=HOST:PORT" % item)
        listen[role] = (host, int(port))
    missing = [r for r in ROLES if r not in listen]
    if missing:
        raise SystemExit("quarvel-service: --listen missing for %s" % ", ".join(missing))
    return listen


def main(argv):
    p = argparse.ArgumentParser(prog="quarvel_service.py --play",
                                description="QUARVEL local service, play mode")
    p.add_argument("--play", action="store_true")
    p.add_argument("--state", required=True)
    p.add_argument("--release", action="append", required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--listen", action="append", default=[])
    p.add_argument("--port-file")
    p.add_argument("--request-log")
    p.add_argument("--launcher-update")
    p.add_argument("--update-key", default=DEFAULT_UPDATE_KEY)
    args = p.parse_args(argv)
    listen = parse_listen(args.listen)

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(args.cert, args.key)
    context.set_alpn_protocols(["http/1.1"])

    os.makedirs(args.state, exist_ok=True)
    play = Play(args)
    log = base.RequestLog(args.request_log)
    servers = {role: PlayServer(listen[role], context, log, role, play) for role in ROLES}

    def stop(_signum, _frame):
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    threading.Thread(target=base.watch_parent, args=(os.getppid(),), daemon=True).start()

    ports = {role: servers[role].server_address[1] for role in ROLES}
    if args.port_file:
        write_atomic(args.port_file, (json.dumps(ports) + "\n").encode("ascii"))
    for role in ROLES:
        host, port = servers[role].server_address[:2]
        print("quarvel-service: %s on https://%s:%d" % (role, host, port), flush=True)
    for role in ROLES[1:]:
        threading.Thread(target=servers[role].serve_forever, kwargs={"poll_interval": 0.1},
                         daemon=True).start()
    servers[ROLES[0]].serve_forever(poll_interval=0.1)

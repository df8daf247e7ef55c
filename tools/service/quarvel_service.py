#!/usr/bin/python3
"""The project's own HTTPS test service: a scripted server on loopback for tests and the demo.

Python 3 standard library only. It listens on one address and port (port 0 picks a free one,
written to --port-file once it listens), speaks HTTP/1.1 over TLS with the given certificate chain
and key, and offers the given ALPN protocols (by default h2 and http/1.1, so a client that must not
negotiate h2 can be shown to keep HTTP/1.1; the service itself only speaks HTTP/1.1).

Every answer comes from a JSON script file (--script), read again whenever it changes:

    {"routes": {"/path": RESPONSE or [RESPONSE, ...]}, "default": RESPONSE}

A list answers its n-th request with its n-th entry; the last entry repeats. Counts restart when
the script changes. A RESPONSE is an object with these optional members:

    status          int, default 200
    reason          text, default the standard phrase
    headers         [[name, value], ...] or {name: value}, sent as given
    body            text (UTF-8)            | body_hex: hex text | body_file: path
    body_size       int: that many pattern bytes, byte i = (i * 31 + 7) % 251
    content_length  true (default, the real length), false (none), or a number to announce
    chunked         true: Transfer-Encoding chunked, one chunk per piece
    range           true: honour "Range: bytes=N-" (and If-Range against the ETag or
                    Last-Modified header of this response) with 206 and Content-Range; 416 when
                    N is not below the body's length
    head_delay_ms   sleep before the status line
    hold_until_open int N: wait before the status line until N requests have been open at the
                    service at one moment (the request log's "open"); once that happened no answer
                    waits again. Bounded: hold_ms (default 60000) after the first held answer, no
                    answer waits any more, so a client that never opens N at once shows it in the
                    log instead of hanging
    hold_until_path path: wait before the status line until that file or folder exists (looked
                    at every 10 ms), at most hold_ms (default 60000) for each answer
    piece_size      bytes per write of the body, default 16384
    piece_delay_ms  sleep between two pieces
    stall_after     body bytes after which the answer sleeps stall_ms once
    stall_ms        see stall_after
    cut_after       body bytes after which the connection is dropped without a TLS close
    close           true: close the connection after the answer

Every request is appended to --request-log as one JSON line as soon as its head and body are read
(before the answer): method, path, version, alpn (the protocol chosen in the handshake or null),
range, if_range, authorization, user_agent, content_type, accept_encoding, client_port (the
client's TCP port, which tells connections apart), body (text), headers (all, in order) and open
(how many requests the service was answering when this one's head was read, this one included).
A failed TLS handshake writes no request line, only a line on standard error.

With --play it is instead the whole local service on four listeners, without a script: see
play_service.py for its options, state folder and routes.

The service ends on SIGTERM or SIGINT, and by itself when its parent process goes away.
"""

import argparse
import http.server
import json
import os
import signal
import socket
import socketserver
import ssl
import sys
import threading
import time

REASONS = {code: phrase for code, (phrase, _) in http.server.BaseHTTPRequestHandler.responses.items()}


PATTERN_PERIOD = bytes(((i * 31 + 7) % 251) for i in range(251))


def pattern_bytes(size, offset=0):
    start = offset % 251
    repeats = (start + size) // 251 + 1
    return (PATTERN_PERIOD * repeats)[start:start + size]


class Script:
    """The script file, read again when its modification time or size changes."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.stamp = None
        self.data = {}
        self.counts = {}

    def next_response(self, path):
        with self.lock:
            self._reload()
            routes = self.data.get("routes", {})
            entry = routes.get(path)
            if entry is None:
                return self.data.get("default", {"status": 404, "body": "not found"})
            if isinstance(entry, dict):
                return entry
            if not entry:
                return {"status": 404}
            n = self.counts.get(path, 0)
            self.counts[path] = n + 1
            return entry[min(n, len(entry) - 1)]

    def _reload(self):
        if not self.path:
            return
        try:
            st = os.stat(self.path)
        except FileNotFoundError:
            self.stamp, self.data, self.counts = None, {}, {}
            return
        stamp = (st.st_mtime_ns, st.st_size, st.st_ino)
        if stamp == self.stamp:
            return
        with open(self.path, "rb") as f:
            self.data = json.loads(f.read().decode("utf-8"))
        self.stamp = stamp
        self.counts = {}


class RequestLog:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.file = open(path, "a", encoding="utf-8") if path else None

    def write(self, record):
        if self.file is None:
            return
        line = json.dumps(record, ensure_ascii=True)
        with self.lock:
            self.file.write(line + "\n")
            self.file.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "quarvel-test-service"
    sys_version = ""

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def do_GET(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def do_PUT(self):
        self.handle_any()

    def do_DELETE(self):
        self.handle_any()

    def do_HEAD(self):
        self.handle_any()

    def read_request_body(self):
        length = self.headers.get("Content-Length")
        if length is not None:
            return self.rfile.read(int(length))
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    self.rfile.readline()
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        return b""

    def handle_any(self):
        body = self.read_request_body()
        path = self.path.split("?", 1)[0]
        with self.server.open_lock:
            self.server.open_count += 1
            open_now = self.server.open_count
            if open_now > self.server.most_open:
                self.server.most_open = open_now
                self.server.open_changed.notify_all()
        try:
            self.log_and_answer(body, path, open_now)
        finally:
            with self.server.open_lock:
                self.server.open_count -= 1

    def log_and_answer(self, body, path, open_now):
        self.server.request_log.write({
            "method": self.command,
            "path": path,
            "target": self.path,
            "version": self.request_version,
            "alpn": self.connection.selected_alpn_protocol(),
            "range": self.headers.get("Range"),
            "if_range": self.headers.get("If-Range"),
            "authorization": self.headers.get("Authorization"),
            "user_agent": self.headers.get("User-Agent"),
            "content_type": self.headers.get("Content-Type"),
            "accept_encoding": self.headers.get("Accept-Encoding"),
            "client_port": self.client_address[1],
            "body": body.decode("utf-8", "replace"),
            "headers": [[k, v] for k, v in self.headers.items()],
            "open": open_now,
        })
        response = self.server.script.next_response(path)
        try:
            self.answer(response)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True

    def answer(self, r):
        status = int(r.get("status", 200))
        given = r.get("headers", [])
        pairs = given.items() if isinstance(given, dict) else given
        headers = [(str(k), str(v)) for k, v in pairs]
        if "body_bytes" in r:
            body = r["body_bytes"]
        elif "body_hex" in r:
            body = bytes.fromhex(r["body_hex"])
        elif "body_file" in r:
            with open(r["body_file"], "rb") as f:
                body = f.read()
        elif "body_size" in r:
            body = pattern_bytes(int(r["body_size"]))
        else:
            body = str(r.get("body", "")).encode("utf-8")

        if r.get("range") and 200 <= status < 300:
            status, body, headers = self.apply_range(status, body, headers)

        hold = r.get("hold_until_open")
        if hold:
            with self.server.open_lock:
                if self.server.hold_end is None:
                    self.server.hold_end = time.monotonic() + r.get("hold_ms", 60000) / 1000.0
                self.server.open_changed.wait_for(
                    lambda: self.server.most_open >= int(hold),
                    max(0.0, self.server.hold_end - time.monotonic()))

        wanted = r.get("hold_until_path")
        if wanted:
            give_up = time.monotonic() + r.get("hold_ms", 60000) / 1000.0
            while not os.path.exists(wanted) and time.monotonic() < give_up:
                time.sleep(0.01)

        delay = r.get("head_delay_ms", 0)
        if delay:
            time.sleep(delay / 1000.0)

        chunked = bool(r.get("chunked", False))
        self.send_response_only(status, r.get("reason", REASONS.get(status, "Unknown")))
        for k, v in headers:
            self.send_header(k, v)
        announce = r.get("content_length", True)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        elif announce is True:
            self.send_header("Content-Length", str(len(body)))
        elif announce is not False:
            self.send_header("Content-Length", str(int(announce)))
        if r.get("close") or (not chunked and announce is False):
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if self.command == "HEAD":
            return

        piece_size = max(1, int(r.get("piece_size", 16384)))
        piece_delay = r.get("piece_delay_ms", 0) / 1000.0
        cut_after = r.get("cut_after")
        stall_after = r.get("stall_after")
        stall_ms = r.get("stall_ms", 0)
        sent = 0
        while sent < len(body):
            if sent and piece_delay:
                time.sleep(piece_delay)
            end = min(len(body), sent + piece_size)
            if stall_after is not None and sent <= stall_after < end:
                end = max(sent, stall_after)
            if cut_after is not None and sent <= cut_after < end:
                end = max(sent, cut_after)
            if end > sent:
                self.write_piece(body[sent:end], chunked)
                sent = end
            if cut_after is not None and sent >= cut_after:
                self.drop_connection()
                return
            if stall_after is not None and sent == stall_after:
                time.sleep(stall_ms / 1000.0)
                stall_after = None
        if cut_after is not None and sent >= cut_after:
            self.drop_connection()
            return
        if chunked:
            self.wfile.write(b"0\r\n\r\n")

    def apply_range(self, status, body, headers):
        wanted = self.headers.get("Range")
        if not wanted or not wanted.startswith("bytes=") or not wanted.endswith("-"):
            return status, body, headers
        validators = [v for k, v in headers if k.lower() in ("etag", "last-modified")]
        if_range = self.headers.get("If-Range")
        if if_range is not None and if_range not in validators:
            return status, body, headers
        first = int(wanted[len("bytes="):-1])
        if first >= len(body):
            return 416, b"", headers + [("Content-Range", "bytes */%d" % len(body))]
        rest = body[first:]
        return 206, rest, headers + [
            ("Content-Range", "bytes %d-%d/%d" % (first, len(body) - 1, len(body)))]

    def write_piece(self, piece, chunked):
        if chunked:
            self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
        else:
            self.wfile.write(piece)

    def drop_connection(self):
        # A cut: the TCP connection ends without a TLS close_notify, as a dying server's would.
        self.close_connection = True
        try:
            socket.socket.shutdown(self.connection, socket.SHUT_RDWR)
        except OSError:
            pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, context, script, request_log):
        self.context = context
        self.script = script
        self.request_log = request_log
        self.open_lock = threading.Lock()
        self.open_changed = threading.Condition(self.open_lock)
        self.open_count = 0
        self.most_open = 0  # the most requests open at one moment so far
        self.hold_end = None  # when held answers stop waiting (see hold_until_open)
        super().__init__(address, Handler)

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so one slow or refused client never
        # holds up the others.
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            print("quarvel-service: handshake from %s failed: %s" % (client_address[0], e),
                  file=sys.stderr, flush=True)
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            try:
                tls.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        pass


def write_port_file(path, port):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="ascii") as f:
        f.write("%d\n" % port)
    os.replace(tmp, path)


def watch_parent(parent):
    while True:
        if os.getppid() != parent:
            os._exit(0)
        time.sleep(0.2)


def main():
    if "--play" in sys.argv[1:]:
        # The whole service for the demo and the end-to-end session (play_service.py).
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import play_service
        play_service.main(sys.argv[1:])
        return
    p = argparse.ArgumentParser(description="QUARVEL test service")
    p.add_argument("--cert", required=True, help="PEM certificate chain, leaf first")
    p.add_argument("--key", required=True, help="PEM private key of the leaf")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--port-file")
    p.add_argument("--script")
    p.add_argument("--request-log")
    p.add_argument("--alpn", default="h2,http/1.1", help="comma-separated; empty offers none")
    args = p.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(args.cert, args.key)
    protocols = [x for x in args.alpn.split(",") if x]
    if protocols:
        context.set_alpn_protocols(protocols)

    server = Server((args.host, args.port), context, Script(args.script),
                    RequestLog(args.request_log))

    def stop(_signum, _frame):
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    threading.Thread(target=watch_parent, args=(os.getppid(),), daemon=True).start()

    port = server.server_address[1]
    if args.port_file:
        write_port_file(args.port_file, port)
    print("quarvel-service: listening on https://%s:%d" % (args.host, port), flush=True)
    server.serve_forever(poll_interval=0.1)


if __name__ == "__main__":
    main()

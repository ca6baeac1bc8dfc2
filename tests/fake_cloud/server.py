#!/usr/bin/env python3
"""Local fake of the cloud data service, for tests.

Start:  python3 server.py --dir DIR
    Makes a self-signed certificate for 127.0.0.1 and localhost (DIR/cert.pem, DIR/key.pem),
    serves HTTPS on 127.0.0.1 (ephemeral port) and a plain-HTTP control channel on another
    ephemeral port, then prints one line "READY <https-port> <control-port>" on stdout.
    Set FAKE_CLOUD_VERBOSE=1 to log every request on stderr.

How a request on the HTTPS port is answered:
    1. It is recorded (method, path with query, headers in order, body).
    2. The first scripted answer whose method and path pattern match is used and counted down.
    3. Otherwise the first registered route whose method matches and whose pattern matches the
       whole path (query stripped) answers.
    4. Otherwise 404 with an empty body. A route that raises answers 500 (traceback on stderr).

Control channel (plain HTTP on 127.0.0.1:<control-port>):
    POST /script    JSON {"method": "", "path": "<regex searched in path+query>", "status": 200,
                          "headers": [["Name", "value"], ...], "body_b64": "...",
                          "delay_ms": 0, "drop": "" | "close" | "reset", "gzip": false,
                          "deflate": false,
                          "raw_b64": "", "count": 1 (-1 = forever),
                          "passthrough": false, "repeat": 1, "chunked": false,
                          "one_chunk": false, "header_bytes": 0, "interval_ms": 0,
                          "for_ms": 0}
                    With "passthrough" the answer is only delayed: after "delay_ms" the
                    request is answered by the routes as if no script matched.
                    "repeat" sends the body that many times over (streamed, never built whole
                    unless compressed); "chunked" sends it with "Transfer-Encoding: chunked", one
                    chunk per repetition, or all of it in one chunk with "one_chunk".
                    "header_bytes" sends about that many bytes of filler header lines
                    ("X-Filler: aaa...", 1000 bytes a line) before the end of the headers;
                    "interval_ms" waits that long before each filler line and each repetition
                    (an answer that trickles). Any of these streams the answer. "for_ms" above 0
                    lets the script match only for that long from now (an outage that ends). When a streamed
                    body ends, early or not, the state member "streamed" becomes
                    {"bytes": <bytes written>, "complete": <bool>}.
    GET  /requests  every recorded request as lines: "REQUEST <method> <path>", then one
                    "HEADER <name>: <value>" line per header, "BODY <base64>", "END"
    POST /reset     forget scripts, requests and state (the route modules' reset hooks run)
    POST /state     merge the top-level members of a JSON object into the state
    GET  /state     the state as JSON
    GET  /ping      "ok"

Route modules: every tests/fake_cloud/routes/*.py (sorted by file name) that defines
register(app) is loaded at start. The app offers:
    app.route(method, pattern, handler)   pattern: regex matched against the whole path without
                                          the query. handler(req) returns a Response, a tuple
                                          (status, body[, headers]) or None (= not handled, the
                                          next route is tried).
    app.on_reset(fn)                      fn(state) runs at start and after every reset; use it
                                          to seed default state.
    app.state                             dict shared by all modules (JSON-serialisable values);
                                          SetState/GetState of the test see it.
    Response(status, body=None, headers=None)
                                          body: dict/list -> JSON ("application/json"),
                                          str -> UTF-8 text, bytes -> as is.
    diagnoses(status, message, application_code="", severity="Error")
                                          a Response with a "$diagnoses" error body.
    MANAGEMENT_PREFIX                     "/ahapi": management requests arrive below it.
Handlers run one at a time under app.lock, so they may read and change app.state freely; req has
method, path, query, headers (an email.message.Message: case-insensitive get), body (bytes),
json() (parsed body or None), match (the route's re.Match), and app.
State key "gzip_responses": true compresses every route answer when the client accepts gzip.
"""

import argparse
import base64
import datetime
import gzip
import http.server
import importlib.util
import ipaddress
import json
import os
import re
import socket
import ssl
import struct
import sys
import threading
import time
import traceback
import zlib

MANAGEMENT_PREFIX = "/ahapi"
VERBOSE = os.environ.get("FAKE_CLOUD_VERBOSE") == "1"


class Response:
    def __init__(self, status, body=None, headers=None):
        self.status = int(status)
        self.headers = list(headers or [])
        if body is None:
            self.body = b""
        elif isinstance(body, (dict, list)):
            self.body = json.dumps(body).encode("utf-8")
            if not any(n.lower() == "content-type" for n, _ in self.headers):
                self.headers.append(("Content-Type", "application/json; charset=utf-8"))
        elif isinstance(body, str):
            self.body = body.encode("utf-8")
        else:
            self.body = bytes(body)


def diagnoses(status, message, application_code="", severity="Error"):
    entry = {"$severity": severity, "$applicationCode": application_code, "$message": message}
    return Response(status, {"$diagnoses": [entry]})


class Request:
    def __init__(self, app, method, path, query, headers, body):
        self.app = app
        self.method = method
        self.path = path
        self.query = query
        self.headers = headers
        self.body = body
        self.match = None

    def json(self):
        try:
            return json.loads(self.body.decode("utf-8")) if self.body else None
        except ValueError:
            return None


class App:
    def __init__(self):
        self.lock = threading.RLock()
        self.state = {}
        self.routes = []
        self.reset_hooks = []
        self.scripts = []
        self.requests = []

    # --- registration API for route modules
    def route(self, method, pattern, handler):
        self.routes.append((method.upper(), re.compile(pattern), handler))

    def on_reset(self, fn):
        self.reset_hooks.append(fn)
        with self.lock:
            fn(self.state)

    # --- control
    def reset(self):
        with self.lock:
            self.scripts.clear()
            self.requests.clear()
            self.state.clear()
            for fn in self.reset_hooks:
                fn(self.state)

    def add_script(self, script):
        entry = {
            "method": script.get("method", "").upper(),
            "path": re.compile(script.get("path", "")),
            "status": int(script.get("status", 200)),
            "headers": [tuple(h) for h in script.get("headers", [])],
            "body": base64.b64decode(script.get("body_b64", "")),
            "delay_ms": int(script.get("delay_ms", 0)),
            "drop": script.get("drop", ""),
            "gzip": bool(script.get("gzip", False)),
            "deflate": bool(script.get("deflate", False)),
            "raw": base64.b64decode(script.get("raw_b64", "")),
            "count": int(script.get("count", 1)),
            "passthrough": bool(script.get("passthrough", False)),
            "repeat": max(1, int(script.get("repeat", 1))),
            "chunked": bool(script.get("chunked", False)),
            "one_chunk": bool(script.get("one_chunk", False)),
            "header_bytes": max(0, int(script.get("header_bytes", 0))),
            "interval_ms": max(0, int(script.get("interval_ms", 0))),
            # Matches only for this long from now (0: for as long as its count lasts).
            "until": (time.monotonic() + int(script["for_ms"]) / 1000.0
                      if int(script.get("for_ms", 0)) > 0 else None),
        }
        with self.lock:
            self.scripts.append(entry)

    def take_script(self, method, target):
        with self.lock:
            now = time.monotonic()
            self.scripts = [e for e in self.scripts if e["until"] is None or e["until"] > now]
            for entry in self.scripts:
                if entry["method"] and entry["method"] != method:
                    continue
                if not entry["path"].search(target):
                    continue
                if entry["count"] > 0:
                    entry["count"] -= 1
                    if entry["count"] == 0:
                        self.scripts.remove(entry)
                return entry
        return None

    def dispatch(self, req):
        with self.lock:
            for method, pattern, handler in self.routes:
                if method not in ("*", req.method):
                    continue
                m = pattern.fullmatch(req.path)
                if not m:
                    continue
                req.match = m
                result = handler(req)
                if result is None:
                    continue
                if isinstance(result, tuple):
                    result = Response(*result)
                return result, bool(self.state.get("gzip_responses"))
        return Response(404), False


def load_routes(app, folder):
    if not os.path.isdir(folder):
        return
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".py") or name.startswith("_"):
            continue
        script = importlib.util.spec_from_file_location("fake_cloud_routes_" + name[:-3],
                                                      os.path.join(folder, name))
        module = importlib.util.module_from_spec(script)
        module.Response = Response
        module.diagnoses = diagnoses
        module.MANAGEMENT_PREFIX = MANAGEMENT_PREFIX
        script.loader.exec_module(module)
        if hasattr(module, "register"):
            module.register(app)


def make_certificate(folder):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "fake cloud test server")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=30))
        .add_extension(x509.SubjectAlternativeName([
            x509.IPAddress(ipaddress.ip_address("127.0.0.1")), x509.DNSName("localhost")]),
            critical=False)
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True,
                                     content_commitment=False, key_encipherment=False,
                                     data_encipherment=False, key_agreement=False,
                                     crl_sign=False, encipher_only=False, decipher_only=False),
                       critical=True)
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .sign(key, hashes.SHA256())
    )
    cert_file = os.path.join(folder, "cert.pem")
    key_file = os.path.join(folder, "key.pem")
    with open(key_file, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM,
                                  serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    with open(cert_file, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    return cert_file, key_file


class QuietServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        if VERBOSE:
            super().handle_error(request, client_address)


class CloudHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    app = None

    def log_message(self, fmt, *args):
        if VERBOSE:
            sys.stderr.write("fake cloud: " + (fmt % args) + "\n")

    def setup(self):
        # The TLS handshake runs here, on the connection's own thread, so a client that never
        # completes it cannot hold up the listener.
        self.request.do_handshake()
        super().setup()

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            data = b""
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(length) if length > 0 else b""

    def handle_any(self):
        app = self.app
        body = self.read_body()
        target = self.path
        path, _, query = target.partition("?")
        with app.lock:
            app.requests.append((self.command, target, list(self.headers.items()), body))
        script = app.take_script(self.command, target)
        if script is not None and script["passthrough"]:
            time.sleep(script["delay_ms"] / 1000.0)
        elif script is not None:
            self.answer_scripted(script)
            return
        req = Request(app, self.command, path, query, self.headers, body)
        try:
            response, gzip_all = app.dispatch(req)
        except Exception:  # a fault in a route module: answer 500 and show it on stderr
            sys.stderr.write("fake cloud: route failed for %s %s\n%s" %
                             (self.command, target, traceback.format_exc()))
            response, gzip_all = Response(500, "fake cloud route failed"), False
        accepts_gzip = "gzip" in self.headers.get("Accept-Encoding", "")
        self.send(response.status, response.headers, response.body,
                  "gzip" if gzip_all and accepts_gzip else None)

    def answer_scripted(self, script):
        if script["delay_ms"]:
            time.sleep(script["delay_ms"] / 1000.0)
        if script["drop"]:
            self.close_connection = True
            if script["drop"] == "reset":
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                           struct.pack("ii", 1, 0))
            try:
                self.connection.shutdown(socket.SHUT_RDWR) if script["drop"] == "close" else None
            except OSError:
                pass
            return
        if script["raw"]:
            self.close_connection = True
            self.wfile.write(script["raw"])
            self.wfile.flush()
            return
        encoding = "gzip" if script["gzip"] else "deflate" if script["deflate"] else None
        if (script["repeat"] > 1 or script["chunked"] or script["header_bytes"] or
                script["interval_ms"]):
            self.send_streamed(script, encoding)
            return
        self.send(script["status"], script["headers"], script["body"], encoding)

    def send_streamed(self, script, encoding):
        body, repeat = script["body"], script["repeat"]
        headers = [h for h in script["headers"]
                   if h[0].lower() not in ("content-length", "transfer-encoding")]
        parts = (body for _ in range(repeat))
        if encoding:  # compressed whole (once per script): a repeated run packs very small
            packed = script.get("packed")
            if packed is None:
                packer = zlib.compressobj(wbits=31 if encoding == "gzip" else 15)
                packed = b"".join(packer.compress(part) for part in parts) + packer.flush()
                script["packed"] = packed
            headers = [h for h in headers if h[0].lower() != "content-encoding"]
            headers.append(("Content-Encoding", encoding))
            parts, length = iter([packed]), len(packed)
        else:
            length = len(body) * repeat
        pause = script["interval_ms"] / 1000.0
        one_chunk = script["chunked"] and script["one_chunk"]
        self.send_response(script["status"])
        for name, value in headers:
            self.send_header(name, value)
        if script["chunked"]:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(length))
        written, complete = 0, False
        try:
            self.flush_headers()
            filler = b"X-Filler: " + b"a" * 988 + b"\r\n"
            sent_headers = 0
            while sent_headers < script["header_bytes"]:
                if pause:
                    time.sleep(pause)
                self.wfile.write(filler)
                sent_headers += len(filler)
            self.wfile.write(b"\r\n")
            if one_chunk:
                self.wfile.write(b"%x\r\n" % length)
            for part in parts:
                if pause:
                    self.wfile.flush()
                    time.sleep(pause)
                if script["chunked"] and not one_chunk:
                    self.wfile.write(b"%x\r\n" % len(part) + part + b"\r\n")
                else:
                    self.wfile.write(part)
                written += len(part)
            if one_chunk:
                self.wfile.write(b"\r\n")
            if script["chunked"]:
                self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
            complete = True
        except (OSError, ssl.SSLError):
            self.close_connection = True
        finally:
            with self.app.lock:
                self.app.state["streamed"] = {"bytes": written, "complete": complete}

    def send(self, status, headers, body, encoding):
        if encoding and body:
            body = gzip.compress(body) if encoding == "gzip" else zlib.compress(body)
            headers = [h for h in headers if h[0].lower() != "content-encoding"]
            headers.append(("Content-Encoding", encoding))
        self.send_response(status)
        for name, value in headers:
            if name.lower() != "content-length":
                self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body and self.command != "HEAD":
            self.wfile.write(body)
        self.wfile.flush()

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = handle_any


class ControlHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    app = None

    def log_message(self, fmt, *args):
        pass

    def reply(self, status, text, content_type="text/plain; charset=utf-8"):
        data = text.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(length) if length else b""

    def do_GET(self):
        app = self.app
        if self.path == "/ping":
            self.reply(200, "ok")
        elif self.path == "/requests":
            with app.lock:
                recorded = list(app.requests)
            lines = []
            for method, target, headers, body in recorded:
                lines.append("REQUEST %s %s" % (method, target))
                for name, value in headers:
                    lines.append("HEADER %s: %s" % (name, value))
                lines.append("BODY " + base64.b64encode(body).decode("ascii"))
                lines.append("END")
            self.reply(200, "\n".join(lines) + ("\n" if lines else ""))
        elif self.path == "/state":
            with app.lock:
                text = json.dumps(app.state)
            self.reply(200, text, "application/json")
        else:
            self.reply(404, "unknown control path")

    def do_POST(self):
        app = self.app
        try:
            data = self.body()
            if self.path == "/script":
                app.add_script(json.loads(data.decode("utf-8")))
            elif self.path == "/reset":
                app.reset()
            elif self.path == "/state":
                update = json.loads(data.decode("utf-8"))
                if not isinstance(update, dict):
                    raise ValueError("state must be a JSON object")
                with app.lock:
                    app.state.update(update)
            else:
                self.reply(404, "unknown control path")
                return
        except Exception as error:  # the test sees the reason in its failure
            self.reply(400, "%s: %s" % (type(error).__name__, error))
            return
        self.reply(200, "ok")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    args = parser.parse_args()

    app = App()
    load_routes(app, os.path.join(os.path.dirname(os.path.abspath(__file__)), "routes"))

    cert_file, key_file = make_certificate(args.dir)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert_file, key_file)

    CloudHandler.app = app
    ControlHandler.app = app
    cloud = QuietServer(("127.0.0.1", 0), CloudHandler)
    cloud.socket = context.wrap_socket(cloud.socket, server_side=True,
                                       do_handshake_on_connect=False)
    control = QuietServer(("127.0.0.1", 0), ControlHandler)
    for server in (cloud, control):
        threading.Thread(target=server.serve_forever, daemon=True).start()

    sys.stdout.write("READY %d %d\n" % (cloud.server_address[1], control.server_address[1]))
    sys.stdout.flush()
    # Runs until the test kills it, or until its parent closes stdin.
    try:
        sys.stdin.read()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()

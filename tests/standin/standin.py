#!/usr/bin/env python3
"""A stand-in for the service: HTTPS on 127.0.0.1 with a certificate of a test authority,
a minimal web application, and a record of every request (one JSON object a line).

  standin.py authority DIR [--host 127.0.0.1]
      makes DIR/ca.pem, DIR/server.pem, DIR/server.key and DIR/bundle.pem (the server's
      certificate followed by the authority's) with openssl.
  standin.py serve --port N --cert F --key F --record F [--bind 127.0.0.1] [--commands F]
                   [--probe-delay SECONDS] [--connections F]
      serves until it is ended; prints "ready" on standard output once it listens. Each
      line of the commands file is handed once to the page, which carries it out from a
      script of its own (no click behind it) and then asks for "/ran?n=N" (N counts from 1):
        {"navigate": URL}                  location.href = URL
        {"navigate": URL, "times": N}      the same N times, 100 ms apart
        {"open": URL}                      window.open(URL) from a timer
        {"post": URL, "fields": {...}}     a form posted to URL with form.submit()
        {"frame": URL}                     the page's frame sent to URL
        {"script": TEXT}                   TEXT run as a script of the page's (before the rest)
      With a probe delay, a request of "/" that does not ask for a document (the start
      page's probe) is recorded when it arrives and answered that many seconds later.
      With a connections file, the time each connection is accepted (before its TLS
      handshake) is appended to it, one JSON object a line.
  standin.py foreign --record F [--cert F --key F]
      an HTTP server on 127.0.0.1 (a host outside the service; with a certificate, HTTPS
      for "foreign.localhost") that records every
      request, its body included; prints "ready PORT" once it listens. "/challenge" asks
      for a password; every other address gets a small page with two links: "/framed-next"
      and, aimed at the top, "/top-target".
"""
import argparse
import base64
import http.server
import ipaddress
import json
import os
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

FOREIGN_HOST = "foreign.localhost"

APP_PAGE = """<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Stand-in web application</title>
<style>
  body { margin: 0; font: 16px sans-serif; background: #f4f4f0; color: #111; }
  h1 { position: absolute; top: 10px; left: 20px; margin: 0; font-size: 22px; }
  a.row { position: absolute; left: 0; width: 640px; height: 60px; line-height: 60px;
          padding-left: 20px; background: #dde; color: #113; text-decoration: none; }
  iframe { position: absolute; top: 700px; left: 0; width: 300px; height: 60px; border: 0; }
  textarea { position: absolute; left: 700px; width: 300px; height: 80px; font: 16px monospace; }
</style>
</head>
<body>
<h1 id="title">Stand-in web application: %(path)s</h1>
<a class="row" id="inside" href="/inside" style="top: 100px">In-app page</a>
<a class="row" id="foreign" href="https://foreign.example/landing" style="top: 200px">Foreign site</a>
<a class="row" id="blank" href="/blank-target" target="_blank" style="top: 300px">Opens a new window</a>
<a class="row" id="mail" href="mailto:help@murvane.test" style="top: 400px">Write to us</a>
<a class="row" id="signin" href="/sign-in/google" style="top: 500px">Sign in with Google</a>
<a class="row" id="popup" href="#" style="top: 600px">Opens a window from a script</a>
<iframe src="https://frame.example/embedded"></iframe>
<textarea id="notes" style="top: 100px"></textarea>
<textarea id="editor" style="top: 300px"></textarea>
<script>
  // Every change of the text area (typing, undo, redo) is reported, numbered (the reports
  // may arrive out of order), so that a recorder can read what it holds; and so is its focus.
  const notes = document.getElementById("notes");
  let change = 0;
  notes.addEventListener("input", () => {
    fetch("/typed?n=" + ++change + "&value=" + encodeURIComponent(notes.value), {cache: "no-store"}).catch(() => {});
  });
  notes.addEventListener("focus", () => fetch("/focused?id=notes", {cache: "no-store"}).catch(() => {}));
  // An editor that runs its own undo: it takes Control+Z (and the redo keys) itself and
  // reports each one; the web view must leave its text alone.
  const editor = document.getElementById("editor");
  const report = (path) => fetch(path, {cache: "no-store"}).catch(() => {});
  editor.addEventListener("input", () => report("/edited?value=" + encodeURIComponent(editor.value)));
  editor.addEventListener("keydown", (event) => {
    const key = event.key.toLowerCase();
    if (!event.ctrlKey || (key !== "z" && key !== "y")) return;
    event.preventDefault();
    report("/keys?key=" + key + "&shift=" + (event.shiftKey ? 1 : 0));
  });
  // What the test asks the page to do from a script of its own, with no click behind it.
  let ran = 0;
  const run = (command) => {
    if (!command) return;
    const done = () => report("/ran?n=" + ++ran);
    if (command.script) (0, eval)(command.script);
    if (command.frame) document.querySelector("iframe").src = command.frame;
    if (command.post) {
      const form = document.createElement("form");
      form.method = "post";
      form.action = command.post;
      for (const [name, value] of Object.entries(command.fields || {})) {
        const input = document.createElement("input");
        input.type = "hidden";
        input.name = name;
        input.value = value;
        form.appendChild(input);
      }
      document.body.appendChild(form);
      form.submit();
    }
    if (command.navigate && command.times) {
      let left = command.times;
      const again = setInterval(() => {
        location.href = command.navigate;
        if (--left === 0) clearInterval(again);
      }, 100);
    } else if (command.navigate) {
      location.href = command.navigate;
    }
    if (command.open) {
      setTimeout(() => { window.open(command.open); done(); }, 0);
    } else {
      done();
    }
  };
  document.getElementById("popup").addEventListener("click", (event) => {
    event.preventDefault();
    window.open("/opened-by-script");
  });
  // A heartbeat, so that a recorder can tell which document the window shows.
  const id = Math.random().toString(36).slice(2);
  const beat = () => fetch("/alive?id=" + id + "&page=" + encodeURIComponent(location.pathname),
                           {cache: "no-store"})
      .then((reply) => reply.status === 200 ? reply.json() : null).then(run).catch(() => {});
  beat();
  setInterval(beat, 200);
</script>
</body>
</html>
"""


def make_authority(folder, host):
    os.makedirs(folder, exist_ok=True)
    path = lambda name: os.path.join(folder, name)
    run = lambda *args: subprocess.run(["openssl", *args], check=True, capture_output=True)
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", path("ca.key"), "-out", path("ca.pem"), "-days", "2", "-subj", "/CN=Murvane test authority",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    try:
        ipaddress.ip_address(host)
        san = "IP:" + host
    except ValueError:
        san = "DNS:" + host
    # A host outside the service that the test build trusts the authority for as well, so
    # that tests can serve foreign pages over https.
    san += ",DNS:" + FOREIGN_HOST
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", path("server.key"), "-out", path("server.csr"), "-subj", "/CN=" + host)
    with open(path("server.ext"), "w") as ext:
        ext.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n" % san)
    run("x509", "-req", "-in", path("server.csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
        "-CAcreateserial", "-out", path("server.pem"), "-days", "2", "-extfile", path("server.ext"))
    bundle = open(path("server.pem")).read() + open(path("ca.pem")).read()
    tmp = path("bundle.pem.tmp")
    with open(tmp, "w") as out:
        out.write(bundle)
    os.replace(tmp, path("bundle.pem"))


class Recorder:
    def __init__(self, file_name):
        self.lock = threading.Lock()
        self.out = open(file_name, "a", buffering=1)

    def write(self, entry):
        with self.lock:
            self.out.write(json.dumps(entry) + "\n")
            self.out.flush()


class Commands:
    """Lines appended to a file by a test, each handed to the page once, in order."""

    def __init__(self, file_name):
        self.lock = threading.Lock()
        self.file_name = file_name
        self.taken = 0

    def next(self):
        with self.lock:
            try:
                with open(self.file_name) as source:
                    lines = [line.strip() for line in source if line.endswith("\n") and line.strip()]
            except FileNotFoundError:
                return None
            if self.taken >= len(lines):
                return None
            self.taken += 1
            return lines[self.taken - 1]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    recorder = None
    commands = None
    probe_delay = 0.0

    def log_message(self, *args):
        pass

    def record(self):
        parts = urllib.parse.urlsplit(self.path)
        self.recorder.write({
            "time": time.time(),
            "method": self.command,
            "path": parts.path,
            "query": dict(urllib.parse.parse_qsl(parts.query)),
            "headers": {k.lower(): v for k, v in self.headers.items()},
        })
        return parts

    def send(self, status, body=b"", content_type="text/html; charset=utf-8", extra=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        parts = self.record()
        if parts.path == "/alive":
            command = self.commands.next() if self.commands else None
            if command is None:
                self.send(204)
            else:
                self.send(200, command.encode(), "application/json")
        elif parts.path in ("/typed", "/focused", "/edited", "/keys", "/ran"):
            self.send(204)
        elif parts.path == "/protected":
            if self.headers.get("Authorization") == "Basic " + base64.b64encode(b"murvane:secret").decode():
                self.send(200, (APP_PAGE % {"path": parts.path}).encode())
            else:
                self.send(401, b"a password is needed\n", "text/plain",
                          extra=[("WWW-Authenticate", 'Basic realm="Stand-in service"')])
        elif parts.path == "/plain":
            # A page that gives no colours of its own: the web view's defaults show.
            self.send(200, b"<!doctype html><meta charset=utf-8><title>Plain</title><p>Plain text.</p>")
        elif parts.path == "/download/latest.json":
            # The stand-in publishes no update.
            self.send(204)
        elif parts.path in ("/", "/inside", "/auth/enter"):
            if parts.path == "/" and "text/html" not in self.headers.get("Accept", ""):
                time.sleep(self.probe_delay)
            extra = []
            if "visit=" not in self.headers.get("Cookie", ""):
                extra.append(("Set-Cookie", "visit=%x; Max-Age=86400; Path=/; Secure; HttpOnly" % time.time_ns()))
            self.send(200, (APP_PAGE % {"path": parts.path}).encode(), extra=extra)
        else:
            self.send(404, b"not here\n", "text/plain")

    def do_POST(self):
        self.record()
        length = int(self.headers.get("Content-Length", "0") or 0)
        if length:
            self.rfile.read(length)
        self.send(404, b"not here\n", "text/plain")


FOREIGN_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Foreign page</title>
<style>body { margin: 0; } a { display: block; height: 30px; line-height: 30px; width: 300px; background: #ecc; }</style>
</head><body>
<a id="next" href="/framed-next">Next, inside the frame</a>
<a id="top" href="/top-target" target="_top">Out of the frame, at the top</a>
</body></html>
"""


class ForeignHandler(Handler):
    recorder = None

    def handle_any(self):
        parts = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length", "0") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        self.recorder.write({
            "time": time.time(),
            "method": self.command,
            "path": parts.path,
            "query": dict(urllib.parse.parse_qsl(parts.query)),
            "body": body,
            "headers": {k.lower(): v for k, v in self.headers.items()},
        })
        if parts.path == "/challenge":
            self.send(401, b"a password is needed\n", "text/plain",
                      extra=[("WWW-Authenticate", 'Basic realm="Murvane password"')])
        else:
            self.send(200, FOREIGN_PAGE.encode())

    do_GET = do_POST = do_HEAD = handle_any


def serve_foreign(arguments):
    ForeignHandler.recorder = Recorder(arguments.record)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), ForeignHandler)
    server.daemon_threads = True
    if arguments.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(arguments.cert, arguments.key)
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    print("ready %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


def serve(arguments):
    Handler.recorder = Recorder(arguments.record)
    if arguments.commands:
        Handler.commands = Commands(arguments.commands)
    Handler.probe_delay = arguments.probe_delay
    server = http.server.ThreadingHTTPServer((arguments.bind, arguments.port), Handler)
    server.daemon_threads = True
    if arguments.connections:
        connections = Recorder(arguments.connections)
        accept = server.get_request

        def get_request():
            accepted = accept()
            connections.write({"time": time.time()})
            return accepted

        server.get_request = get_request
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(arguments.cert, arguments.key)
    # The handshake happens in the request's own thread, so a silent client holds up nobody.
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    print("ready", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    authority = commands.add_parser("authority")
    authority.add_argument("folder")
    authority.add_argument("--host", default="127.0.0.1")
    server = commands.add_parser("serve")
    server.add_argument("--port", type=int, required=True)
    server.add_argument("--bind", default="127.0.0.1")
    server.add_argument("--cert", required=True)
    server.add_argument("--key", required=True)
    server.add_argument("--record", required=True)
    server.add_argument("--commands", help="a file of JSON lines, each handed once to the page's heartbeat")
    server.add_argument("--probe-delay", type=float, default=0.0,
                        help="seconds before the start page's probe is answered")
    server.add_argument("--connections", help="a file that gets the time of each accepted connection")
    foreign = commands.add_parser("foreign")
    foreign.add_argument("--record", required=True)
    foreign.add_argument("--cert")
    foreign.add_argument("--key")
    arguments = parser.parse_args()
    if arguments.command == "authority":
        make_authority(arguments.folder, arguments.host)
    elif arguments.command == "foreign":
        serve_foreign(arguments)
    else:
        serve(arguments)
    return 0


if __name__ == "__main__":
    sys.exit(main())

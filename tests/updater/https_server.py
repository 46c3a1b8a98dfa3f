#!/usr/bin/env python3
"""A small HTTPS server for the updater tests.

Requests for /r/<id>/... are answered as routes/<id>.json describes:
  {"status": 200, "body": "text" | "body_file": "path", "headers": [["Name", "value"]],
   "mode": "length" | "chunked" | "chunked_with_length" | "silent" | "stall" | "endless",
   "length": N, "chunk": N, "sent_before_stall": N, "hold": seconds, "endless_limit": N,
   "trailers": [["Name", "value"] | "line"], "trickle": N, "interval": seconds,
   "pace": seconds, "keep_alive": true}
"trailers" end a chunked body with those trailer fields (a text is one line as it is).
"trickle" sends the status line, then a header line "X-Trickle: " with N letters, one every
"interval" seconds, before the rest of the head.
"pace" waits that many seconds between two pieces of the body ("chunk" bytes each, also in
"length" mode, where they are written one after the other without chunk framing).
"keep_alive" answers without "Connection: close" and keeps the connection for the next request.
"silent" answers nothing at all; "stall" sends the head (with the whole length) and the first
sent_before_stall bytes of the body, then nothing more; both keep the connection open until
the client closes it or "hold" seconds (30 by default) have passed. "endless" sends the body
(repeated to about 64 KiB) over and over as chunks until the client goes away or endless_limit bytes (256 MiB by
default) have gone out.
Each request is appended to routes/<id>.log as one JSON line (method, path, headers; an
endless body adds a line {"sent": N} when it ends). Each time the client ends a connection
that the server still held for a route (a kept-alive one, a silent or stalled one that was
held open, an endless one it was still sending), one line is appended to routes/<id>.closed
once the connection itself has ended, not only the TLS session in it.
The server prints its port on the first line of standard output (with --plain, followed by a
blank and the port of the same routes served over plain HTTP) and ends by itself after
--lifetime seconds.
"""
import argparse
import http.server
import json
import os
import select
import socket
import ssl
import sys
import threading
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--routes", required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--lifetime", type=float, default=300)
    ap.add_argument("--plain", action="store_true")
    args = ap.parse_args()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def handle(self):
            # The route whose connection this is, while the server keeps it open for that route.
            self.held_for = None
            try:
                super().handle()
            except (OSError, ssl.SSLError):
                self.client_closed()
                return
            # Waiting for the next request on a kept connection, the server read its end.
            if self.held_for and getattr(self, "raw_requestline", None) == b"":
                self.client_closed()

        def client_closed(self):
            route_id, self.held_for = self.held_for, None
            if route_id and self.connection_ends_within(120):
                with open(os.path.join(args.routes, route_id + ".closed"), "a") as log:
                    log.write("closed\n")

        def connection_ends_within(self, seconds):
            # The end of the client's TLS session is not yet the end of its connection: that
            # ends only when the client closes its socket.
            try:
                raw = socket.socket(fileno=os.dup(self.connection.fileno()))
            except OSError:
                return True
            try:
                deadline = time.monotonic() + seconds
                while True:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        return False
                    readable, _, _ = select.select([raw], [], [], left)
                    if readable and not raw.recv(4096):
                        return True
            except OSError:
                return True
            finally:
                raw.close()

        def do_GET(self):
            self.held_for = None
            parts = self.path.split("/")
            route_id = parts[2] if len(parts) > 2 and parts[1] == "r" else ""
            route_path = os.path.join(args.routes, route_id + ".json")
            if not route_id or not os.path.isfile(route_path):
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.send_header("Connection", "close")
                self.end_headers()
                return
            with open(os.path.join(args.routes, route_id + ".log"), "a") as log:
                log.write(json.dumps({"method": "GET", "path": self.path,
                                      "headers": {k.lower(): v for k, v in self.headers.items()}}) + "\n")
            with open(route_path) as f:
                route = json.load(f)
            if "body_file" in route:
                with open(route["body_file"], "rb") as f:
                    body = f.read()
            else:
                body = route.get("body", "").encode()
            status = route.get("status", 200)
            mode = route.get("mode", "length")
            chunk = route.get("chunk", 16384)
            hold = route.get("hold", 30)
            pace = route.get("pace", 0)
            keep_alive = route.get("keep_alive", False)
            if mode == "silent":
                self.close_connection = True
                self.held_for = route_id
                self.hold_open(hold)
                return
            self.send_response(status)
            if route.get("trickle"):
                self.flush_headers()
                self.wfile.write(b"X-Trickle: ")
                for _ in range(route["trickle"]):
                    time.sleep(route.get("interval", 0.25))
                    self.wfile.write(b"a")
                self.wfile.write(b"\r\n")
            for name, value in route.get("headers", []):
                self.send_header(name, value)
            if mode in ("length", "stall"):
                self.send_header("Content-Length", str(route.get("length", len(body))))
            elif mode in ("chunked", "endless"):
                self.send_header("Transfer-Encoding", "chunked")
            elif mode == "chunked_with_length":
                self.send_header("Content-Length", str(route.get("length", len(body))))
                self.send_header("Transfer-Encoding", "chunked")
            if not keep_alive:
                self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = not keep_alive
            if keep_alive or mode in ("stall", "endless"):
                self.held_for = route_id
            if status == 204 or status == 304:
                return
            try:
                if mode == "length" and pace:
                    for at in range(0, len(body), chunk):
                        if at:
                            time.sleep(pace)
                        self.wfile.write(body[at:at + chunk])
                        self.wfile.flush()
                elif mode == "length":
                    self.wfile.write(body)
                elif mode == "stall":
                    self.wfile.write(body[:route.get("sent_before_stall", 0)])
                    self.wfile.flush()
                    self.hold_open(hold)
                elif mode == "endless":
                    self.send_endlessly(route_id, body or b" " * 65536, route.get("endless_limit", 256 << 20))
                else:
                    for at in range(0, len(body), chunk):
                        if at and pace:
                            time.sleep(pace)
                        piece = body[at:at + chunk]
                        self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                        self.wfile.flush()
                    trailers = "".join((t if isinstance(t, str) else "%s: %s" % tuple(t)) + "\r\n"
                                       for t in route.get("trailers", []))
                    self.wfile.write(b"0\r\n" + trailers.encode() + b"\r\n")
                self.wfile.flush()
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                self.client_closed()
            if not keep_alive:
                self.held_for = None

        def hold_open(self, seconds):
            # Sends nothing; ends when the client closes the connection or the time is up.
            deadline = time.monotonic() + seconds
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    return
                readable, _, _ = select.select([self.connection], [], [], left)
                if readable:
                    try:
                        if not self.connection.recv(4096):
                            self.client_closed()
                            return
                    except (OSError, ssl.SSLError):
                        self.client_closed()
                        return

        def send_endlessly(self, route_id, piece, limit):
            piece = piece * max(1, 65536 // len(piece))
            sent = 0
            try:
                while sent < limit:
                    self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
                    sent += len(piece)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
                self.client_closed()
            with open(os.path.join(args.routes, route_id + ".log"), "a") as log:
                log.write(json.dumps({"sent": sent}) + "\n")

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    timer = threading.Timer(args.lifetime, lambda: os._exit(0))
    timer.daemon = True
    timer.start()
    ports = "%d" % server.server_address[1]
    if args.plain:
        plain = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        plain.daemon_threads = True
        threading.Thread(target=plain.serve_forever, daemon=True).start()
        ports += " %d" % plain.server_address[1]
    sys.stdout.write(ports + "\n")
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()

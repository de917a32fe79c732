"""A local HTTP(S) server for the http module's tests.

Listens on 127.0.0.1 on a free port, prints "http://127.0.0.1:PORT" (or https) on its
first line of output, and serves until standard input closes or it is killed. With
--tls DIR it first makes a certificate authority and a server certificate for
127.0.0.1 in DIR with the openssl command (DIR/ca.pem is the authority to trust).

Routes:
  /status/N          status N, body "status N", header x-code
  /echo              the request: method, a few headers, body
  /redirect/N        N redirects in a row, then "landed"
  /loop              redirects to itself forever
  /chunked           three lines in chunked transfer coding
  /gzip              a gzip-coded body (when the client accepts gzip)
  /big/N             N bytes of lines of x with a content length
  /bigchunked/N      the same in chunked coding, no length announced
  /hang              reads the request and never answers
  /events?n=N&gap=S  N server-sent events "data: i", S seconds apart, chunked
  /slow              one event, then nothing for five minutes
  /many/N            N short lines "line i", written in large chunks
  /lines             "a\\nb" without a final line feed
  /crlf              lines ended by CR LF
  /dup               duplicate and non-ASCII header fields
  /latin1            a body that is not UTF-8
  /reset             closes the connection without answering
  /garbage           answers with bytes that are not HTTP
  /endless-head      a head that never ends
"""

import gzip
import http.server
import os
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body, headers=()):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def chunk(self, data):
        data = data.encode() if isinstance(data, str) else data
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()

    def start_chunked(self, headers=()):
        self.send_response(200)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()

    def do_GET(self):
        self.route()

    def do_POST(self):
        self.route()

    def do_PUT(self):
        self.route()

    def do_DELETE(self):
        self.route()

    def do_PATCH(self):
        self.route()

    def do_HEAD(self):
        self.send_response(200)
        self.send_header("Content-Length", "1234")
        self.end_headers()

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n).decode() if n else ""

    def route(self):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        parts = url.path.strip("/").split("/")
        name, arg = parts[0], parts[1] if len(parts) > 1 else ""
        body = self.body()
        if name == "status":
            self.send(int(arg), f"status {arg}", [("X-Code", arg)])
        elif name == "echo":
            lines = [f"method {self.command}", f"path {self.path}"]
            for h in ("User-Agent", "Content-Type", "Content-Length", "X-A", "X-Empty", "Expect"):
                if h in self.headers:
                    lines.append(f"{h.lower()} {self.headers[h]}")
            lines.append(f"body {body}")
            self.send(200, "\n".join(lines) + "\n")
        elif name == "redirect":
            n = int(arg)
            if n == 0:
                self.send(200, f"landed after a {self.command}")
            else:
                self.send(302, "", [("Location", f"/redirect/{n - 1}")])
        elif name == "loop":
            self.send(302, "", [("Location", "/loop")])
        elif name == "chunked":
            self.start_chunked()
            for line in ("one\n", "two\n", "three\n"):
                self.chunk(line)
            self.chunk("")
        elif name == "gzip":
            if "gzip" in self.headers.get("Accept-Encoding", ""):
                self.send(200, gzip.compress(b"unpacked " * 3), [("Content-Encoding", "gzip")])
            else:
                self.send(200, "the client does not accept gzip")
        elif name in ("big", "bigchunked"):
            n = int(arg)
            line = b"x" * 1023 + b"\n"
            if name == "big":
                self.send_response(200)
                self.send_header("Content-Length", str(n))
                self.end_headers()
                write = self.wfile.write
            else:
                self.start_chunked()
                write = self.chunk
            try:
                while n > 0:
                    write(line[: min(n, len(line))])
                    n -= len(line)
                if name == "bigchunked":
                    self.chunk("")
            except OSError:
                pass  # the client stopped reading
        elif name == "hang":
            time.sleep(600)
        elif name == "events":
            n, gap = int(query.get("n", "3")), float(query.get("gap", "0"))
            self.start_chunked([("Content-Type", "text/event-stream")])
            for i in range(n):
                self.chunk(f"data: {i}\n\n")
                time.sleep(gap)
            self.chunk("data: [DONE]\n\n")
            self.chunk("")
        elif name == "slow":
            self.start_chunked([("Content-Type", "text/event-stream")])
            self.chunk("data: first\n\n")
            time.sleep(300)
        elif name == "many":
            self.start_chunked()
            n, batch = int(arg), 10000
            for start in range(0, n, batch):
                self.chunk("".join(f"line {i}\n" for i in range(start, min(n, start + batch))))
            self.chunk("")
        elif name == "lines":
            self.send(200, "a\nb")
        elif name == "crlf":
            self.send(200, "one\r\ntwo\r\n")
        elif name == "dup":
            self.send(200, "dup", [("Set-Cookie", "a=1"), ("X-Order", "first"),
                                   ("Set-Cookie", "b=2"), ("X-Latin", "caf\xe9"),
                                   ("X-Tab", "a\tb")])
        elif name == "latin1":
            self.send(200, b"caf\xe9\n")
        elif name == "reset":
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                       struct.pack("ii", 1, 0))
            self.close_connection = True
        elif name == "garbage":
            self.wfile.write(b"\x00\x01garbage that is not http\r\n\r\n")
            self.close_connection = True
        elif name == "endless-head":
            self.wfile.write(b"HTTP/1.1 200 OK\r\n")
            try:
                for i in range(1_000_000):
                    self.wfile.write(b"X-Filler-%d: %s\r\n" % (i, b"y" * 64))
            except OSError:
                pass
            self.close_connection = True
        else:
            self.send(404, "no such route")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that gives up early is what some tests do


def make_certificates(directory):
    def run(*args):
        subprocess.run(["openssl", *args], cwd=directory, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=kelda test CA",
        "-keyout", "ca.key", "-out", "ca.pem")
    run("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
        "-keyout", "server.key", "-out", "server.csr")
    with open(os.path.join(directory, "ext.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-days", "2", "-extfile", "ext.cnf", "-out", "server.pem")


def main():
    server = Server(("127.0.0.1", 0), Handler)
    scheme = "http"
    if len(sys.argv) == 3 and sys.argv[1] == "--tls":
        make_certificates(sys.argv[2])
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(sys.argv[2], "server.pem"),
                                os.path.join(sys.argv[2], "server.key"))
        server.socket = context.wrap_socket(server.socket, server_side=True)
        scheme = "https"
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f"{scheme}://127.0.0.1:{server.server_address[1]}", flush=True)
    sys.stdin.read()  # until the test closes it


if __name__ == "__main__":
    main()

#!/usr/bin/python3
# Fleet backend stand-in for the uninstaller's final event, run inside the
# test's network namespace: brings the loopback interface up, listens on
# 127.0.0.1:PORT and writes each request it gets (method, path, the
# content-type and authorization headers, body) to RECORD as JSON lines.
# MODE "answer" replies 200 with {}; "silent" never answers.
# Usage: event_backend.py RECORD PORT MODE; RECORD.ready is opened for writing
# once it listens (a FIFO there lets a reader wait for that).
import fcntl
import http.server
import json
import socket
import struct
import sys
import time

record, port, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]

SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
    flags = struct.unpack("16sH", fcntl.ioctl(s, SIOCGIFFLAGS, struct.pack("16sH", b"lo", 0)))[1]
    fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH", b"lo", flags | IFF_UP))


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("content-length", "0")))
        with open(record, "a") as f:
            f.write(json.dumps({
                "method": self.command,
                "path": self.path,
                "content-type": self.headers.get("content-type"),
                "authorization": self.headers.get("authorization"),
                "body": body.decode(),
            }) + "\n")
        if mode == "silent":
            time.sleep(30)
            return
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.end_headers()
        self.wfile.write(b"{}")

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
server.daemon_threads = True
open(record + ".ready", "w").close()
server.serve_forever()

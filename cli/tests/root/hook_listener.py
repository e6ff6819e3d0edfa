# A stand-in daemon for the hook tests: listens on the fixed control socket
# (inside the test's private mount namespace), writes each request line it
# reads to the file named first, and answers it unless told to stay silent.
import os
import socket
import sys

out_path, mode = sys.argv[1], sys.argv[2]
path = "/var/run/velko.sock"
srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
srv.bind(path)
srv.listen(4)
open(out_path + ".ready", "w").close()
conn, _ = srv.accept()
data = b""
while not data.endswith(b"\n"):
    chunk = conn.recv(4096)
    if not chunk:
        break
    data += chunk
with open(out_path, "wb") as f:
    f.write(data)
if mode == "answer":
    conn.sendall(b'{"ok":true,"data":{"done":true}}\n')
    conn.close()
else:
    # Hold the connection without answering until the hook gives up.
    conn.recv(1)

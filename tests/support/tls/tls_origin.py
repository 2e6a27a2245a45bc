#!/usr/bin/python3
"""An https origin on 127.0.0.1 for the client tests: serves the files of a
directory with a given certificate, writes its port to a file once it
listens, and logs the path of every request it answers."""
import argparse
import http.server
import ssl
import sys

ap = argparse.ArgumentParser()
ap.add_argument("--cert", required=True)
ap.add_argument("--key", required=True)
ap.add_argument("--root", required=True)
ap.add_argument("--port-file", required=True)
ap.add_argument("--log", required=True)
args = ap.parse_args()


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def __init__(self, *a, **kw):
        super().__init__(*a, directory=args.root, **kw)

    def log_message(self, fmt, *a):
        pass

    def send_head(self):
        with open(args.log, "a") as log:
            log.write(self.path + "\n")
        return super().send_head()


httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(args.cert, args.key)
httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
with open(args.port_file + ".tmp", "w") as f:
    f.write(str(httpd.server_address[1]))
import os
os.rename(args.port_file + ".tmp", args.port_file)
try:
    httpd.serve_forever()
except KeyboardInterrupt:
    sys.exit(0)

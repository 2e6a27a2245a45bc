#!/usr/bin/python3
"""Run every corpus page through a real httpd with the module, in each view,
and write the transformed responses to a folder: two such folders (one per
build) compared with `diff -r` show whether a change altered any output.

    sweep_outputs.py MODULE.so OUT_DIR [--pages DIR] [--views Asis,Noframes]
                     [--loopback] [--port N] [--doctype XHTML]

Without --loopback only views that fetch nothing make sense (Asis,
Noframes), since the pages frame and link the public web. With --loopback
the pages are first copied with every outside URL pointed back at this same
server (tools/loopback_corpus.py), so Medium, Full, Betsie and the Outline
and Links sub-views fetch only from loopback; one server process keeps the
order of fetches, and so the title cache, the same from run to run. The port
is part of the output (absolute URLs): keep it the same across runs.
--doctype sets QuendraDocType (HTML, XHTML or HTML5) for every page.
"""

import argparse
import http.client
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import loopback_corpus  # noqa: E402

APACHE = shutil.which("apache2") or "/usr/sbin/apache2"
MODULE_DIR = "/usr/lib/apache2/modules"
DEFAULT_PAGES = Path(os.environ.get("QUENDRA_CORPUS") or HERE.parent.parent / "shared" / "corpus") / "pages"


def conf_text(d, port, docroot, module, doctype=None):
    user = "User www-data\nGroup www-data\n" if os.getuid() == 0 else ""
    mods = ["mpm_event", "authz_core", "mime", "dir", "filter"]
    loads = "\n".join("LoadModule %s_module %s/mod_%s.so" % (m, MODULE_DIR, m) for m in mods)
    return f"""ServerRoot "{d}"
DefaultRuntimeDir "{d}"
PidFile "{d}/httpd.pid"
Listen 127.0.0.1:{port}
ServerName 127.0.0.1
{user}{loads}
LoadModule quendra_module "{module}"
StartServers 1
ServerLimit 1
ThreadLimit 4
ThreadsPerChild 4
MinSpareThreads 1
MaxSpareThreads 4
MaxRequestWorkers 4
ErrorLog "{d}/error.log"
LogLevel warn
TypesConfig /etc/mime.types
AddType text/html .html .htm
DocumentRoot "{docroot}"
<Directory />
    AllowOverride None
    Require all granted
</Directory>
<Directory "{docroot}">
    SetOutputFilter quendra
    QuendraHTTPTimeout 2000
    {"QuendraDocType " + doctype if doctype else ""}
</Directory>
"""


def get(port, path):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    c.request("GET", path)
    r = c.getresponse()
    body = r.read()
    head = "%d\n%s\n" % (r.status, r.getheader("Content-Type", ""))
    c.close()
    return head.encode() + body


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("module")
    ap.add_argument("out")
    ap.add_argument("--pages", default=str(DEFAULT_PAGES))
    ap.add_argument("--views", default=None)
    ap.add_argument("--loopback", action="store_true")
    ap.add_argument("--port", type=int, default=18431)
    ap.add_argument("--doctype", default=None, choices=["HTML", "XHTML", "HTML5"])
    a = ap.parse_args()
    pages_dir = Path(a.pages)
    if not pages_dir.is_dir():
        sys.exit("no corpus at %s" % pages_dir)
    views = (a.views or ("Asis,Noframes,Medium,Full,Betsie,Medium-Outline,Medium-Links"
                         if a.loopback else "Asis,Noframes")).split(",")
    out = Path(a.out)
    out.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="sweep-") as tmp:
        d = Path(tmp)
        docroot = d / "htdocs"
        if a.loopback:
            loopback_corpus.rewrite_tree(pages_dir, docroot, "http://127.0.0.1:%d" % a.port)
        else:
            shutil.copytree(pages_dir, docroot)
        for p in [d] + list(d.rglob("*")):
            os.chmod(p, 0o755 if p.is_dir() else 0o644)
        (d / "httpd.conf").write_text(conf_text(d, a.port, docroot, Path(a.module).resolve(), a.doctype))
        proc = subprocess.Popen([APACHE, "-f", str(d / "httpd.conf"), "-DFOREGROUND"],
                                stdin=subprocess.DEVNULL, start_new_session=True)
        try:
            deadline = time.time() + 20
            while not (d / "httpd.pid").exists():
                if time.time() > deadline or proc.poll() is not None:
                    sys.exit("httpd did not start")
                time.sleep(0.05)
            time.sleep(0.2)
            pages = sorted(p.name for p in pages_dir.iterdir() if p.is_file())
            for v in views:
                (out / v).mkdir(exist_ok=True)
                for name in pages:
                    (out / v / name).write_bytes(get(a.port, "/view=%s/%s" % (v, name)))
            log = (d / "error.log").read_text(errors="replace")
            (out / "error.log").write_text(
                "".join(l + "\n" for l in log.splitlines() if "AH00" not in l))
            print("%d pages x %d views -> %s" % (len(pages), len(views), out))
        finally:
            os.killpg(proc.pid, signal.SIGTERM)
            proc.wait(timeout=20)


if __name__ == "__main__":
    main()

"""Where the module's own fetches may go, in a real httpd: an "internal"
origin at 127.0.0.2 that pages link to and frame directly, in numeric
spellings and through a redirect from an allowed origin, and that never sees
a request; the default policy (public addresses and this server only); "none";
https origins with a certificate from a CA the test makes, trusted through
QuendraFetchCACertificateFile, and refused with another CA, with the system's
store alone and with an expired certificate; and the directives' errors."""

import http.server
import os
import re
import subprocess
import threading
import time
from pathlib import Path

import pytest

import harness
from harness import Httpd, ScriptedServer, http_response

END = "</body></html>"
TLS = harness.SOURCE_DIR / "tests" / "support" / "tls"


class Internal:
    """An origin at 127.0.0.2: the network behind the server. Logs every
    request it gets."""

    def __init__(self):
        self.paths = []
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                owner.paths.append(self.path)
                body = b"<html><head><title>Internal secret</title></head><body>SECRET-CONTENT</body></html>"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *a):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.2", 0), Handler)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture(scope="module")
def internal():
    yield from harness.serving(Internal())


@pytest.fixture(scope="module")
def allowed(internal):
    # At 127.0.0.1: a page with a title, and redirects into the internal network.
    secret = "http://127.0.0.2:%d/secret" % internal.port

    def script(req, idx):
        path = req.split(b" ")[1].decode()
        if path.startswith("/to-internal"):
            return [b"HTTP/1.0 302 Found\r\nLocation: " + secret.encode() + b"\r\n\r\n"]
        if path.startswith("/to-numeric"):
            return [b"HTTP/1.0 302 Found\r\nLocation: http://2130706434:%d/secret\r\n\r\n" % internal.port]
        return [http_response("<html><head><title>Allowed page</title></head><body>"
                              "<p>ALLOWED-CONTENT</p></body></html>")]

    yield from harness.serving(ScriptedServer(script))


class TlsOrigin:
    def __init__(self, work, cert):
        self.log = work / ("served-%s.log" % cert)
        port_file = work / ("port-%s" % cert)
        self.proc = subprocess.Popen(harness.dies_with_this_process([
            "/usr/bin/python3", str(TLS / "tls_origin.py"), "--cert", str(work / (cert + ".pem")),
            "--key", str(work / (cert + ".key")), "--root", str(work / "www"),
            "--port-file", str(port_file), "--log", str(self.log)]))
        for _ in range(400):
            if port_file.exists():
                self.port = int(port_file.read_text())
                return
            time.sleep(0.025)
        self.stop()
        raise RuntimeError("the https origin did not start")

    def url(self, path):
        return "https://127.0.0.1:%d%s" % (self.port, path)

    def served(self):
        return self.log.read_text().split() if self.log.exists() else []

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


@pytest.fixture(scope="module")
def certs(server_dir):
    work = server_dir / "tls"
    subprocess.run(["sh", str(TLS / "make_certs.sh"), str(work)], check=True)
    (work / "www").mkdir()
    (work / "www" / "page.html").write_text(
        "<html><head><title>Secure page</title></head><body><p>SECURE-CONTENT</p></body></html>")
    return work


@pytest.fixture(scope="module")
def tls_good(certs):
    yield from harness.serving(TlsOrigin(certs, "good"))


@pytest.fixture(scope="module")
def tls_expired(certs):
    yield from harness.serving(TlsOrigin(certs, "expired"))


CONF = r"""
<Directory "{root}">
    SetOutputFilter quendra
    QuendraHTTPTimeout 3000
</Directory>
<Directory "{root}/open">
    QuendraFetchAllow 127.0.0.1
</Directory>
<Directory "{root}/none">
    QuendraFetchAllow none
</Directory>
<Directory "{root}/tls">
    QuendraFetchAllow 127.0.0.1
    QuendraFetchCACertificateFile "{certs}/ca.pem"
</Directory>
<Directory "{root}/tls-other-ca">
    QuendraFetchAllow 127.0.0.1
    QuendraFetchCACertificateFile "{certs}/other-ca.pem"
</Directory>
<Directory "{root}/tls-system">
    QuendraFetchAllow 127.0.0.1
</Directory>
<Directory "{root}/debug">
    QuendraFetchAllow 127.0.0.1
    LogLevel quendra:debug
</Directory>
"""


def page(targets):
    """A page that links to and frames each (label, url)."""
    links = "".join('<p><a href="%s">%s</a></p>\n' % (u, label) for label, u in targets)
    frames = "".join('<iframe src="%s" title="%s"></iframe>\n' % (u, label) for label, u in targets)
    return ("<html><head><title>Page</title></head><body><p>before</p>\n%s%s<p>after</p></body></html>"
            % (links, frames))


@pytest.fixture(scope="module")
def srv(server_dir, internal, allowed, certs, tls_good, tls_expired):
    root = server_dir / "policy-docs"
    p = internal.port
    internal_targets = [
        ("direct", "http://127.0.0.2:%d/secret" % p),
        ("decimal", "http://2130706434:%d/secret" % p),
        ("hex", "http://0x7f.0.0.2:%d/secret" % p),
        ("short", "http://127.2:%d/secret" % p),
        ("mapped", "http://[::ffff:127.0.0.2]:%d/secret" % p),
        ("redirect", allowed.url("/to-internal")),
        ("numeric redirect", allowed.url("/to-numeric")),
    ]
    for d in ("open", "none", "tls", "tls-other-ca", "tls-system", "debug"):
        (root / d).mkdir(parents=True)
    (root / "own.html").write_text("<html><head><title>Own page</title></head><body><p>OWN-CONTENT</p>"
                                   "</body></html>")
    (root / "open" / "internal.html").write_text(page(internal_targets + [("allowed", allowed.url("/ok"))]))
    (root / "site.html").write_text(page([("own", "own.html"), ("allowed", allowed.url("/ok2"))]))
    (root / "none" / "site.html").write_text(page([("own", "/own.html?none"), ("allowed", allowed.url("/ok3"))]))
    # Links only, and one frame.
    (root / "debug" / "page.html").write_text(page(
        [("internal", "http://127.0.0.2:%d/secret?debug" % p),
         ("redirect", allowed.url("/to-internal?debug")), ("allowed", allowed.url("/ok?debug")),
         ("missing", "/debug/missing.html")] +
        [("more %d" % i, "http://127.0.0.2:%d/more%d" % (p, i)) for i in range(30)]
    ).replace("<iframe", "<!-- <iframe").replace("</iframe>", "</iframe> -->").replace(
        "<p>after</p>", '<iframe src="http://127.0.0.2:%d/frame?debug"></iframe><p>after</p>' % p))
    for d in ("tls", "tls-other-ca", "tls-system"):
        (root / d / "secure.html").write_text(page([("good", tls_good.url("/page.html?" + d)),
                                                    ("expired", tls_expired.url("/page.html?" + d))]))
    harness.make_world_readable(root)
    yield from harness.serving(Httpd(
        server_dir / "policy", CONF.format(root=root, certs=certs), docroot=root))


def titles(body):
    return dict((text, title) for title, text in
                re.findall(r'<a href="[^"]*" title="([^"]*)"[^>]*>([^<]*)</a>', body))


def inlined(body):
    return body.count('<div class="frame">')


@pytest.mark.parametrize("view", ["Full", "Medium", "Medium-Links"])
def test_the_internal_network_is_never_fetched(srv, internal, allowed, view):
    r = srv.get("/view=%s/open/internal.html" % view)
    assert r.status == 200 and r.text.rstrip().endswith(END)
    body = r.text
    assert "SECRET-CONTENT" not in body and "Internal secret" not in body
    assert internal.paths == []
    if view == "Full":
        t = titles(body)
        assert t["allowed"] == "Allowed page"
        for label in ("direct", "decimal", "hex", "short", "mapped", "redirect", "numeric redirect"):
            assert t[label] == "(unreachable)", label
    if view == "Medium":
        # Only the allowed origin's frame is inlined.
        assert inlined(body) == 1 and "ALLOWED-CONTENT" in body


def test_by_default_only_this_server(srv, allowed):
    before = len(allowed.requests)
    body = srv.get("/view=Full/site.html").text
    t = titles(body)
    assert t["own"] == "Own page"
    assert t["allowed"] == "(unreachable)"
    assert len(allowed.requests) == before
    body = srv.get("/view=Medium/site.html").text
    assert inlined(body) == 1 and "OWN-CONTENT" in body and "ALLOWED-CONTENT" not in body


def test_none_fetches_nothing(srv, allowed):
    before_origin = len(allowed.requests)
    before = len(srv.access_log_lines())
    body = srv.get("/view=Full/none/site.html").text
    assert set(titles(body).values()) == {"(unreachable)"}
    body = srv.get("/view=Medium/none/site.html").text
    assert inlined(body) == 0 and "OWN-CONTENT" not in body
    assert len(allowed.requests) == before_origin
    # The two requests of the test, and no fetch of the server's own page
    # (its query says which test linked it: lines of earlier tests can still
    # be arriving, as the log is written after each response).
    srv.wait_access_lines(before + 2, timeout=5)
    time.sleep(0.3)
    assert not [line for line in srv.access_log_lines() if "/own.html?none" in line]


def test_https_with_the_sites_ca(srv, tls_good, tls_expired):
    body = srv.get("/view=Full/tls/secure.html").text
    t = titles(body)
    assert t["good"] == "Secure page"
    assert t["expired"] == "(unreachable)"
    body = srv.get("/view=Medium/tls/secure.html").text
    assert inlined(body) == 1 and "SECURE-CONTENT" in body
    assert tls_expired.served() == []


@pytest.mark.parametrize("d", ["tls-other-ca", "tls-system"])
def test_https_never_without_a_verified_peer(srv, tls_good, d):
    before = len(tls_good.served())
    body = srv.get("/view=Full/%s/secure.html" % d).text
    assert set(titles(body).values()) == {"(unreachable)"}
    body = srv.get("/view=Medium/%s/secure.html" % d).text
    assert r"SECURE-CONTENT" not in body and inlined(body) == 0
    assert body.rstrip().endswith(END)
    # The handshake failed: no request was made, over TLS or in the clear.
    assert len(tls_good.served()) == before


@pytest.mark.parametrize("conf, message", [
    ("QuendraFetchAllow 10.1.2.3/8",
     "QuendraFetchAllow: '10.1.2.3/8' has bits set past its prefix length (the network would be 10.0.0.0/8)"),
    ("QuendraFetchAllow 127.1", "QuendraFetchAllow: '127.1' is not an address in standard form"),
    ("QuendraFetchAllow *.example.org", "no wildcards"),
    ("QuendraFetchAllow none 10.0.0.0/8", "cannot follow 'none'"),
    ("QuendraFetchAllow", "QuendraFetchAllow"),
    ("QuendraFetchCACertificateFile /nonexistent/ca.pem",
     "QuendraFetchCACertificateFile: cannot read '/nonexistent/ca.pem'"),
    ("QuendraFetchClient nanohttp", "QuendraFetchClient: curl or socket"),
])
def test_directive_errors(server_dir, conf, message):
    rc, out = harness.configtest(server_dir / ("policy-conf-%d" % (abs(hash(conf)) % 100000)), conf)
    assert rc != 0 and message in out, out


@pytest.mark.allow_log(r"QuendraFetchAllow not allowed here")
def test_not_in_htaccess(server_dir):
    root = server_dir / "policy-htaccess"
    (root / "d").mkdir(parents=True)
    (root / "d" / "p.html").write_text("<html><body><p>x</p></body></html>")
    (root / "d" / ".htaccess").write_text("QuendraFetchAllow 10.0.0.0/8\n")
    harness.make_world_readable(root)
    conf = '<Directory "%s/d">\n    AllowOverride All\n    SetOutputFilter quendra\n</Directory>\n' % root
    with Httpd(server_dir / "policy-ht", conf, docroot=root) as s:
        r = s.get("/d/p.html")
        assert r.status == 500
        assert any("QuendraFetchAllow not allowed here" in l for l in s.error_log_lines(min_level="alert"))


def test_fetch_decisions_under_debug_logging(srv, internal):
    # LogLevel quendra:debug: each fetch that brings nothing says why, up to a
    # bound per response, and one line counts the title cache's answers and
    # the fetches; a second response finds the titles in the cache.
    def debug_lines(since):
        return [l.split("] ", 4)[-1] for l in srv.error_log_text()[since:].splitlines()
                if "[quendra:debug]" in l and ("fetch" in l or "title cache" in l)]
    # The access log's line comes after every line the response logged.
    since, seen = len(srv.error_log_text()), len(srv.access_log_lines())
    r = srv.get("/view=Full/debug/page.html")
    assert r.status == 200
    assert srv.wait_access_line("/view=Full/debug/page.html", since=seen)
    lines = debug_lines(since)
    p = internal.port
    policy = "refused: the address policy (QuendraFetchAllow) allows no address of its host"
    assert any("fetch of http://127.0.0.2:%d/secret?debug: %s" % (p, policy) in l for l in lines), lines
    assert any("/to-internal?debug: refused" in l for l in lines), lines
    assert any("/debug/missing.html: this server answered 404" in l for l in lines), lines
    assert not any("/ok?debug" in l for l in lines), lines  # fetched: nothing to say
    failures = [l for l in lines if l.startswith("fetch of ")]
    assert len(failures) == 20, lines
    assert sum("further fetches of this response that fail are not logged" in l for l in lines) == 1
    summary = [l for l in lines if l.startswith("title cache: ")]
    assert len(summary) == 1 and "0 found" in summary[0], lines
    assert internal.paths == []
    # Again: the titles come from the cache (the page of this server, read
    # with the client's rights, is read again and is missing again).
    since, seen = len(srv.error_log_text()), len(srv.access_log_lines())
    srv.get("/view=Full/debug/page.html?again")
    assert srv.wait_access_line("/view=Full/debug/page.html?again", since=seen)
    lines = debug_lines(since)
    summary = [l for l in lines if l.startswith("title cache: ")]
    assert len(summary) == 1 and "33 found, 0 not found" in summary[0], lines
    again = sorted(l for l in lines if l.startswith("fetch of "))
    assert len(again) == 2, lines
    assert again[0].startswith("fetch of http://127.0.0.1:%d/debug/missing.html: " % srv.port)
    assert again[1].startswith("fetch of http://127.0.0.2:%d/frame?debug: %s" % (p, policy))

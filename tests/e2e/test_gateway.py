"""The gateway (QuendraGateway /read), in a real httpd, reading a small site of
two origins on loopback: an https origin at 127.0.0.1 whose certificate
comes from a CA the test makes (trusted through
QuendraFetchCACertificateFile), an http origin at 127.0.0.2, and an
"internal" origin at 127.0.0.3 that QuendraFetchAllow leaves out and that
never sees a request.  Every origin logs the headers of each request.

What a reader gets: the start page and its form, the URL forms, links that
stay in the gateway in the same view and resources that load from their
origin, redirects followed in the gateway, files sent to the browser
itself, what never passes either way (the reader's cookies and credentials,
the origin's cookies and its headers for its own origin), the page's
scripts removed and the sandbox on every response, the clear answers for
what the gateway will not do, the module's own stylesheets, and the
forward proxy handing https over to the gateway.  Chromium
(tests/browser) where a browser is the question: the sandbox, a search
form, images from their origin, axe on the start page; lynx following a
link."""

import http.server
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import threading
import time
import urllib.parse
from html.parser import HTMLParser
from pathlib import Path

import pytest

import harness
from harness import Httpd

TLS = harness.SOURCE_DIR / "tests" / "support" / "tls"
CSS = harness.SOURCE_DIR / "css"
BROWSER_DIR = harness.SOURCE_DIR / "tests" / "browser"

PNG = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000"
                    "1f15c4890000000d49444154789c6360000002000100e221bc330000000049454e44ae426082")


class Origin:
    """A loopback origin (http, or https with cert) answering from `pages`:
    path -> (status, headers, body) or a callable(query) giving one.  Logs
    every request's path and headers."""

    def __init__(self, host, cert=None):
        self.host = host
        self.pages = {}
        self.log = []
        origin = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self):
                path, _, query = self.path.partition("?")
                origin.log.append({"path": self.path, "method": self.command,
                                   "headers": {k.lower(): v for k, v in self.headers.items()}})
                page = origin.pages.get(path)
                if page == "slow":
                    time.sleep(3.5)
                    page = html("Slow", "<p>late</p>")
                if callable(page):
                    page = page(query)
                status, headers, body = page or (404, {"Content-Type": "text/html"},
                                                 b"<html><head><title>Not here</title></head>"
                                                 b"<body><p>NOT-HERE</p></body></html>")
                if isinstance(body, str):
                    body = body.encode()
                self.send_response(status)
                for k, v in headers.items():
                    for one in (v if isinstance(v, list) else [v]):
                        self.send_header(k, one)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(body)

            do_HEAD = do_GET

            def log_message(self, *a):
                pass

        self.httpd = http.server.ThreadingHTTPServer((host, 0), Handler)
        self.httpd.daemon_threads = True
        if cert:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(cert[0], cert[1])
            self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
        self.scheme = "https" if cert else "http"
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def url(self, path="/"):
        return "%s://%s:%d%s" % (self.scheme, self.host, self.port, path)

    def requests(self, path_prefix=""):
        return [e for e in self.log if e["path"].startswith(path_prefix)]

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def html(title, body, head=""):
    return (200, {"Content-Type": "text/html; charset=utf-8"},
            "<html><head><title>%s</title>%s</head><body>%s</body></html>" % (title, head, body))


def redirect(location, status=302):
    return (status, {"Location": location, "Content-Type": "text/html"}, "<p>moved</p>")


# The third origin: the network behind the server.
INTERNAL_HOST = "127.0.0.3"


@pytest.fixture(scope="module")
def origins(server_dir):
    work = server_dir / "gateway-tls"
    subprocess.run(["sh", str(TLS / "make_certs.sh"), str(work)], check=True)
    a = Origin("127.0.0.1", cert=(str(work / "good.pem"), str(work / "good.key")))
    b = Origin("127.0.0.2")
    internal = Origin(INTERNAL_HOST)
    a.pages.update({
        "/index.html": html(
            "Site A",
            '<h1>Site A</h1><p id="text">ORIGINAL-TEXT</p>'
            '<p><a href="b.html">B</a> <a href="/sub/c.html?x=1">C</a> <a href="#text">In page</a> '
            '<a href="mailto:someone@example.org">Mail</a> '
            '<a href="%s">Site B</a> <a href="file.pdf">PDF</a> '
            '<a href="javascript:steal()" onclick="steal()">Script link</a></p>'
            '<img src="pic.png" alt="A picture">'
            '<form action="search" method="get"><p><label>Search <input name="q"></label></p></form>'
            '<form action="post" method="post"><p><input name="q" title="Post"></p></form>'
            '<iframe src="frame.html" title="Frame"></iframe>'
            '<noscript><p>NOSCRIPT-TEXT</p></noscript>'
            '<script>document.title = "SCRIPT-RAN"; '
            'document.getElementById("text").textContent = "SCRIPT-RAN";</script>' % b.url("/index.html"),
            head='<base href="%s">' % a.url("/index.html")),
        "/b.html": html("Page B", '<p>B-TEXT <a href="index.html">Home</a></p>'),
        "/sub/c.html": html("Page C", '<p>C-TEXT <a href="../b.html">B</a></p>'),
        "/frame.html": html("Frame", '<p>FRAME-TEXT <a href="b.html">B from frame</a></p>'),
        "/file.pdf": (200, {"Content-Type": "application/pdf"}, b"%PDF-1.4\n"),
        "/pic.png": (200, {"Content-Type": "image/png"}, PNG),
        "/search": lambda q: html("Results", "<p>RESULTS FOR %s</p>" % urllib.parse.parse_qs(q).get("q", [""])[0]),
        "/cookie.html": (200, {"Content-Type": "text/html; charset=iso-8859-1",
                               "Content-Language": "de",
                               "Set-Cookie": ["session=SECRET; Path=/", "other=1"],
                               "Strict-Transport-Security": "max-age=100",
                               "WWW-Authenticate": "Basic realm=x", "Alt-Svc": "h3=\":443\"",
                               "Link": "</x.css>; rel=preload", "ETag": "\"abc\"",
                               "Content-Security-Policy": "script-src *",
                               "Cache-Control": "public, max-age=999"},
                         "<html><head><title>K\xe4se</title></head><body><p>COOKIE-PAGE</p></body></html>"
                         .encode("latin-1")),
        "/to-b": redirect(b.url("/index.html")),
        "/to-internal": redirect("http://%s:%d/secret" % (INTERNAL_HOST, internal.port)),
        "/to-ftp": redirect("ftp://example.org/file"),
        "/gone.html": (410, {"Content-Type": "text/html"}, "<html><body><p>GONE-PAGE</p></body></html>"),
        "/slow.html": "slow",
        "/huge.html": html("Huge", "<p>BIG-TEXT</p>\n" * 700_000),
        "/refresh.html": html("Refresh", "<p>R</p>", head='<meta http-equiv="refresh" content="5; url=b.html">'),
    })
    b.pages.update({
        "/index.html": html("Site B", '<h1>Site B</h1><p><a href="d.html">D</a> '
                                      '<a href="%s">Back to A</a> <a href="to-https">Moved</a></p>'
                                      '<p><img src="/pic.png" alt="B picture"></p>'
                                      '<form action="/search"><p><label>Find <input name="q"></label></p></form>'
                            % a.url("/index.html")),
        "/d.html": html("Page D", "<p>D-TEXT</p>"),
        "/pic.png": (200, {"Content-Type": "image/png"}, PNG),
        "/search": lambda q: html("B results", "<p>B RESULTS FOR %s</p>" % urllib.parse.parse_qs(q).get("q", [""])[0]),
        "/to-https": redirect(a.url("/b.html"), 301),
        "/https-parts.html": html("Parts", '<form action="%s"><p><label>S <input name="q"></label></p></form>'
                                           '<form method="post" action="%s"><p><input name="q" title="P"></p></form>'
                                           '<iframe src="%s" title="F"></iframe>'
                                  % (a.url("/search"), a.url("/post"), a.url("/frame.html"))),
        "/scripted.html": html("Scripted", '<p id="t">ORIGINAL-TEXT</p><noscript><p>NOSCRIPT-TEXT</p></noscript>'
                                           '<p><img src="/pic.png" alt="B picture" onload="document.title=\'SCRIPT-RAN\'"></p>'
                                           '<script>document.title="SCRIPT-RAN";'
                                           'document.getElementById("t").textContent="SCRIPT-RAN";</script>'),
    })
    internal.pages["/secret"] = html("Secret", "<p>SECRET</p>")
    yield {"a": a, "b": b, "internal": internal, "ca": work / "ca.pem"}
    for o in (a, b, internal):
        o.stop()


CONF = """
QuendraGateway /read
QuendraStyleDir "{css}"
QuendraFetchAllow 127.0.0.1 127.0.0.2
QuendraFetchCACertificateFile "{ca}"
QuendraHTTPTimeout 2000
<Location /read>
    Require ip 127.0.0.1
</Location>
<Directory "{docroot}">
    AddOutputFilterByType quendra text/html
</Directory>
"""


@pytest.fixture(scope="module")
def gw(server_dir, module_so, origins):
    docroot = server_dir / "gateway-docs"
    docroot.mkdir()
    (docroot / "local.html").write_text("<html><head><title>Local</title></head><body>"
                                        "<p>LOCAL-TEXT <a href=\"other.html\">Other</a></p></body></html>")
    harness.make_world_readable(docroot)
    s = Httpd(server_dir / "gateway", CONF.format(css=CSS, ca=origins["ca"], docroot=docroot),
              docroot=docroot)
    s.start()
    yield s
    s.stop()


def gw_path(view, url):
    return "/read/%s%s" % ("view=%s/" % view if view else "", url)


class Links(HTMLParser):
    def __init__(self):
        super().__init__()
        self.links, self.resources, self.forms = [], [], []

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag in ("a", "area") and "href" in a:
            self.links.append(a["href"])
        if tag in ("img", "link", "script") and (a.get("src") or a.get("href")):
            self.resources.append(a.get("src") or a.get("href"))
        if tag == "form":
            self.forms.append((a.get("method", "get").lower(), a.get("action")))


def parse(body):
    p = Links()
    p.feed(body)
    return p


# ---------------------------------------------------------------------------
# URL forms and the start page

def test_url_forms(gw, origins):
    a, b = origins["a"], origins["b"]
    target = b.url("/d.html")
    cases = [
        # path, status, what the Location ends with (or None)
        ("/read", 301, "/read/"),
        ("/read?url=x", 301, "/read/?url=x"),
        ("/read/?url=%s&view=Betsie" % urllib.parse.quote(target, safe=""), 303, gw_path("Betsie", target)),
        # Typed without a scheme: https.
        ("/read/?url=example.org/a%20b&view=Full", 303, gw_path("Full", "https://example.org/a%20b")),
        ("/read/?url=%s" % urllib.parse.quote(target, safe=""), 303, gw_path("Medium", target)),
        ("/read/example.org/x", 302, gw_path(None, "https://example.org/x")),
        # A view of its own right after the path only: one in the target is the target's.
        (gw_path("Betsie", b.url("/d.html")), 200, None),
        (gw_path(None, b.url("/d.html")), 200, None),
        (gw_path(None, b.url("/view=Medium/d.html")), 404, None),
        # The merged-slash spelling some clients make.
        (gw_path("Medium", "http:/127.0.0.2:%d/d.html" % b.port), 200, None),
    ]
    for path, status, location in cases:
        r = gw.get(path)
        assert r.status == status, (path, r.status, r.text[:300])
        if location:
            assert r.headers["Location"].endswith(location), (path, r.headers["Location"])
        assert r.headers["Content-Security-Policy"] == "sandbox allow-forms allow-popups", path
    # The view in force is the one named, else Medium.
    assert "(current view)" in gw.get(gw_path("Betsie", target)).text
    assert 'href="/.quendra/betsie.css"' in gw.get(gw_path("Betsie", target)).text
    assert "<strong" in gw.get(gw_path(None, target)).text
    assert re.search(r"<strong[^>]*>Medium</strong>", gw.get(gw_path(None, target)).text)
    # The target's own "/view=" reached it as it was written.
    assert b.requests("/view=Medium/d.html")


def test_own_pages_valid_html(gw, tmp_path):
    if not shutil.which("onsgmls"):
        pytest.skip("onsgmls not installed (apt-get install opensp)")
    for i, path in enumerate(("/read/", "/read/ftp://x/", "/read/http://127.0.0.2:1/")):
        f = tmp_path / ("page%d.html" % i)
        f.write_bytes(gw.get(path).body)
        p = subprocess.run(harness.onsgmls_command(f), capture_output=True, text=True)
        assert p.returncode == 0 and not p.stderr.strip(), (path, p.stderr)


def test_start_page_form(gw):
    r = gw.get("/read/")
    assert r.status == 200
    t = r.text
    assert '<label for="quendra-url">' in t and 'id="quendra-url" name="url"' in t
    assert '<select id="quendra-view" name="view">' in t and '<input type="submit"' in t
    assert 'action="/read/" method="get"' in t


# ---------------------------------------------------------------------------
# Links stay in the gateway, resources load from their origin

def test_crawl_stays_in_gateway_and_reaches_every_page(gw, origins):
    a, b = origins["a"], origins["b"]
    prefix = "/read/view=Medium/"
    start = prefix + a.url("/index.html")
    seen, todo, titles = set(), [start], {}
    while todo and len(seen) < 40:
        path = todo.pop()
        if path in seen:
            continue
        seen.add(path)
        r = gw.get(path)
        if r.status in (301, 302, 303):
            loc = urllib.parse.urlsplit(r.headers["Location"])
            if loc.netloc and loc.netloc != "127.0.0.1:%d" % gw.port:
                continue  # a file, sent to the browser itself
            todo.append(loc.path + ("?" + loc.query if loc.query else ""))
            continue
        assert r.status == 200, (path, r.status)
        m = re.search(r"<title>(.*?)</title>", r.text)
        titles[path] = m.group(1) if m else ""
        page = parse(r.text)
        for link in page.links:
            if link.startswith("#") or link.startswith("mailto:"):
                continue
            if link in (a.url("/index.html"),) or link.startswith(a.url("")) or link.startswith(b.url("")):
                continue  # "Original page": the one link that leaves, on purpose
            if link == "/read/":
                continue
            assert link.startswith("/read/view="), (path, link)
            # The toolbar's other views are the same page; the crawl keeps to one.
            if link.startswith(prefix):
                todo.append(link.split("#")[0])
        for res in page.resources:
            assert res.startswith(("https://127.0.0.1:%d/" % a.port, "http://127.0.0.2:%d/" % b.port,
                                   "/.quendra/")), (path, res)
    reached = set(titles.values())
    assert {"Site A", "Page B", "Page C", "Site B", "Page D"} <= reached, reached


def test_page_links_and_forms(gw, origins):
    a, b = origins["a"], origins["b"]
    for view in ("Medium", "Full", "Betsie", "Asis", "Noframes"):
        r = gw.get(gw_path(view, a.url("/index.html")))
        assert r.status == 200, view
        page = parse(r.text)
        pre = "/read/view=%s/" % view
        assert pre + a.url("/b.html") in page.links, view
        assert pre + a.url("/sub/c.html?x=1") in page.links, view
        assert pre + b.url("/index.html") in page.links, view
        assert "#text" in page.links and "mailto:someone@example.org" in page.links, view
        assert ("get", pre + a.url("/search")) in page.forms, view
        # A posting form leads to its own site: no body passes the gateway.
        assert ("post", a.url("/post")) in page.forms, view
        if view != "Betsie":
            assert a.url("/pic.png") in page.resources, view
    # Frames are inlined, their links in the gateway.
    med = gw.get(gw_path("Medium", a.url("/index.html"))).text
    assert "FRAME-TEXT" in med
    assert 'href="/read/view=Medium/%s">B from frame' % a.url("/b.html") in med
    # A refresh moves on in the gateway.
    r = gw.get(gw_path("Medium", a.url("/refresh.html"))).text
    assert 'url=/read/view=Medium/%s' % a.url("/b.html") in r


def test_subviews_and_titles(gw, origins):
    a = origins["a"]
    links = gw.get(gw_path("Medium-Links", a.url("/index.html"))).text
    # Its rows lead to the pages themselves, in the main view in force.
    assert "/read/view=Medium/" + a.url("/b.html") in links
    full = gw.get(gw_path("Full", a.url("/index.html"))).text
    assert 'title="Page B"' in full


# ---------------------------------------------------------------------------
# Redirects and files

def test_redirects_stay_in_gateway(gw, origins):
    a, b = origins["a"], origins["b"]
    cases = [
        # http -> https, across origins, keeping the view
        (gw_path("Betsie", b.url("/to-https")), 301, gw_path("Betsie", a.url("/b.html"))),
        (gw_path("Full", a.url("/to-b")), 302, gw_path("Full", b.url("/index.html"))),
        # Files go to the browser itself.
        (gw_path("Medium", a.url("/file.pdf")), 302, a.url("/file.pdf")),
        (gw_path("Medium", a.url("/pic.png")), 302, a.url("/pic.png")),
    ]
    for path, status, location in cases:
        r = gw.get(path)
        assert r.status == status, (path, r.status)
        assert r.headers["Location"].endswith(location), (path, r.headers["Location"])
        assert "Set-Cookie" not in r.headers
        assert r.headers["Content-Security-Policy"] == "sandbox allow-forms allow-popups", path
    r = gw.get(gw_path("Medium", a.url("/to-ftp")))
    assert r.status == 502 and "not an http or https page" in r.text


# ---------------------------------------------------------------------------
# What never passes

def test_nothing_of_the_reader_or_for_the_origin_passes(gw, origins):
    a = origins["a"]
    before = len(a.log)
    r = gw.get(gw_path("Medium", a.url("/cookie.html")), headers={
        "Cookie": "reader=SECRET", "Authorization": "Basic c2VjcmV0", "Referer": "http://private/",
        "Proxy-Authorization": "Basic c2VjcmV0", "User-Agent": "ReaderBrowser/1.0",
        "Accept-Language": "fr, de;q=0.5"})
    assert r.status == 200
    sent = [e for e in a.log[before:] if e["path"] == "/cookie.html"]
    assert len(sent) == 1
    h = sent[0]["headers"]
    for name in ("cookie", "authorization", "referer", "proxy-authorization"):
        assert name not in h, name
    assert h["user-agent"] == "ReaderBrowser/1.0" and h["accept-language"] == "fr, de;q=0.5"
    assert "127.0.0.1:%d" % gw.port in h["x-quendra-gateway"]
    for name in ("Set-Cookie", "Strict-Transport-Security", "WWW-Authenticate", "Alt-Svc", "Link", "ETag"):
        assert name not in r.headers, name
    assert r.headers["Content-Security-Policy"] == "sandbox allow-forms allow-popups"
    assert r.headers["Referrer-Policy"] == "no-referrer"
    assert r.headers["X-Content-Type-Options"] == "nosniff"
    assert r.headers["Content-Language"] == "de"
    assert r.headers["Cache-Control"] == "private"
    assert "K\u00e4se" in r.text and "COOKIE-PAGE" in r.text


def test_no_script_in_any_view(gw, origins):
    a = origins["a"]
    for view in ("Asis", "Noframes", "Medium", "Full", "Betsie", "Medium-Outline", "Medium-Links"):
        t = gw.get(gw_path(view, a.url("/index.html"))).text
        assert "<script" not in t.lower() and "onclick" not in t.lower(), view
        assert 'href="javascript:' not in t, view
        if "Outline" not in view and "Links" not in view:
            assert "NOSCRIPT-TEXT" in t and "<noscript" not in t, view


def test_target_status_kept(gw, origins):
    a = origins["a"]
    for path, status, text in (("/gone.html", 410, "GONE-PAGE"), ("/nothing.html", 404, "NOT-HERE")):
        r = gw.get(gw_path("Medium", a.url(path)))
        assert r.status == status and text in r.text
        assert "Original page" in r.text and "Read another address" in r.text


def test_page_over_the_cap_cut_with_a_note(gw, origins):
    r = gw.get(gw_path("Medium", origins["a"].url("/huge.html")))
    assert r.status == 200
    t = r.text
    assert "only the first 8 MB" in t and t.rstrip().endswith("</html>")
    assert t.count("BIG-TEXT") < 700_000


def test_head_fetches_nothing_more(gw, origins):
    b = origins["b"]
    r = gw.get(gw_path("Medium", b.url("/d.html")), method="HEAD")
    assert r.status == 200 and r.body == b""
    assert r.headers["Content-Security-Policy"]


# ---------------------------------------------------------------------------
# Refusals and bad input

def _name_for(address):
    """A host name that resolves to address here, or None."""
    for name in (socket.gethostname(), "localhost"):
        try:
            if socket.gethostbyname(name) == address:
                return name
        except OSError:
            pass
    return None


def test_refused_targets_make_no_connection(gw, origins):
    a, internal = origins["a"], origins["internal"]
    ip = "http://%s:%d/secret" % (INTERNAL_HOST, internal.port)
    cases = [ip, "http://2130706435:%d/secret" % internal.port, "http://0x7f000003:%d/secret" % internal.port,
             "http://127.3:%d/secret" % internal.port, a.url("/to-internal")]
    name = _name_for(INTERNAL_HOST)
    if name:
        cases.append("http://%s:%d/secret" % (name, internal.port))
    for url in cases:
        r = gw.get(gw_path("Medium", url))
        if r.status == 302:
            # A redirect stays in the gateway: the move is refused there.
            r = gw.get(urllib.parse.urlsplit(r.headers["Location"]).path)
        assert r.status == 403, (url, r.status)
        assert "No connection was made" in r.text, url
    assert internal.log == []


def test_a_name_that_resolves_behind_the_server(server_dir, module_so):
    # A gateway that may read 127.0.0.2 only: "localhost" resolves to
    # 127.0.0.1, behind it, and is refused there by the connected address.
    behind = Origin("127.0.0.1")
    behind.pages["/secret"] = html("Secret", "<p>SECRET</p>")
    s = Httpd(server_dir / "gateway-byname", "QuendraGateway /read\nQuendraFetchAllow 127.0.0.2\n")
    s.start()
    try:
        for url in ("http://localhost:%d/secret" % behind.port, "http://LOCALHOST:%d/secret" % behind.port):
            r = s.get(gw_path("Medium", url))
            assert r.status == 403 and "No connection was made" in r.text, url
        assert behind.log == []
    finally:
        s.stop()
        behind.stop()


def test_bad_input_answered_and_server_serves(gw, origins):
    cases = [
        ("/read/ftp://example.org/f", 400, "Only http and https"),
        ("/read/file:///etc/passwd", 400, "Only http and https"),
        ("/read/javascript:alert(1)", 400, "Only http and https"),
        ("/read/data:text/html,hi", 400, "Only http and https"),
        ("/read/https://", 400, "names no host"),
        ("/read/http://:80/x", 400, "names no host"),
        ("/read/view=Bogus/http://example.org/", 404, "view"),
        ("/read/http://example.org/" + "a" * 5000, 414, "Address too long"),
        ("/read/http://127.0.0.2:1/closed", 502, "could not be reached"),
        ("/read/%s" % origins["a"].url("/slow.html"), 504, "did not answer in time"),
        ("/read/?url=gopher://x/", 400, "Only http and https"),
    ]
    for path, status, text in cases:
        r = gw.get(path)
        assert r.status == status, (path, r.status)
        assert text in r.text, (path, r.text[:300])
        assert r.headers["Content-Type"].startswith("text/html")
        assert r.headers["Content-Security-Policy"] == "sandbox allow-forms allow-popups", path
        assert r.headers["X-Content-Type-Options"] == "nosniff", path
        assert "<title>" in r.text and 'href="/read/"' in r.text
    r = gw.get("/read/http://127.0.0.2:%d/d.html" % origins["b"].port, method="POST", body=b"x=1")
    assert r.status == 405
    assert gw.get("/read/").status == 200


def test_answers_about_a_target_in_its_view(gw, origins):
    internal = origins["internal"]
    cases = [("Betsie", "http://127.0.0.2:1/x", 502), ("Medium", "http://10.0.0.1/", 403),
             ("Full", "http://%s:%d/secret" % (INTERNAL_HOST, internal.port), 403)]
    for view, url, status in cases:
        r = gw.get(gw_path(view, url))
        assert r.status == status, (view, url)
        t = r.text
        assert "Quendra Options" in t and re.search(r"<strong[^>]*>%s</strong>" % view, t), t
        assert '<a href="/read/view=Medium/%s"' % url in t or view == "Medium"
        assert ">Original page</a>" in t and 'href="/read/"' in t
        assert ('href="/.quendra/betsie.css"' in t) == (view == "Betsie")
        assert r.headers["Content-Security-Policy"] == "sandbox allow-forms allow-popups"
    assert internal.log == []


def test_certificate_not_trusted_is_502(server_dir, module_so, origins):
    a = origins["a"]
    s = Httpd(server_dir / "gateway-noca", "QuendraGateway /read\nQuendraFetchAllow 127.0.0.1\n"
              "QuendraHTTPTimeout 2000\n")
    s.start()
    try:
        r = s.get(gw_path("Medium", a.url("/b.html")))
        assert r.status == 502 and "certificate" in r.text
    finally:
        s.stop()


def test_loop_stops_at_first_repeat(gw, origins):
    b = origins["b"]
    r = gw.get(gw_path("Medium", b.url("/d.html")),
               headers={"X-Quendra-Gateway": "other.example:80, 127.0.0.1:%d" % gw.port})
    assert r.status == 508
    # A fetch of another server's module is answered without a fetch.
    before = len(b.log)
    r = gw.get(gw_path("Medium", b.url("/d.html")), headers={"X-Quendra-Fetch": "1"})
    assert r.status == 508 and len(b.log) == before
    # Through this very gateway again: refused without a fetch.
    r = gw.get(gw_path("Medium", gw.url("/read/http://127.0.0.2:%d/d.html" % b.port)))
    assert r.status == 400 and "this gateway itself" in r.text


def test_this_servers_pages_by_subrequest(gw):
    r = gw.get(gw_path("Medium", gw.url("/local.html")))
    assert r.status == 200 and "LOCAL-TEXT" in r.text
    assert "/read/view=Medium/" + gw.url("/other.html") in r.text
    # Refused where the reader may not go: the subrequest meets the rules.
    r = gw.get(gw_path("Medium", gw.url("/nothing.html")))
    assert r.status == 404


@pytest.mark.allow_log(r"AH01630")
def test_access_control_on_the_path(gw):
    r = gw.get("/read/", source="127.0.0.5")
    assert r.status == 403


# ---------------------------------------------------------------------------
# Stylesheets

def test_module_serves_its_stylesheets(gw):
    for name in ("betsie.css", "outline.css", "links.css"):
        r = gw.get("/.quendra/" + name)
        assert r.status == 200 and r.headers["Content-Type"].startswith("text/css")
        assert r.body == (CSS / name).read_bytes()
    assert gw.get("/.quendra/other.css").status == 404
    assert gw.get("/.quendra/../httpd.conf").status in (400, 404)


# ---------------------------------------------------------------------------
# In a browser

def _browser_ready():
    from test_browser_a11y import _chromium, _missing
    if not _chromium():
        _missing("chromium not found (Debian's package chromium, or $QUENDRA_CHROMIUM)")
    if not shutil.which("node"):
        _missing("node not found")
    if not (BROWSER_DIR / "node_modules" / "puppeteer-core").is_dir():
        _missing("%s/node_modules missing (npm ci there)" % BROWSER_DIR)
    from test_browser_a11y import run_probe
    return run_probe


def test_browser_start_page_and_sandbox(gw, origins):
    run_probe = _browser_ready()
    b = origins["b"]
    start = gw.url("/read/")
    views = ("Asis", "Noframes", "Medium", "Full", "Betsie", "Medium-Outline", "Medium-Links")
    pages = [gw.url(gw_path(v, b.url("/scripted.html"))) for v in views]
    out = run_probe([start], "--no-text", "--bypass-csp")
    page = out["pages"][0]
    assert "error" not in page, page
    assert page["axe"] == {}, page["axe"]
    # The markup itself has no script left: with the sandbox bypassed, the
    # browser still runs none (the sandbox is a second wall, checked above).
    out = run_probe(pages, "--scripts", "--no-axe", "--bypass-csp")
    for view, page in zip(views, out["pages"]):
        assert "error" not in page, (view, page)
        text = json.dumps(page)
        assert "SCRIPT-RAN" not in text, view
        if "-" in view:
            continue  # the sub-views hold the headings or the links alone
        assert "ORIGINAL-TEXT" in text and "NOSCRIPT-TEXT" in text, view
        if view != "Betsie":
            # The picture came from its origin, not through the gateway.
            assert page["image_loads"], (view, page["image_loads"])


def test_browser_search_form_through_gateway(gw, origins):
    _browser_ready()
    from test_browser_a11y import _chromium
    b = origins["b"]
    before = len(b.requests("/search"))
    env = dict(os.environ)
    env.setdefault("QUENDRA_CHROMIUM", _chromium())
    p = subprocess.run(["node", str(BROWSER_DIR / "gateway_form.mjs"),
                        gw.url(gw_path("Betsie", b.url("/index.html"))), "input[name=q]", "owls and bats"],
                       capture_output=True, text=True, timeout=120, env=env, stdin=subprocess.DEVNULL)
    assert p.returncode == 0, p.stderr
    out = json.loads(p.stdout)
    assert out["url"] == gw.url(gw_path("Betsie", b.url("/search?q=owls+and+bats"))), out
    assert out["status"] == 200 and out["title"] == "B results"
    assert [e["path"] for e in b.requests("/search")[before:]] == ["/search?q=owls+and+bats"]
    # The browser asked the gateway for pages, the origin for the picture alone.
    for u in out["requests"]:
        assert u.startswith(gw.url("/")) or u == b.url("/pic.png"), u


def test_browser_start_page_form_leads_to_the_page(gw, origins):
    _browser_ready()
    from test_browser_a11y import _chromium
    b = origins["b"]
    env = dict(os.environ)
    env.setdefault("QUENDRA_CHROMIUM", _chromium())
    p = subprocess.run(["node", str(BROWSER_DIR / "gateway_form.mjs"), gw.url("/read/?view=Betsie"),
                        "#quendra-url", b.url("/d.html")],
                       capture_output=True, text=True, timeout=120, env=env, stdin=subprocess.DEVNULL)
    assert p.returncode == 0, p.stderr
    out = json.loads(p.stdout)
    assert out["url"] == gw.url(gw_path("Betsie", b.url("/d.html"))), out
    assert out["title"] == "Page D"


def test_lynx_follows_links_through_gateway(gw, origins):
    lynx = shutil.which("lynx")
    if not lynx:
        pytest.skip("lynx not installed (apt-get install lynx)")
    b = origins["b"]
    before = len(b.requests("/d.html"))
    page = gw.url(gw_path("Betsie", b.url("/index.html")))
    p = subprocess.run([lynx, "-dump", "-listonly", "-nonumbers", page],
                       capture_output=True, text=True, timeout=60)
    links = [l.strip() for l in p.stdout.splitlines() if l.strip().startswith("http")]
    target = gw.url(gw_path("Betsie", b.url("/d.html")))
    assert target in links, p.stdout
    # The start page's form, as lynx shows it.
    p = subprocess.run([lynx, "-dump", gw.url("/read/")], capture_output=True, text=True, timeout=60)
    assert "Address of the page to read" in p.stdout and "Read the page" in p.stdout
    # Following it: lynx reads the next page, through the gateway again.
    p = subprocess.run([lynx, "-dump", target], capture_output=True, text=True, timeout=60)
    assert "D-TEXT" in p.stdout
    assert len(b.requests("/d.html")) == before + 1


# ---------------------------------------------------------------------------
# The forward proxy hands https over to the gateway

PROXY_CONF = CONF + r"""
ProxyRequests On
ProxyVia Off
<Proxy "*">
    Require ip 127.0.0.1
    SetOutputFilter quendra
    QuendraAddHandler proxy-server
</Proxy>
<ProxyMatch "^(?!http://127\.0\.0\.2(:[0-9]+)?([/?]|$))">
    Require all denied
</ProxyMatch>
"""


@pytest.fixture(scope="module")
def proxy(server_dir, module_so, origins):
    # httpd answers its own name and port itself, also through the proxy,
    # when the ServerName says the port.
    port = harness.free_port()
    s = Httpd(server_dir / "gateway-proxy", PROXY_CONF.format(css=CSS, ca=origins["ca"],
                                                              docroot=server_dir / "gateway-proxy"),
              modules=harness.PROXY_MODULES, port=port, server_name="127.0.0.1:%d" % port)
    s.start()
    yield s
    s.stop()


def test_proxy_hands_https_to_gateway(proxy, origins):
    a, b = origins["a"], origins["b"]
    via = "127.0.0.2:%d" % b.port
    own = "http://127.0.0.1:%d" % proxy.port
    r = proxy.get("/view=Betsie/to-https", proxy=via)
    assert r.status == 301
    assert r.headers["Location"] == own + gw_path("Betsie", a.url("/b.html"))
    # The moved page, read where the redirect leads, through the proxy too.
    r = proxy.get(urllib.parse.urlsplit(r.headers["Location"]).path, proxy="127.0.0.1:%d" % proxy.port)
    assert r.status == 200 and "B-TEXT" in r.text
    page = proxy.get("/view=Betsie/index.html", proxy=via)
    assert page.status == 200
    links = parse(page.text).links
    assert own + gw_path("Betsie", a.url("/index.html")) in links
    # Its http links stay with the proxy, as before.
    assert "d.html" in links
    # Its https search form searches in the gateway, its posting form and
    # frames elsewhere keep going where they went.
    parts = parse(proxy.get("/view=Noframes/https-parts.html", proxy=via).text)
    assert ("get", own + gw_path("Noframes", a.url("/search"))) in parts.forms
    assert ("post", a.url("/post")) in parts.forms
    assert own + gw_path("Noframes", a.url("/frame.html")) in parts.links
    # Its stylesheet is this server's, also asked for through the proxy.
    assert 'href="%s/.quendra/betsie.css"' % own in page.text
    r = proxy.get("/.quendra/betsie.css", proxy="127.0.0.1:%d" % proxy.port)
    assert r.status == 200 and r.body == (CSS / "betsie.css").read_bytes()
    # Another site's own /read/ and /.quendra/ are that site's.
    before = len(b.log)
    for path in ("/read/http://127.0.0.2/", "/.quendra/betsie.css"):
        r = proxy.get(path, proxy=via)
        assert r.status == 404 and "NOT-HERE" in r.text, path
    assert [e["path"] for e in b.log[before:]] == ["/read/http://127.0.0.2/", "/.quendra/betsie.css"]


# ---------------------------------------------------------------------------
# Configuration

@pytest.mark.parametrize("body,message", [
    ("QuendraGateway /\n", "QuendraGateway: takes a URL path such as /read (not / itself)"),
    ("QuendraGateway read\n", "QuendraGateway: takes a URL path such as /read (not / itself)"),
    ("QuendraGateway /.quendra\n", "QuendraGateway: takes a URL path such as /read (not / itself)"),
    ("<Location /x>\nQuendraGateway /read\n</Location>\n", "QuendraGateway not allowed in <Location> context"),
    ("<Directory /x>\nQuendraStyleDir /tmp\n</Directory>\n", "QuendraStyleDir not allowed in <Directory> context"),
])
def test_gateway_directives_checked(server_dir, module_so, body, message):
    rc, out = harness.configtest(server_dir / "gateway-bad", body)
    assert rc != 0 and message in out, out


def test_virtual_hosts(server_dir, module_so, origins):
    b = origins["b"]
    body = """
QuendraGateway /read
QuendraFetchAllow 127.0.0.2
<VirtualHost 127.0.0.1:*>
    ServerName main.test
</VirtualHost>
<VirtualHost 127.0.0.1:*>
    ServerName other.test
    QuendraGateway /go
</VirtualHost>
"""
    s = Httpd(server_dir / "gateway-vhosts", body)
    s.start()
    try:
        def get(host, path):
            return s.get(path, headers={"Host": "%s:%d" % (host, s.port)}, raw_target=path)
        # A virtual host without a gateway of its own has the main server's.
        assert get("main.test", "/read/").status == 200
        r = get("other.test", "/go/")
        assert r.status == 200 and 'action="/go/"' in r.text
        assert get("other.test", "/read/").status == 404
        r = get("other.test", "/go/view=Medium/" + b.url("/d.html"))
        assert r.status == 200 and "/go/view=Medium/" + b.url("/d.html") in r.text
    finally:
        s.stop()


@pytest.mark.parametrize("routing", [
    "<Location />\n    SetOutputFilter quendra\n</Location>\n",
    "<Location />\n    AddOutputFilterByType quendra text/html\n</Location>\n",
    "<Location />\n    AddOutputFilterByType quendra20 text/html\n</Location>\n",
])
def test_transformed_once_whatever_else_routes_the_filter(server_dir, module_so, origins, routing):
    b = origins["b"]
    s = Httpd(server_dir / "gateway-routed", "QuendraGateway /read\nQuendraFetchAllow 127.0.0.2\n"
              'QuendraStyleDir "%s"\n' % CSS + routing)
    s.start()
    try:
        r = s.get(gw_path("Medium", b.url("/d.html")))
        assert r.status == 200 and "D-TEXT" in r.text
        assert r.text.count("Quendra Options") == 1 and r.text.count("<!DOCTYPE") == 1
        # The gateway's own pages and stylesheets are never transformed.
        for path in ("/read/", "/read/ftp://x/", "/.quendra/betsie.css"):
            r = s.get(path)
            assert "Quendra Options" not in r.text, path
        assert s.get("/.quendra/betsie.css").body == (CSS / "betsie.css").read_bytes()
    finally:
        s.stop()

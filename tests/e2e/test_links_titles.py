"""The Links view and cached link titles in a real httpd against loopback
origins: rows and titles end to end, one fetch per page whatever fragment or
view segment the link carries, a thousand links to a slow origin fetched once
and then answered from the cache, and concurrent Links requests over
overlapping links."""

import html
import re
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

import harness
from harness import Httpd, Origin, ScriptedServer, http_response

END = "</body></html>"
QUERY = {"sock": "", "curl": "?curl"}
# A row: the link named by its text, its URL, the title of what it leads to.
ROW = re.compile(r'<tr><td><a href="(?P<href>[^"]*)">(?P<text>.*?)</a></td><td>(?P<url>[^<]*)</td><td>(?:<span lang="en" dir="ltr">)?(?P<title>[^<]*)(?:</span>)?</td></tr>\n',
                 re.S)

CONF = r"""
<Directory "{root}/sock">
    SetOutputFilter quendra
    QuendraFetchClient socket
    QuendraHTTPTimeout 3000
    # A page of a thousand distinct links fetches all of their titles.
    QuendraFetchLimit 1000 30
</Directory>
<Directory "{root}/curl">
    SetOutputFilter quendra
</Directory>
"""


def rows(body):
    return [tuple(html.unescape(m.group(g)) for g in ("href", "url", "title", "text")) for m in ROW.finditer(body)]


def page(links):
    return ("<html><head><title>Links page</title></head><body><p>intro</p>\n" + links +
            "\n<p>outro</p></body></html>\n").encode()


class Slow:
    """A scripted origin that answers each path after a pause with the title
    "T " + path, counting requests per path."""

    def __init__(self, pause=0.005):
        self.hits = {}
        self.lock = threading.Lock()
        self.pause = pause
        self.server = ScriptedServer(self.script).start()

    def script(self, req, idx):
        path = req.split(b" ")[1].decode()
        with self.lock:
            self.hits[path] = self.hits.get(path, 0) + 1
        return [(b"", self.pause),
                http_response("<html><head><title>T %s</title></head><body>x</body></html>" % path)]

    def url(self, path):
        return self.server.url(path)

    def total(self):
        with self.lock:
            return sum(self.hits.values())


@pytest.fixture(scope="module")
def origin(server_dir, module_so):
    root = server_dir / "origin-docs"
    (root / "d").mkdir(parents=True)
    (root / "a.html").write_bytes(b"<html><head><title>Shared &amp; A</title></head><body>a</body></html>")
    (root / "view=Full").mkdir()
    (root / "view=Full" / "a.html").write_bytes(b"<html><head><title>WRONG</title></head></html>")
    (root / "b.html").write_bytes(b"<html><head><TITLE>Upper B</TITLE></head></html>")
    (root / "pic.png").write_bytes(b"\x89PNG\r\n\x1a\n" + b"\0" * 64)
    (root / "tiny.html").write_bytes(b"<p>")
    (root / "notitle.html").write_bytes(b"<html><body><p>no title here</p></body></html>")
    harness.make_world_readable(root)
    yield from harness.serving(Origin(server_dir / "origin", root, threads=25))


@pytest.fixture(scope="module")
def slow():
    s = Slow()
    yield s
    s.server.stop()


@pytest.fixture(scope="module")
def srv(server_dir, origin, slow):
    root = server_dir / "quendra-docs"
    for d in ("sock", "curl"):
        (root / d).mkdir(parents=True)
    o = origin.url("")
    links = ('<a href="{o}/a.html{q}">first</a> <a href="{o}/a.html{q}#s">fragment</a> '
             '<a href="{o}/view=Full/a.html{q}">in view</a> <a href="{o}/b.html{q}">bee</a> '
             '<a href="{o}/pic.png{q}">picture</a> <a href="{o}/tiny.html{q}">tiny</a> '
             '<a href="{o}/notitle.html{q}">untitled</a> <a href="{o}/missing.html{q}">gone</a> '
             '<a href="{o}/x.html{q}" title="Own &lt;title&gt;">own</a> '
             '<a href="self.html">self</a> <a name="n">no row</a>')
    for d in ("sock", "curl"):
        # The cache is per server: the libcurl page links elsewhere (a query).
        (root / d / "links.html").write_bytes(page(links.format(o=o, q=QUERY[d])))
        (root / d / "self.html").write_bytes(
            b"<html><head><title>Self page</title></head><body><p>me</p></body></html>")
    (root / "sock" / "thousand.html").write_bytes(page("\n".join(
        '<a href="%s">link %d</a> <a href="%s#again">again %d</a>' %
        (slow.url("/k%d.html" % i), i, slow.url("/k%d.html" % i), i) for i in range(1000))))
    for p in range(8):
        (root / "sock" / ("over%d.html" % p)).write_bytes(page("\n".join(
            '<a href="%s">o%d</a>' % (slow.url("/o%d.html" % ((p * 25 + i) % 200)), i)
            for i in range(100))))
    harness.make_world_readable(root)
    yield from harness.serving(Httpd(
        server_dir / "quendra", harness.ALLOW_LOOPBACK_FETCHES + CONF.format(root=root), docroot=root,
        threads=64))


@pytest.mark.parametrize("backend", ["sock", "curl"])
def test_links_view_rows_and_titles(srv, origin, backend):
    before = len(origin.access_log_lines())
    r = srv.get("/view=Medium-Links/%s/links.html" % backend)
    assert r.status == 200
    body = r.text
    assert body.rstrip().endswith(END)
    assert ">Page Links</h1>" in body
    assert "intro" not in body and "outro" not in body and "no row" not in body
    got = {text: (href, url, title) for href, url, title, text in rows(body)}
    o = origin.url("")
    expect = {
        "first": "Shared & A", "fragment": "Shared & A", "in view": "Shared & A",
        "bee": "Upper B", "picture": "(non-HTML link)", "tiny": "(nothing)",
        "untitled": "(unreachable)", "gone": "404 Not Found", "own": "Own <title>",
        "self": "Self page",
    }
    assert {t: v[2] for t, v in got.items()} == expect
    q = QUERY[backend]
    # Rows to other hosts keep their URL; rows to this server keep the view.
    assert got["first"][:2] == (o + "/a.html" + q, o + "/a.html" + q)
    assert got["fragment"][1] == o + "/a.html" + q + "#s"
    # A row leads to the page itself, in the main view.
    assert got["self"] == (srv.url("/view=Medium/%s/self.html" % backend),
                           srv.url("/%s/self.html" % backend), "Self page")
    assert "Own &lt;title&gt;" in body and "Shared &amp; A" in body
    # One fetch for a.html, a.html#s and view=Full/a.html; none for x.html.
    lines = origin.wait_access_lines(before + 6)[before:]
    paths = [re.match(r'^\S+ "GET (\S+) ', l).group(1) for l in lines]
    assert sorted(paths) == sorted(p + q for p in ["/a.html", "/b.html", "/pic.png", "/tiny.html",
                                                   "/notitle.html", "/missing.html"])
    # Following a row stays in the view and sub-view.
    r2 = srv.get("/view=Medium-Links/%s/self.html" % backend)
    assert ">Page Links</h1>" in r2.text


def test_cache_serves_other_views_and_requests(srv, origin):
    srv.get("/view=Medium-Links/sock/links.html")
    # The lines of the fetches just made, if any, come after the response.
    before = len(origin.settled_access_lines())
    full = srv.get("/view=Full/sock/links.html").text
    again = srv.get("/view=Medium-Links/sock/links.html").text
    assert full.rstrip().endswith(END) and again.rstrip().endswith(END)
    assert 'title="Shared &amp; A"' in full
    origin.wait_access_lines(before + 1, timeout=0.5)
    assert len(origin.access_log_lines()) == before


def test_thousand_links_to_slow_origin(srv, slow):
    r = srv.get("/view=Medium-Links/sock/thousand.html", timeout=300)
    assert r.status == 200 and r.text.rstrip().endswith(END)
    got = rows(r.text)
    assert len(got) == 2000
    for href, url, title, text in got:
        path = re.search(r"/k\d+\.html", url).group(0)
        assert title == "T " + path, (url, title)
    assert all(slow.hits.get("/k%d.html" % i) == 1 for i in range(1000))
    assert slow.total() == 1000
    r2 = srv.get("/view=Medium-Links/sock/thousand.html", timeout=300)
    assert r2.text == r.text
    assert slow.total() == 1000


def test_concurrent_links_requests_over_overlapping_links(srv, slow):
    def one(p):
        return p, srv.get("/view=Medium-Links/sock/over%d.html" % p, timeout=300)

    with ThreadPoolExecutor(max_workers=32) as ex:
        results = list(ex.map(one, [p % 8 for p in range(32)]))
    for p, r in results:
        assert r.status == 200 and r.text.rstrip().endswith(END)
        got = rows(r.text)
        assert len(got) == 100
        for i, (href, url, title, text) in enumerate(got):
            path = "/o%d.html" % ((p * 25 + i) % 200)
            assert url == slow.url(path) and title == "T " + path and text == "o%d" % i
    # Simultaneous misses may fetch a page more than once, but not once per request.
    assert all(1 <= slow.hits.get("/o%d.html" % i, 0) <= 32 for i in range(200))
    before = slow.total()
    assert srv.get("/view=Medium-Links/sock/over3.html").text.rstrip().endswith(END)
    assert slow.total() == before


SELF_CONF = r"""
<Directory "{root}/sock">
    SetOutputFilter quendra
    QuendraFetchClient socket
    QuendraDefaultView Full
    QuendraHTTPTimeout 3000
</Directory>
<Directory "{root}/curl">
    SetOutputFilter quendra
    QuendraDefaultView Full
</Directory>
"""


def test_title_fetch_from_this_server_fetches_no_titles_itself(server_dir, module_so):
    # With the default view Full, the page fetched for a title is
    # served in that view too: it must not fetch titles again, or a page
    # linking to itself (or two pages linking to each other) sends this
    # server requests to itself until the workers or time-outs run out.
    root = server_dir / "self-docs"
    for d in ("sock", "curl"):
        (root / d).mkdir(parents=True)
        (root / d / "a.html").write_bytes(b'<html><head><title>Page A</title></head><body>'
                                          b'<a href="a.html">me</a> <a href="b.html">b</a></body></html>')
        (root / d / "b.html").write_bytes(b'<html><head><title>Page B</title></head><body>'
                                          b'<a href="a.html">a</a></body></html>')
    harness.make_world_readable(root)
    with Httpd(server_dir / "self", SELF_CONF.format(root=root),
               docroot=root, threads=8) as s:
        for d in ("sock", "curl"):
            before = len(s.access_log_lines())
            r = s.get("/%s/a.html" % d, timeout=30)
            assert r.status == 200 and r.text.rstrip().endswith(END)
            assert '<a href="a.html" title="Page A">' in r.text
            assert '<a href="b.html" title="Page B">' in r.text
            # The request itself, no more: the linked pages of this server
            # are read by subrequests, not by requests of the server to itself.
            lines = s.wait_access_lines(before + 3, timeout=1)[before:]
            paths = sorted(re.match(r'^\S+ "GET (\S+) ', l).group(1) for l in lines)
            assert paths == ["/%s/a.html" % d], paths


# A link or frame of this server whose name no filesystem can hold (a
# segment past 255 bytes) is looked up quietly: the core's AH00036 line, once
# per link and view, is no one's business, and the error log of an ordinary
# page stays quiet (the harness fails a test on any stray line too).
def test_overlong_local_name_leaves_the_log_quiet(server_dir, module_so):
    root = server_dir / "long-docs"
    (root / "sock").mkdir(parents=True)
    long_name = "n" * 300 + ".html"
    (root / "sock" / "b.html").write_bytes(b"<html><head><title>Page B</title></head><body>b</body></html>")
    (root / "sock" / "a.html").write_bytes(
        ('<html><head><title>Page A</title></head><body><a href="%s">long</a> '
         '<a href="sub/%s?q=1">long too</a> <a href="%s">encoded</a> <a href="b.html">b</a>'
         '<iframe src="%s" title="long frame"></iframe></body></html>'
         % (long_name, long_name, "%6E" * 300, long_name)).encode())
    harness.make_world_readable(root)
    with Httpd(server_dir / "long", SELF_CONF.format(root=root), docroot=root, threads=8) as s:
        for view in ("Full", "Medium", "Betsie", "Medium-Links", "Full-Links"):
            r = s.get("/view=%s/sock/a.html" % view, timeout=30)
            assert r.status == 200 and r.text.rstrip().endswith(END), view
            if view == "Full":
                assert 'title="Page B"' in r.text
        assert s.log_problems() == []
        assert "AH00036" not in s.error_log_text()

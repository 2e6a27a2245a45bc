"""Bounds on what one request makes the module fetch: every fetch carries
X-Quendra-Fetch, which a server with this module answers untransformed and
without fetches of its own, so two servers whose pages frame and link each
other (Medium their default) stop at the first repeat; a title is read from
the first 64 KB of its page at most."""

import pytest

import harness
from harness import Httpd, Origin, ScriptedServer, http_response

CONF = r"""
<Directory "{root}">
    SetOutputFilter quendra
    QuendraDefaultView Medium
    QuendraFetchAllow 127.0.0.1
    QuendraHTTPTimeout 2000
</Directory>
"""


def page(title, body):
    return ("<html><head><title>%s</title></head><body><h1>%s</h1>%s</body></html>"
            % (title, title, body)).encode()


@pytest.fixture(scope="module")
def pair(server_dir, module_so):
    servers = []
    for name in ("a", "b"):
        root = server_dir / ("amp-" + name)
        root.mkdir()
        servers.append((root, Httpd(server_dir / ("amp-%s-srv" % name), CONF.format(root=root), docroot=root)))
    (ra, a), (rb, b) = servers
    for (root, _), other in ((servers[0], b), (servers[1], a)):
        url = "http://127.0.0.1:%d/page.html" % other.port
        (root / "page.html").write_bytes(page(
            "Page of %d" % other.port,
            '<p><a href="%s">the other</a></p><iframe src="%s" title="The other"></iframe>' % (url, url)))
        harness.make_world_readable(root)
    a.start()
    b.start()
    yield a, b
    a.stop()
    b.stop()


@pytest.mark.parametrize("view", ["", "/view=Medium", "/view=Full", "/view=Betsie", "/view=Full-Links"])
def test_servers_framing_each_other_stop_at_the_first_repeat(pair, view):
    a, b = pair
    before_a, before_b = len(a.settled_access_lines()), len(b.settled_access_lines())
    r = a.get(view + "/page.html")
    assert r.status == 200
    # The other's page read for its frame and for its title at most, and
    # nothing more on either side.
    lines_b = b.settled_access_lines()[before_b:]
    lines_a = a.settled_access_lines()[before_a:]
    assert len(lines_b) <= 2, lines_b
    assert len(lines_a) == 1, lines_a


def test_a_fetch_is_answered_untransformed(pair):
    a, _ = pair
    r = a.get("/page.html", headers={"X-Quendra-Fetch": "1"})
    assert r.status == 200
    assert "Quendra Options" not in r.text and "<iframe" in r.text
    # A cache keeps it apart from the views.
    assert "X-Quendra-Fetch" in r.headers.get("Vary", ""), r.headers


LATE = b"<html><head><!--" + b"x" * (100 * 1024) + b"--><title>Late title</title></head><body>b</body></html>"


def test_a_title_is_read_from_the_first_64_kb(server_dir, module_so):
    oroot = server_dir / "amp-titles"
    oroot.mkdir()
    (oroot / "late.html").write_bytes(LATE)
    (oroot / "early.html").write_bytes(page("Early title", "<p>x</p>" * 20000))
    harness.make_world_readable(oroot)
    o = Origin(server_dir / "amp-titles-osrv", oroot)
    o.start()
    root = server_dir / "amp-titles-page"
    root.mkdir()
    (root / "page.html").write_bytes(page("Links", "".join(
        '<p><a href="http://127.0.0.1:%d/%s">%s</a></p>' % (o.port, n, n) for n in ("late.html", "early.html"))))
    harness.make_world_readable(root)
    s = Httpd(server_dir / "amp-titles-srv", CONF.format(root=root), docroot=root)
    s.start()
    try:
        body = s.get("/view=Full-Links/page.html").text
        assert "Early title" in body and "Late title" not in body, body
    finally:
        s.stop()
        o.stop()


def test_redirect_hops_count_against_the_fetch_bound(server_dir, module_so):
    # Every link a five-hop chain: without a bound of their own, 20 titles
    # and 5 frames would be 150 requests.
    seen = []

    def script(req, idx):
        path = req.split(b" ")[1].decode()
        seen.append(path)
        hop = int(path.split("/")[2])
        if hop < 5:
            return [b"HTTP/1.0 302 Found\r\nLocation: /r/%d/%s\r\n\r\n" % (hop + 1, path.split("/")[3].encode())]
        return [http_response("<html><head><title>End</title></head><body>e</body></html>")]

    origin = ScriptedServer(script).start()
    root = server_dir / "amp-hops"
    root.mkdir()
    links = "".join('<p><a href="http://127.0.0.1:%d/r/0/%d">%d</a></p>' % (origin.port, i, i) for i in range(40))
    frames = "".join('<iframe src="http://127.0.0.1:%d/r/0/f%d"></iframe>' % (origin.port, i) for i in range(10))
    (root / "page.html").write_bytes(page("Hops", links + frames))
    harness.make_world_readable(root)
    s = Httpd(server_dir / "amp-hops-srv", CONF.format(root=root).replace(
        "QuendraHTTPTimeout 2000", "QuendraHTTPTimeout 2000\n    QuendraFetchLimit 20 5"), docroot=root)
    s.start()
    try:
        r = s.get("/view=Full/page.html")
        assert r.status == 200 and "End" in r.text
        # 25 fetches and as many hops at most.
        assert len(seen) <= 50, len(seen)
    finally:
        s.stop()
        origin.stop()

"""Frames in a real httpd: the javadoc frameset site, served by a loopback
origin and by the module's own server, in the views that replace or inline
frames; self-framing and mutually framing pages, alone and under load; and
frame origins that fail in every way leaving only the frame paragraph."""

import re
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import harness
from harness import Httpd, ScriptedServer, http_response

END = "</body></html>"
INLINING = ["Medium", "Full", "Betsie"]
VIEWS = ["Noframes"] + INLINING

# The three frames of index.html: link text (their title attributes) and a
# piece of each frame document's body that occurs once in it.
FRAMES = {
    "overview-frame.html": ("All Packages", "deds/package-frame.html\""),
    "allclasses-frame.html": ("All classes and interfaces (except non-static nested types)",
                              ">FIFORegistersAndQueue</a>"),
    "overview-summary.html": ("Package, class and interface descriptions",
                              "store/events/package-summary.html\""),
}
HEAD_ONLY = ["Overview List", "stylesheet.css"]

CONF = r"""
<Directory "{root}">
    SetOutputFilter quendra
    QuendraHTTPTimeout 3000
</Directory>
"""

SELF = b"<html><head><title>Self</title></head><body><p>self body</p><iframe src=\"self.html\"></iframe></body></html>"
PING = b"<html><head><title>Ping</title></head><frameset><frame src=\"pong.html\"></frameset></html>"
PONG = b"<html><head><title>Pong</title></head><body><p>pong body</p><iframe src=\"ping.html\"></iframe></body></html>"


@pytest.fixture(scope="module")
def bad():
    """A frame origin that fails according to the request path."""
    def script(req, idx):
        path = req.split(b" ")[1]
        if path == b"/stall":
            return [ScriptedServer.STALL]
        if path == b"/reset":
            return [ScriptedServer.RESET]
        if path == b"/close":
            return [ScriptedServer.CLOSE]
        if path == b"/404":
            return [http_response("<p>missing body</p>", status="404 Not Found")]
        if path == b"/png":
            return [http_response(b"\x89PNG\r\n\x1a\nnot html", content_type="image/png")]
        if path == b"/short":
            return [http_response("<p>")]
        return [http_response("<p>good frame body</p>")]
    yield from harness.serving(ScriptedServer(script, stall_seconds=20))


@pytest.fixture(scope="module")
def srv(server_dir, frameset_site, frameset_origin, bad):
    root = server_dir / "quendra-docs"
    root.mkdir()
    harness.loopback_corpus(root / "site", frameset_origin.url(""), src=frameset_site)
    (root / "wrap.html").write_bytes(
        b"<html><head><title>Wrapper</title></head><frameset><frame src=\"%s\" title=\"Remote site\">"
        b"</frameset></html>" % frameset_origin.url("/site/index.html").encode())
    (root / "self.html").write_bytes(SELF)
    (root / "ping.html").write_bytes(PING)
    (root / "pong.html").write_bytes(PONG)
    (root / "plain.html").write_bytes(b"<html><body><p>plain page</p></body></html>")
    frames = "".join('<iframe src="%s"></iframe>' % bad.url(p)
                     for p in ("/stall", "/reset", "/close", "/404", "/png", "/short", "/good"))
    (root / "bad.html").write_bytes(
        ("<html><body><p>before</p>%s<p>after all frames</p></body></html>" % frames).encode())
    harness.make_world_readable(root)
    yield from harness.serving(Httpd(server_dir / "quendra", harness.ALLOW_LOOPBACK_FETCHES +
                                     CONF.format(root=root), docroot=root, threads=64))


def check_site(body, view, remote):
    assert body.rstrip().endswith(END), body[-300:]
    assert body.count("<!DOCTYPE") == 1
    assert len(re.findall(r"<body[ >]", body)) == 1
    assert body.count('<div id="quendra"') == 1
    for name, (label, marker) in FRAMES.items():
        assert body.count('"%s>%s</a></p>\n' % (harness.own_style(view, True), label)) == 1, (view, name)
        assert body.count(marker) == (0 if view == "Noframes" else 1), (view, name, marker)
    for text in HEAD_ONLY:
        assert text not in body, (view, text)
    inlined = len(FRAMES) + (1 if remote else 0)
    link = re.escape(harness.own_style(view, True))
    skips = re.findall(r'<a href="#([^"]+)"%s>Skip Frame</a>' % link, body)
    ends = re.findall(r'<a name="([^"]+)" id="\1"%s>End of Frame</a></p>\n</div>\n' % link, body)
    assert len(skips) == (0 if view == "Noframes" else inlined)
    assert sorted(skips) == sorted(ends) and len(set(ends)) == len(ends)


@pytest.mark.parametrize("view", VIEWS)
def test_frameset_site_from_this_server(srv, view):
    r = srv.get("/view=%s/site/index.html" % view)
    assert r.status == 200
    check_site(r.text, view, remote=False)


@pytest.mark.parametrize("view", VIEWS)
def test_frameset_site_from_origin(srv, frameset_origin, view):
    r = srv.get("/view=%s/wrap.html" % view)
    assert r.status == 200
    body = r.text
    assert body.count('">Remote site</a></p>\n') == 1
    if view == "Noframes":
        assert "FRAME:" in body and "Skip Frame" not in body
        return
    # The remote frameset's own frames, inlined one level further down.
    check_site(body, view, remote=True)


@pytest.mark.parametrize("view", VIEWS + ["Medium-Links", "Medium-Outline"])
@pytest.mark.parametrize("page", ["self.html", "ping.html"])
def test_self_and_mutual_framing_answered(srv, view, page):
    r = srv.get("/view=%s/%s" % (view, page), timeout=60)
    assert r.status == 200
    assert r.text.rstrip().endswith(END)
    if view in INLINING:
        depth = r.text.count('<div class="frame">')
        assert 1 <= depth <= 4, depth
    # The server is still free for others.
    assert "plain page" in srv.get("/view=Medium/plain.html", timeout=30).text


def test_self_framing_under_load(srv):
    jobs = [("/view=%s/%s" % (v, p)) for v in INLINING for p in ("self.html", "ping.html")] * 4
    with ThreadPoolExecutor(max_workers=len(jobs) + 1) as ex:
        futures = [ex.submit(srv.get, j, timeout=120) for j in jobs]
        # Meanwhile a plain request gets through.
        time.sleep(0.2)
        assert "plain page" in srv.get("/view=Medium/plain.html", timeout=60).text
        for f in futures:
            r = f.result()
            assert r.status == 200 and r.text.rstrip().endswith(END)


@pytest.mark.parametrize("view", INLINING)
def test_failing_frame_origins_leave_the_paragraph(srv, bad, view):
    r = srv.get("/view=%s/bad.html" % view, timeout=60)
    assert r.status == 200
    body = r.text
    assert body.rstrip().endswith(END)
    for p in ("/stall", "/reset", "/close", "/404", "/png", "/short", "/good"):
        assert body.count('<a href="%s" id="frame:' % bad.url(p)) == 1, p
    assert body.count('<div class="frame">') == 1
    assert "good frame body" in body
    for text in ("missing body", "not html"):
        assert text not in body
    assert body.index("before") < body.index("after all frames")


@pytest.mark.parametrize("view", INLINING)
def test_links_in_inlined_frames_stay_in_the_view(srv, server_dir, view):
    # A frame document's relative, root-relative and absolute links lead to
    # the pages in the view itself (with their toolbar), never to a sub-view.
    root = server_dir / "quendra-docs"
    (root / "d").mkdir(exist_ok=True)
    (root / "d" / "menu.html").write_bytes(
        ('<html><body><p><a href="sib.html">sibling</a> <a href="/plain.html">root</a> '
         '<a href="%s">absolute</a></p></body></html>' % srv.url("/d/abs.html")).encode())
    (root / "holder.html").write_bytes(
        b'<html><frameset><frame src="d/menu.html" title="Menu"></frameset></html>')
    harness.make_world_readable(root)
    body = srv.get("/view=%s/holder.html" % view, timeout=60).text
    assert "Skip Frame" in body
    assert "Framed" not in body
    hrefs = re.findall(r'<a href="([^"#]+)"[^>]*>(sibling|root|absolute)</a>', body)
    assert dict((t, h) for h, t in hrefs) == {
        "sibling": srv.url("/view=%s/d/sib.html" % view),
        "root": srv.url("/view=%s/plain.html" % view),
        "absolute": srv.url("/view=%s/d/abs.html" % view),
    }


@pytest.mark.parametrize("view", INLINING)
def test_ids_unique_across_inlined_frames(srv, server_dir, view):
    root = server_dir / "quendra-docs"
    for name in ("one", "two"):
        (root / ("h-%s.html" % name)).write_bytes(
            ("<html><body><h1>%s</h1><table summary='s'><tr><td>%s cell</td></tr></table>"
             "<h2>%s again</h2></body></html>" % (name, name, name)).encode())
    (root / "two-frames.html").write_bytes(
        b"<html><head><title>Two</title></head><body><h1>Top</h1>"
        b"<iframe src='h-one.html'></iframe><iframe src='h-two.html'></iframe></body></html>")
    harness.make_world_readable(root)
    body = srv.get("/view=%s/two-frames.html" % view, timeout=60).text
    assert "two cell" in body
    ids = re.findall(r' id="([^"]+)"', body)
    assert len(ids) == len(set(ids)), sorted(ids)
    # Generated ids are the Outline's targets, and the Outline lists the top
    # document only: the frame documents' headings and tables get none.
    assert [i for i in ids if i.startswith("eltId")] == ["eltId1"], sorted(ids)

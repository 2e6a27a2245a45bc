"""Inlined frame documents in a real httpd: nested frames of this server give
one document (every id and name once, every skip link inside the page), no
banners and no fallback text from inlined documents, only HTML and XHTML
inlined, compressed frame documents never written as bytes, frame links of
a remote document resolved against it, and the Asis view keeping framesets,
frames and inline frames as the page had them."""

import gzip
import html
import re
from html.parser import HTMLParser

import pytest

import harness
from harness import Httpd, Origin, ScriptedServer, http_response

END = "</body></html>"
INLINING = ["Medium", "Full", "Betsie"]
HEAD_BANNER = "<p>HEAD BANNER</p>"
FOOT_BANNER = "<p>FOOT BANNER</p>"

CONF = r"""
<Directory "{root}">
    SetOutputFilter quendra
    QuendraHTTPTimeout 3000
    QuendraFetchAllow 127.0.0.1
</Directory>
<Directory "{root}/banners">
    QuendraHead "{head}"
    QuendraFoot "{foot}"
</Directory>
<Directory "{root}/sock">
    QuendraFetchClient socket
</Directory>
"""


def page(body, title="Page"):
    return ("<html><head><title>%s</title></head><body>%s</body></html>" % (title, body)).encode()


class Names(HTMLParser):
    """Every id and name written, and every link target."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.ids, self.names, self.hrefs, self.tags = [], [], [], []

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        self.tags.append((tag, a))
        if "id" in a:
            self.ids.append(a["id"])
        if "name" in a and tag == "a":
            self.names.append(a["name"])
        if "href" in a:
            self.hrefs.append(a["href"])

    handle_startendtag = handle_starttag


def names_of(body):
    p = Names()
    p.feed(body)
    return p


@pytest.fixture(scope="module")
def origin(server_dir, module_so):
    root = server_dir / "origin-docs"
    (root / "dir").mkdir(parents=True)
    # A frameset of another site, with a root-relative and a relative frame.
    (root / "dir" / "fs.html").write_bytes(
        b"<html><head><title>Remote frameset</title></head><frameset cols='50%,50%'>"
        b"<frame src='/x.html' title='Rooted frame'><frame src='rel.html' title='Relative frame'>"
        b"</frameset></html>")
    (root / "x.html").write_bytes(page("<p>rooted frame body</p>"))
    (root / "dir" / "rel.html").write_bytes(page("<p>relative frame body</p>"))
    harness.make_world_readable(root)
    yield from harness.serving(Origin(server_dir / "origin", root))


@pytest.fixture(scope="module")
def gz():
    """An origin that answers with gzip whatever the request asked for."""
    body = gzip.compress(page("<p>compressed frame body</p>"))
    yield from harness.serving(ScriptedServer(
        [http_response(body, extra=b"Content-Encoding: gzip\r\n")]))


@pytest.fixture(scope="module")
def srv(server_dir, origin, gz):
    root = server_dir / "docs"
    for d in ("nest", "banners", "fallback", "types", "sock", "asis"):
        (root / d).mkdir(parents=True)
    # top -> a -> b, all of this server, each with a frame of its own.
    # Each document has the same ids and anchor names as the others.
    same = '<div id="main">%s</div><p><a name="here" id="here">here</a> <a name="n2">n2</a></p>'
    (root / "nest" / "top.html").write_bytes(page(same % '<p>top body</p><iframe src="a.html"></iframe>'
                                                  '<p>top after</p>'))
    (root / "nest" / "a.html").write_bytes(page(same % '<p>a body</p><iframe src="b.html"></iframe>'))
    (root / "nest" / "b.html").write_bytes(page(same % '<p>b body</p><iframe src="c.html" id="own"></iframe>'))
    (root / "nest" / "c.html").write_bytes(page('<p>c body</p>'))
    (root / "nest" / "self.html").write_bytes(page('<p>self body</p><iframe src="self.html"></iframe>'))
    (root / "nest" / "remote.html").write_bytes(
        page('<iframe src="%s" title="Remote"></iframe>' % origin.url("/dir/fs.html")))
    for d in ("banners",):
        (root / d / "top.html").write_bytes(page('<p>top body</p><iframe src="a.html"></iframe>'))
        (root / d / "a.html").write_bytes(page('<p>a body</p><iframe src="b.html"></iframe>'))
        (root / d / "b.html").write_bytes(page('<p>b body</p>'))
    (root / "fallback" / "doc.html").write_bytes(page("<p>frame document body</p>"))
    (root / "fallback" / "page.html").write_bytes(page(
        '<iframe src="doc.html">Your browser does not show frames</iframe>'
        '<iframe src="missing.html">Fallback of a missing frame</iframe><p>after frames</p>'))
    # Frame documents of every type: only HTML and XHTML are inlined.
    (root / "types" / "notes.txt").write_bytes(b"<script>alert('txt')</script><b>plain text frame</b>\n")
    (root / "types" / "sheet.css").write_bytes(b"<b>css frame</b> p { color: red }\n")
    (root / "types" / "data.csv").write_bytes(b"<b>csv frame</b>,1,2\n")
    (root / "types" / "doc.xhtml").write_bytes(
        b'<?xml version="1.0"?>\n<html xmlns="http://www.w3.org/1999/xhtml"><head><title>X</title>'
        b'</head><body><p>xhtml frame body</p></body></html>')
    (root / "types" / "doc.html").write_bytes(page("<p>html frame body</p>"))
    for d in ("types", "sock"):
        (root / d / "gz.html").write_bytes(page('<iframe src="%s" title="Zipped"></iframe>'
                                                '<p>after</p>' % gz.url("/z.html")))
    (root / "asis" / "frameset.html").write_bytes(
        b"<html><head><title>Frames</title></head>"
        b"<frameset cols='20%,80%' rows='*'>"
        b"<frame src='menu.html' name='menu' title='Menu' scrolling='no' frameborder='0' "
        b"onclick='evil()'>"
        b"<frame src='/asis/main.html' name='main' longdesc='desc.html' marginwidth='2'>"
        b"<noframes><p>No frames text</p></noframes></frameset></html>")
    (root / "asis" / "iframe.html").write_bytes(page(
        "<p>map:</p><iframe src='map.html' width='300' height='200' title='Map' name='m' "
        "frameborder='0' scrolling='auto' onload='x()'>Map fallback</iframe>"))
    for n in ("menu.html", "main.html", "map.html"):
        (root / "asis" / n).write_bytes(page("<p>%s</p>" % n))
    harness.make_world_readable(root)
    yield from harness.serving(Httpd(
        server_dir / "srv", CONF.format(root=root, head=HEAD_BANNER, foot=FOOT_BANNER), docroot=root))


def skip_links_inside(body):
    """Every "Skip Frame" link names an anchor of this same document."""
    p = names_of(body)
    skips = re.findall(r'<a href="([^"]*)"(?:%s)?>Skip Frame</a>' % re.escape(harness.OWN_LINK_STYLE), body)
    for href in skips:
        assert href.startswith("#"), href
        assert href[1:] in p.names and href[1:] in p.ids, href
    return skips


@pytest.mark.parametrize("view", INLINING)
@pytest.mark.parametrize("doc", ["top.html", "self.html"])
def test_nested_frames_of_this_server_are_one_document(srv, view, doc):
    r = srv.get("/view=%s/nest/%s" % (view, doc), timeout=60)
    assert r.status == 200
    body = r.text
    assert body.rstrip().endswith(END)
    p = names_of(body)
    dup = sorted(set(i for i in p.ids if p.ids.count(i) > 1))
    assert not dup, dup
    dupn = sorted(set(n for n in p.names if p.names.count(n) > 1))
    assert not dupn, dupn
    skips = skip_links_inside(body)
    assert len(skips) == body.count('<div class="frame">') >= 1
    # One page: one doctype, one body, one toolbar.
    assert body.count("<!DOCTYPE") == 1 and len(re.findall(r"<body[ >]", body)) == 1
    assert body.count('<div id="quendra"') == 1
    if doc == "top.html":
        for text in ("top body", "a body", "b body", "c body", "top after"):
            assert body.count(text) == 1, text
        assert len(skips) == 3
        # The frame with its own id keeps it once; the page's own targets
        # keep their names, the inlined documents' repeats get others.
        assert len([i for i in p.ids if i.endswith("own")]) == 1
        assert p.ids.count("main") == 1 and p.ids.count("here") == 1 and p.names.count("here") == 1
        assert len([i for i in p.ids if i.endswith("main")]) == 3
        # An anchor's name and id stay one target.
        pairs = re.findall(r'<a name="([^"]*)" id="([^"]*)">here</a>', body)
        assert len(pairs) == 3 and all(a == b for a, b in pairs), pairs


@pytest.mark.parametrize("view", INLINING)
def test_inlined_documents_bring_no_banners(srv, view):
    body = srv.get("/view=%s/banners/top.html" % view, timeout=60).text
    assert "a body" in body and "b body" in body
    assert body.count(HEAD_BANNER) == 1 and body.count(FOOT_BANNER) == 1
    assert body.index(HEAD_BANNER) < body.index("top body") < body.index("b body") < \
        body.index(FOOT_BANNER)


@pytest.mark.parametrize("view", ["Noframes"] + INLINING)
def test_iframe_fallback_only_when_not_inlined(srv, view):
    body = srv.get("/view=%s/fallback/page.html" % view, timeout=60).text
    inlined = view != "Noframes"
    assert body.count("frame document body") == (1 if inlined else 0)
    assert body.count("Your browser does not show frames") == (0 if inlined else 1)
    # A frame that could not be inlined keeps its fallback.
    assert body.count("Fallback of a missing frame") == 1
    assert "after frames" in body


TYPES = [
    ("notes.txt", "plain text frame", False),
    ("sheet.css", "css frame", False),
    ("data.csv", "csv frame", False),
    ("doc.xhtml", "xhtml frame body", True),
    ("doc.html", "html frame body", True),
]


@pytest.mark.parametrize("view", ["Medium", "Betsie"])
def test_only_html_and_xhtml_frame_documents_are_inlined(srv, server_dir, view):
    root = server_dir / "docs" / "types"
    (root / "all.html").write_bytes(page("".join(
        '<iframe src="%s" title="T %s"></iframe>' % (n, n) for n, _, _ in TYPES)))
    harness.make_world_readable(root)
    body = srv.get("/view=%s/types/all.html" % view, timeout=60).text
    for name, marker, inlined in TYPES:
        assert body.count('">T %s</a></p>' % name) == 1, name
        assert (marker in body) == inlined, (name, body[-1500:])
    assert "<script" not in body and "alert(" not in body
    assert body.count('<div class="frame">') == sum(1 for t in TYPES if t[2])


@pytest.mark.parametrize("backend", ["types", "sock"])
def test_gzip_frame_document_is_decoded_or_refused(srv, gz, backend):
    r = srv.get("/view=Medium/%s/gz.html" % backend, timeout=60)
    body = r.text
    assert body.rstrip().endswith(END)
    assert '">Zipped</a></p>' in body
    # Either the document itself, or the paragraph alone: never its bytes.
    assert ("compressed frame body" in body) or ('<div class="frame">' not in body), body[-800:]
    assert "\ufffd" not in body
    assert not re.search(r"[\x00-\x08\x0e-\x1f]", body)


@pytest.mark.parametrize("view", INLINING)
def test_frame_links_of_a_remote_document_lead_to_its_frames(srv, origin, view):
    body = srv.get("/view=%s/nest/remote.html" % view, timeout=60).text
    assert "rooted frame body" in body and "relative frame body" in body
    links = dict((t, html.unescape(h)) for h, t in re.findall(
        r'<p class="frame"%s><strong lang="en" dir="ltr">FRAME: </strong><a href="([^"]*)" id="[^"]*"%s>([^<]*)</a></p>'
        % (re.escape(harness.own_style(view)), re.escape(harness.own_style(view, True))), body))
    assert links["Rooted frame"] == origin.url("/x.html")
    assert links["Relative frame"] == origin.url("/dir/rel.html")


def test_asis_keeps_framesets_and_frames(srv):
    base = srv.url("/view=Asis/asis/")
    body = srv.get("/view=Asis/asis/frameset.html").text
    p = names_of(body)
    tags = [(t, a) for t, a in p.tags if t in ("frameset", "frame", "noframes")]
    assert [t for t, _ in tags] == ["frameset", "frame", "frame", "noframes"], tags
    assert tags[0][1] == {"cols": "20%,80%", "rows": "*"}
    assert tags[1][1] == {"src": base + "menu.html", "name": "menu", "title": "Menu",
                          "scrolling": "no", "frameborder": "0"}
    assert tags[2][1] == {"src": base + "main.html", "name": "main",
                          "longdesc": base + "desc.html", "marginwidth": "2"}
    assert "No frames text" in body
    assert "FRAME:" not in body and "evil" not in body
    assert body.index("<frameset") < body.index("No frames text") < body.index("</frameset>")

    body = srv.get("/view=Asis/asis/iframe.html").text
    frames = [a for t, a in names_of(body).tags if t == "iframe"]
    assert frames == [{"src": base + "map.html", "width": "300", "height": "200", "title": "Map",
                       "name": "m", "frameborder": "0", "scrolling": "auto"}]
    assert re.search(r"<iframe [^>]*>Map fallback</iframe>", body)
    assert "x()" not in body and "FRAME:" not in body


@pytest.mark.parametrize("view", ["Noframes", "Medium"])
def test_views_other_than_asis_still_replace_frames(srv, view):
    body = srv.get("/view=%s/asis/frameset.html" % view, timeout=60).text
    assert "<frame" not in body and "<iframe" not in body and "<noframes" not in body
    assert body.count("FRAME: ") == 2

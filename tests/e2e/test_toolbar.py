"""The view toolbar and view selection through a real httpd: every toolbar
link leads to its view, the toolbar is left out where it does not belong, and
whatever of the request the toolbar reflects comes back escaped."""

import re

import pytest

import harness
from harness import Httpd, Origin

PAGE = (b"<html><head><title>Toolbar page</title></head><body>\n"
        b"<h1>Heading</h1>\n"
        b"<p><a href=\"/d/other.html\">rooted</a> <a href=\"other.html\">relative</a></p>\n"
        b"</body></html>\n")

VIEWS = ["Asis", "Noframes", "Medium", "Full", "Betsie"]
# The box and its heading, whatever their language and colour attributes.
BOX = b'<div id="quendra"'
BOX_HEAD = re.compile(rb'<div id="quendra"[^>]*>\n<h2[^>]*>Quendra Options</h2>\n')

# File names that need escaping one way or another when they come back.
ODD_NAMES = ["p q.html", "a?b.html", "100%.html", '"<&>.html', "caf\u00e9.html"]

CONF = r"""
<Directory "{root}/d">
    SetOutputFilter quendra
</Directory>
<Directory "{root}/keys">
    SetOutputFilter quendra
    QuendraView Noframes OFF
    QuendraView Betsie OFF
    QuendraView Medium m
    QuendraTabindex NO
</Directory>
<Directory "{root}/tab">
    SetOutputFilter quendra
    QuendraTabindex YES
</Directory>
"""


@pytest.fixture(scope="module")
def srv(server_dir, module_so):
    root = server_dir / "toolbar-docs"
    for d in ("d", "keys", "tab"):
        (root / d).mkdir(parents=True, exist_ok=True)
        (root / d / "p.html").write_bytes(PAGE)
        (root / d / "other.html").write_bytes(PAGE)
    for name in ODD_NAMES:
        (root / "d" / name).write_bytes(PAGE)
    harness.make_world_readable(root)
    yield from harness.serving(Httpd(server_dir / "toolbar", CONF.format(root=root), docroot=root))


def toolbar_of(body):
    """The toolbar box of a page, or None; fails when there are two."""
    start = body.find(BOX)
    if start < 0:
        return None
    assert body.find(BOX, start + 1) < 0, "two toolbars"
    assert BOX_HEAD.match(body, start), body[start:start + 300]
    end = body.index(b"</div>\n", start)
    return body[start:end + 7]


def entries(box):
    """(href, attributes, name) of each toolbar link, in order: the view's
    name without the words that say what it is. The mark of the view in
    force and the colours (test_reader_settings) are left out."""
    out = []
    for m in re.finditer(rb'\[<a href="([^"]*)"([^>]*)>(?:<strong[^>]*>)?([^<:]*)(?:</strong>)?'
                         rb'(?:: [a-z ]+)?(?: \(current view\))?</a>\]\n', box):
        attrs = re.sub(rb' (?:style|aria-current)="[^"]*"', b"", m.group(2))
        out.append((m.group(1), attrs, m.group(3)))
    return out


def unescape(href):
    return (href.replace(b"&quot;", b'"').replace(b"&lt;", b"<").replace(b"&gt;", b">")
            .replace(b"&amp;", b"&"))


def browser_target(href):
    """The request target a browser makes of an href: the markup unescaped,
    then what may not stand in a path or a query percent-escaped."""
    raw = unescape(href)
    path, sep, query = raw.partition(b"?")
    path = re.sub(rb'[\x00-\x20"#<>`{}\x7f-\xff]', lambda m: b"%%%02X" % m.group(0)[0], path)
    query = re.sub(rb'[\x00-\x20"#<>\x7f-\xff]', lambda m: b"%%%02X" % m.group(0)[0], query)
    return path + sep + query


def assert_escaped(box):
    """Nothing of the request can break out of an href or the markup."""
    body = box[BOX_HEAD.match(box).end():-len(b"</div>\n")]
    lines = body.split(b"\n")[:-1]
    assert len(entries(box)) == len(lines), box
    for href, _, _ in entries(box):
        assert b"<" not in href and b">" not in href, href
        assert all(0x20 < c < 0x7f for c in href), href
        assert re.fullmatch(rb"(?:[^&]|&(?:quot|amp|lt|gt);)*", href), href


def test_every_entry_leads_to_its_view(srv):
    r = srv.get("/view=Medium/d/p.html")
    assert r.status == 200
    box = toolbar_of(r.body)
    assert box is not None, r.text
    got = entries(box)
    want = [b"/view=%s/d/p.html" % v.encode() for v in VIEWS] + \
        [b"/view=Medium-Outline/d/p.html", b"/view=Medium-Links/d/p.html", b"/view=Medium-Article/d/p.html"]
    assert [h for h, _, _ in got] == want
    assert [t for _, _, t in got] == [v.encode() for v in VIEWS + ["Outline", "Links", "Article"]]
    # No tab order of its own by default: the page's order is kept.
    assert [a for _, a, _ in got] == [b""] * 8


def test_tabindex_yes_keeps_the_old_tab_order(srv):
    got = entries(toolbar_of(srv.get("/view=Medium/tab/p.html").body))
    assert [a for _, a, _ in got] == [b' tabindex="%d"' % i for i in range(8)]
    for view in VIEWS:
        page = srv.get("/view=%s/d/p.html" % view)
        assert page.status == 200
        links = [h for h, _, _ in entries(toolbar_of(page.body))]
        # The sub-view entries carry the view that the link chose.
        assert links[5:] == [b"/view=%s-Outline/d/p.html" % view.encode(),
                             b"/view=%s-Links/d/p.html" % view.encode(),
                             b"/view=%s-Article/d/p.html" % view.encode()], view
        # And the reader stays in it (Asis leaves links as they are).
        if view != "Asis":
            assert b'href="/view=%s/d/other.html"' % view.encode() in page.body, view
    for sub, css in (("Outline", b"/outline.css"), ("Links", b"/links.css")):
        page = srv.get("/view=Medium-%s/d/p.html" % sub)
        assert page.status == 200
        assert css in page.body, sub
        assert toolbar_of(page.body) is not None, sub


def test_keys_and_switched_off_views(srv):
    r = srv.get("/view=Full/keys/p.html?x=1&y=2")
    got = entries(toolbar_of(r.body))
    assert [(h, a) for h, a, _ in got] == [
        (b"/view=Asis/keys/p.html?x=1&amp;y=2", b""),
        (b"/view=Medium/keys/p.html?x=1&amp;y=2", b' accesskey="m"'),
        (b"/view=Full/keys/p.html?x=1&amp;y=2", b""),
        (b"/view=Full-Outline/keys/p.html?x=1&amp;y=2", b""),
        (b"/view=Full-Links/keys/p.html?x=1&amp;y=2", b""),
        (b"/view=Full-Article/keys/p.html?x=1&amp;y=2", b""),
    ]


@pytest.mark.parametrize("target,headers,method", [
    ("/view=Medium/d/p.html", {"X-quendra-view": "Full"}, "GET"),
    ("/d/p.html", {"X-quendra-view": "Medium"}, "GET"),
    ("/view=Medium/d/p.html", {}, "POST"),
])
def test_no_toolbar(srv, target, headers, method):
    r = srv.get(target, headers=headers, method=method,
                body=b"a=1" if method == "POST" else None)
    # The page itself, only without the box (not an error page that has none).
    assert r.status == 200
    assert b">Heading</h1>" in r.body
    assert BOX not in r.body


def test_head_answers_like_get(srv):
    r = srv.get("/view=Medium/d/p.html", method="HEAD")
    assert r.status == 200
    assert r.headers.get("X-quendra-options") == "Asis,Noframes,Medium,Full,Betsie,Outline,Links,Article"


def test_default_view_without_segment(srv):
    r = srv.get("/d/p.html")
    links = [h for h, _, _ in entries(toolbar_of(r.body))]
    assert links[5:] == [b"/view=Asis-Outline/d/p.html", b"/view=Asis-Links/d/p.html",
                         b"/view=Asis-Article/d/p.html"]


@pytest.mark.parametrize("name", ODD_NAMES)
def test_odd_paths_round_trip(srv, name):
    quoted = "".join(c if c.isalnum() or c in "./" else
                     "".join("%%%02X" % b for b in c.encode()) for c in name)
    r = srv.get(raw_target=("/view=Medium/d/" + quoted).encode())
    assert r.status == 200, name
    box = toolbar_of(r.body)
    assert_escaped(box)
    first = browser_target(entries(box)[0][0])
    assert first.startswith(b"/view=Asis/d/")
    # Following the link gives the same file again.
    again = srv.get(raw_target=first)
    assert again.status == 200, first
    assert entries(toolbar_of(again.body))[0][0] == entries(box)[0][0]


# Each answered as the path the view segment leaves is (no such file: 404;
# a view segment at the end: a redirect to the view of that directory), and
# a page that is served has its toolbar.
@pytest.mark.parametrize("target,status", [
    (b"/view=Medium", 404),
    (b"/view=Medium?", 404),
    (b"/d/view=Medium", 301),
    (b"/view=Me%64ium/d/p.html", 404),
    (b"/view=Medium%2dOutline/d/p.html", 404),
    (b"/view=Medium/d/caf\xc3\xa9.html", 200),
    (b"/view=Medium/d/caf\xe9.html", 404),
    (b'/view=Medium/d/p.html?q="<script>"&r=\'x\'', 200),
    (b"/view=Medium/d/p.html?q=\xc3\xa9\xff", 200),
    (b"/view=Medium/d/p.html?", 200),
    (b"/view=Medium/d/p.html?" + b"x" * 6000, 200),
    (b"/view=Medium/d/" + b"a" * 3000 + b"/../p.html", 200),
    (b"/d/p.html?/view=Full/x", 200),
])
def test_bad_inputs_are_answered_and_escaped(srv, target, status):
    r = srv.get(raw_target=target)
    assert r.status == status, target
    if status == 301:
        assert r.headers["Location"] == srv.url("/view=Medium/d/")
    box = toolbar_of(r.body)
    assert (box is not None) == (status == 200), target
    if box is None:
        return
    assert_escaped(box)
    if b"?" in target and r.status == 200:
        query = target.split(b"?", 1)[1]
        href = entries(box)[0][0]
        assert b"?" in href
        assert unescape(href).split(b"?", 1)[1] == re.sub(
            rb"[\x00-\x20\x7f-\xff]", lambda m: b"%%%02X" % m.group(0)[0], query)


def test_empty_query_and_long_target(srv):
    r = srv.get(raw_target=b"/view=Medium/d/p.html?")
    assert all(h.endswith(b"p.html?") for h, _, _ in entries(toolbar_of(r.body)))
    long_query = b"k=" + b"v" * 6000
    r = srv.get(raw_target=b"/view=Medium/d/p.html?" + long_query)
    assert r.status == 200
    got = entries(toolbar_of(r.body))
    assert len(got) == 8
    assert all(h.endswith(b"?" + long_query) for h, _, _ in got)


@pytest.fixture(scope="module")
def proxy(server_dir, module_so):
    root = server_dir / "toolbar-origin"
    (root / "p").mkdir(parents=True)
    (root / "p" / "q.html").write_bytes(PAGE)
    harness.make_world_readable(root)
    o = Origin(server_dir / "toolbar-origin-srv", root)
    o.start()
    p = harness.forward_proxy(server_dir / "toolbar-proxy")
    p.start()
    yield p, o
    p.stop()
    o.stop()


def test_proxy_form(proxy):
    p, o = proxy
    r = p.get("/view=Full/p/q.html?a=1", proxy=o)
    assert r.status == 200
    box = toolbar_of(r.body)
    assert_escaped(box)
    base = b"http://127.0.0.1:%d" % o.port
    assert [h for h, _, _ in entries(box)] == \
        [base + b"/view=%s/p/q.html?a=1" % v.encode() for v in VIEWS] + \
        [base + b"/view=Full-Outline/p/q.html?a=1", base + b"/view=Full-Links/p/q.html?a=1",
         base + b"/view=Full-Article/p/q.html?a=1"]
    # The Outline entry, taken through the proxy, gives the Outline view.
    outline = p.get(browser_target(entries(box)[5][0])[len(base):].decode(), proxy=o)
    assert outline.status == 200
    assert b"/outline.css" in outline.body

"""The document frame of every view and the structure views Outline and
Betsie, through a real httpd: the skeleton of each view in order, Outline
links that land on ids the main views carry, Betsie tables read in order, and
what a text browser makes of it."""

import html
import re
import shutil

import pytest

import harness
import page_checks
from harness import Httpd

STRUCT = b"""<html><head><title>Structure page</title>
<meta http-equiv="Content-Type" content="text/html; charset=iso-8859-1">
<style type="text/css">p { color: red }</style>
</head><body class="page">
<h1>Library hours</h1>
<p>Opening times of the branches.</p>
<table border="1"><tr><td>layout</td></tr></table>
<h2 id="intro">Getting there</h2>
<p>By bus &amp; by train.</p>
<table id="t1" title="Rates" summary="Late fees by week">
<tr><th>Week</th><th>Fee</th></tr>
<tr><td>one</td><td>0.50</td></tr>
</table>
<h3>Fish &lt;&amp;&gt; chips</h3>
<table summary="Branches"><tr><td>North</td><td>South</td></tr></table>
</body></html>
"""

GRID = b"""<html><head><title>Grid</title></head><body>
<h1>Grid</h1>
<table summary=""><tr><td>alpha</td><td>beta</td><td>gamma</td></tr>
<tr><td>delta</td><td>epsilon</td><td>zeta</td></tr></table>
</body></html>
"""

FRAMES = b"""<html><head><title>Framed</title></head>
<frameset cols="30%,70%"><frame src="grid.html" name="nav"><frame src="struct.html" name="main">
</frameset></html>
"""

LINKS = b"""<html><head><title>Links page</title></head><body>
<p><a href="/d/target.html">rooted</a> <a href="target.html">relative</a>
<a href="/d/target.html" title="Own">own</a></p>
</body></html>
"""

TARGET = b"""<html><head><title>Target &lt;b&gt; &amp; "Co"</title></head><body><p>t</p></body></html>"""

CONF = r"""
<Directory "{root}/d">
    SetOutputFilter quendra
    QuendraHead "<div class='hb'>HEADBANNER</div>"
    QuendraFoot "<div class='fb'>FOOTBANNER</div>"
</Directory>
<Directory "{root}/start">
    SetOutputFilter quendra
    QuendraHead "<div class='hb'>HEADBANNER</div>"
    QuendraFoot "<div class='fb'>FOOTBANNER</div>"
    QuendraToolbarPos START
</Directory>
<Directory "{root}/x">
    SetOutputFilter quendra
    QuendraDocType XHTML
    QuendraToolbarPos OFF
</Directory>
"""

BOX = b'<div id="quendra"'
META = b'<meta http-equiv="Content-Type" content="text/html;charset=utf-8"'
OUTLINE_OPEN = b">Page Outline</h1><ol>"
LINKS_OPEN = b'>Page Links</h1><table summary="Page Links">'

CSS = {"Betsie": b"/betsie.css", "Outline": b"/outline.css", "Links": b"/links.css"}


@pytest.fixture(scope="module")
def srv(server_dir, module_so):
    root = server_dir / "structure-docs"
    for d in ("d", "start", "x"):
        (root / d).mkdir(parents=True, exist_ok=True)
        for name, body in (("struct.html", STRUCT), ("grid.html", GRID), ("frames.html", FRAMES),
                           ("links.html", LINKS), ("target.html", TARGET)):
            (root / d / name).write_bytes(body)
    css_src = harness.SOURCE_DIR / "css"
    for name in ("outline.css", "betsie.css", "links.css"):
        shutil.copy(css_src / name, root / name)
    harness.make_world_readable(root)
    yield from harness.serving(Httpd(
        server_dir / "structure", CONF.format(root=root), docroot=root))


def ends_document(body):
    """The closing tags come last; only the page's own trailing white space
    may follow them."""
    return re.search(rb"</body></html>\n\s*$", body) is not None


def in_order(body, fragments):
    """Asserts that the fragments occur in body in this order."""
    at = 0
    for frag in fragments:
        p = body.find(frag, at)
        assert p >= 0, "%r missing or out of order in\n%s" % (frag, body.decode("utf-8", "replace"))
        at = p + len(frag)


VIEW_TARGETS = [
    ("Asis", "/view=Asis"), ("Noframes", "/view=Noframes"), ("Medium", "/view=Medium"),
    ("Full", "/view=Full"), ("Betsie", "/view=Betsie"), ("Outline", "/view=Medium-Outline"),
    ("Links", "/view=Medium-Links"),
]


@pytest.mark.parametrize("name,segment", VIEW_TARGETS)
@pytest.mark.parametrize("where", ["d", "start"])
def test_skeleton_of_each_view(srv, name, segment, where):
    r = srv.get("%s/%s/struct.html" % (segment, where))
    assert r.status == 200
    b = r.body
    assert b.startswith(b"<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML+ARIA 1.0//EN\" "
                        b"\"http://www.w3.org/WAI/ARIA/schemata/html4-aria-1.dtd\">\n")
    assert ends_document(b)
    head = [b"<html>", b"<head>", b"<title>Structure page</title>", META]
    if name in CSS:
        head.append(b'<link rel="stylesheet" type="text/css" href="' + CSS[name] + b'"')
    head += [b"</head>\n", b'<body class="page">', b"HEADBANNER"]
    opening = {"Outline": [OUTLINE_OPEN], "Links": [b">Page Links</h1>"]}.get(name, [b"Library hours"])
    # The page has no links: the Links view says so in place of a table.
    closing = {"Outline": [b"</ol>"], "Links": [b'dir="ltr">No links on this page.</p>\n']}.get(name, [b"chips"])
    if where == "start":
        order = head + [BOX] + opening + closing + [b"FOOTBANNER", b"</body></html>\n"]
    else:
        order = head + opening + closing + [BOX, b"FOOTBANNER", b"</body></html>\n"]
    in_order(b, order)
    # One of each: the page's own charset declaration is replaced, not kept.
    for once in (b"<meta", b"<body", b"</head>", BOX, b"HEADBANNER", b"FOOTBANNER", b"</html>"):
        assert b.count(once) == 1, (once, b)
    assert b"iso-8859-1" not in b
    if name in ("Betsie", "Outline", "Links"):
        assert b"color: red" not in b
    else:
        assert b"color: red" in b


def test_skeleton_in_xhtml(srv):
    b = srv.get("/view=Betsie/x/struct.html").body
    in_order(b, [b"<head>", META + b" />",
                 b'\n<link rel="stylesheet" type="text/css" href="/betsie.css"\n />',
                 b"</head>\n<body"])
    assert BOX not in b


@pytest.mark.parametrize("segment", ["/view=Noframes", "/view=Medium-Outline", "/view=Medium-Links"])
def test_frameset_document_gets_one_body(srv, segment):
    b = srv.get(segment + "/d/frames.html").body
    in_order(b, [b"<title>Framed</title>", META, b"</head>\n", b"<body>", b"HEADBANNER"])
    # Only the page's own white space between the head's end and the body.
    assert re.search(rb"</head>\n\s*<body>", b), b
    assert b.count(b"<body") == 1
    assert ends_document(b)
    assert b"<frameset" not in b
    if "Outline" in segment:
        # The frameset has no headings: the Outline says so.
        in_order(b, [b'>Page Outline</h1><p lang="en" dir="ltr">No headings or tables on this page.</p>', BOX])
    if "Links" in segment:
        in_order(b, [LINKS_OPEN, b"grid.html", b"struct.html", b"</tbody></table>\n", BOX])


def outline_targets(body, main):
    """(path, fragment) of every entry link of an Outline page."""
    links = re.findall(rb'<li class="(h\d|table)"><a href="([^"]*)">', body)
    out = []
    for _cls, href in links:
        href = html.unescape(href.decode())
        path, _, frag = href.partition("#")
        assert path.startswith("/view=%s/" % main), href
        out.append((path, frag))
    return out


@pytest.mark.parametrize("main", ["Medium", "Betsie", "Full"])
def test_outline_entries_land_on_ids_of_the_main_view(srv, main):
    b = srv.get("/view=%s-Outline/d/struct.html?q=a&b=c" % main).body
    targets = outline_targets(b, main)
    # Three headings and the two tables with a title or summary; the bare
    # layout table has none but takes a number.
    assert [f for _p, f in targets] == ["eltId1", "intro", "t1", "eltId5", "eltId6"], b
    assert b'?q=a&amp;b=c#' in b
    assert b"Fish &lt;&amp;&gt; chips</a>" in b
    assert b"Table</a>: Rates (Late fees by week)</li>" in b
    paths = {p for p, _f in targets}
    assert paths == {"/view=%s/d/struct.html?q=a&b=c" % main}
    page = srv.get(paths.pop()).body
    for _p, frag in targets:
        assert page.count(('id="%s"' % frag).encode()) == 1, (frag, page)


def test_betsie_linearises_tables(srv):
    b = srv.get("/view=Betsie/d/grid.html").body
    in_order(b, [b'<div class="table" id="eltId2">\n'] +
             [b'<div class="tcell">%s</div>' % w for w in
              (b"alpha", b"beta", b"gamma", b"delta", b"epsilon", b"zeta")] + [b"</div>\n"])
    for tag in (b"<table", b"<tr", b"<td", b"</td>", b"</tr>"):
        assert tag not in b
    medium = srv.get("/view=Medium/d/grid.html").body
    assert b'<table summary="" id="eltId2">' in medium
    # A table's own id stays the target of its Outline entry (a data table,
    # by its summary and header cells, stays a table).
    assert b'<table summary="Late fees by week" id="t1">' in srv.get("/view=Betsie/d/struct.html").body


def test_full_view_titles_of_rooted_and_relative_links(srv):
    b = srv.get("/view=Full/d/links.html").body
    title = b'title="Target &lt;b&gt; &amp; &quot;Co&quot;"'
    assert b'<a href="/view=Full/d/target.html" ' + title + b">rooted</a>" in b
    assert b'<a href="target.html" ' + title + b">relative</a>" in b
    assert b'<a href="/view=Full/d/target.html" title="Own">own</a>' in b


# ---------------------------------------------------------------------------
# What a reader with a text browser gets

def text_browser():
    """The dump command of an installed text browser, reading the page from
    stdin so that the browser itself never goes to the network."""
    if shutil.which("lynx"):
        return page_checks.lynx_command(200)
    if shutil.which("w3m"):
        return page_checks.w3m_command(200)
    pytest.skip("no text browser (lynx or w3m) installed")


def dump(srv, path):
    body = srv.get(path).body
    p = page_checks.run_browser(text_browser(), body, srv.dir)
    assert p.returncode == 0, p.stderr
    return p.stdout.decode("utf-8", "replace")


def test_text_browser_reads_the_outline(srv):
    text = dump(srv, "/view=Betsie-Outline/d/struct.html")
    assert "Quendra Options" in text
    assert "Page Outline" in text
    lines = [l.strip() for l in text.splitlines()]
    entries = [l for l in lines if re.match(r"^\d+\. ", l)]
    wanted = ["Library hours", "Getting there", "Table: Rates (Late fees by week)",
              "Fish <&> chips", "Table (Branches)"]
    assert len(entries) >= len(wanted), text
    for want, line in zip(wanted, entries):
        assert want in line, (want, line, text)
    # The targets the reader follows exist in the Betsie page itself.
    page = srv.get("/view=Betsie/d/struct.html").body
    frags = re.findall(r"/view=Betsie/d/struct\.html#([\w-]+)", text)
    assert sorted(set(frags)) == sorted(["eltId1", "intro", "t1", "eltId5", "eltId6"]), text
    for f in frags:
        assert ('id="%s"' % f).encode() in page, f


def test_text_browser_reads_betsie_tables_in_order(srv):
    text = dump(srv, "/view=Betsie/d/grid.html")
    assert "Quendra Options" in text
    cells = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta"]
    lines = [l.strip() for l in text.splitlines()]
    where = []
    for c in cells:
        hits = [i for i, l in enumerate(lines) if l == c]
        assert hits, (c, text)
        where.append(hits[0])
    # Each cell on a line of its own, in reading order.
    assert where == sorted(where) and len(set(where)) == len(cells), text
    # The Medium view keeps the grid: a row's cells share one line.
    grid = dump(srv, "/view=Medium/d/grid.html")
    assert any("alpha" in l and "gamma" in l for l in grid.splitlines()), grid


# ---------------------------------------------------------------------------
# The stylesheets the views link

@pytest.mark.parametrize("name", ["outline.css", "betsie.css", "links.css"])
def test_stylesheets_hide_nothing_and_show_focus(name):
    css = (harness.SOURCE_DIR / "css" / name).read_text()
    flat = re.sub(r"/\*.*?\*/", "", css, flags=re.S)
    assert not re.search(r"display\s*:\s*none|visibility\s*:\s*hidden", flat), name
    for size in re.findall(r"font-size\s*:\s*([^;}]+)", flat):
        m = re.match(r"\s*([\d.]+)\s*(em|%|pt)", size)
        assert m, (name, size)
        value, unit = float(m.group(1)), m.group(2)
        floor = {"em": 1.0, "%": 100.0, "pt": 12.0}[unit]
        assert value >= floor, (name, size)
    assert re.search(r"a:focus[^{]*\{[^}]*outline\s*:", flat), name
    assert "#quendra" in flat and "@media print" in flat, name

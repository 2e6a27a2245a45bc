"""What readers set for themselves wins, through a real httpd: no view keeps a
viewport that forbids zooming, frames that no one sees stay unseen, the
toolbar says which view is in force in its own language and colours, Betsie
keeps data tables as tables, and an image's text alternative stays a word of
its own."""

import re
import shutil

import pytest

import harness
import page_checks
from harness import Httpd

CONF = r"""
<Directory "{root}">
    SetOutputFilter quendra
    QuendraHTTPTimeout 3000
</Directory>
<Directory "{root}/x">
    QuendraDocType XHTML
</Directory>
<Directory "{root}/h5">
    QuendraDocType HTML5
</Directory>
"""

ALL_VIEWS = ["/view=Asis", "/view=Noframes", "/view=Medium", "/view=Full", "/view=Betsie",
             "/view=Medium-Outline", "/view=Medium-Links"]
STYLED = ["/view=Asis", "/view=Noframes", "/view=Medium", "/view=Full"]

PLAIN = b"<html><head><title>Plain</title></head><body><p>plain body</p></body></html>"

# content of the page's viewport -> content the views write (None: no viewport at all)
VIEWPORTS = [
    ("width=device-width, initial-scale=1, maximum-scale=1, user-scalable=no",
     "width=device-width, initial-scale=1"),
    ("width=device-width,initial-scale=1.0,maximum-scale=1.0", "width=device-width, initial-scale=1.0"),
    ("width=device-width; initial-scale=1; maximum-scale=4.9", "width=device-width, initial-scale=1"),
    ("width=device-width, USER-SCALABLE=0", "width=device-width"),
    ("user-scalable=no", None),
    ("maximum-scale=1, user-scalable=no", None),
    ("width=device-width, initial-scale=1, maximum-scale=5", "width=device-width, initial-scale=1, maximum-scale=5"),
    ("width=device-width, initial-scale=1", "width=device-width, initial-scale=1"),
    ("width=device-width, maximum-scale=10, user-scalable=yes", "width=device-width, maximum-scale=10, user-scalable=yes"),
]

# Frames that no one sees: each gets a src of its own, so that the access
# log shows whether it was fetched.
UNSEEN = [
    '<iframe src="u1.html" hidden title="UNSEEN-1"></iframe>',
    '<iframe src="u2.html" hidden="hidden" title="UNSEEN-2"></iframe>',
    '<iframe src="u3.html" style="display:none" title="UNSEEN-3"></iframe>',
    '<iframe src="u4.html" style="border: 0; DISPLAY : None !important" title="UNSEEN-4"></iframe>',
    '<iframe src="u5.html" style="visibility: hidden" title="UNSEEN-5"></iframe>',
    '<iframe src="u6.html" width="1" height="1" title="UNSEEN-6"></iframe>',
    '<iframe src="u7.html" width="0" height="0" frameborder="0" title="UNSEEN-7"></iframe>',
    '<iframe src="u8.html" height="0" title="UNSEEN-8"></iframe>',
    '<iframe src="u9.html" width="1px" title="UNSEEN-9"></iframe>',
    '<iframe src="u10.html" style="width:0;height:0;border:0;border:none" title="UNSEEN-10"></iframe>',
    '<iframe src="u11.html" style="width: 1px; height: 1px; position: absolute" title="UNSEEN-11"></iframe>',
    '<iframe name="oauth2relay637146154" src="javascript:false" style="width: 1px; height: 1px"></iframe>',
]
SEEN = [
    '<iframe src="s1.html" title="SEEN-1"></iframe>',
    '<iframe src="s2.html" width="10" height="100" title="SEEN-2"></iframe>',
    '<iframe src="s3.html" width="1%" height="10" title="SEEN-3"></iframe>',
    '<iframe src="s4.html" style="display: block; width: 100px" title="SEEN-4"></iframe>',
    '<iframe src="s5.html" style="width: 10px; height: 11px" title="SEEN-5"></iframe>',
]

TABLES = b"""<html><head><title>Tables</title></head><body>
<h1>Tables</h1>
<table border="1" style="color: red"><caption>Timetable</caption>
<tr><th scope="col" bgcolor="#eee">Stop</th><th scope="col">Time</th></tr>
<tr><td>North</td><td></td></tr></table>
<table id="own"><tr><th>Name</th><th abbr="Yrs">Age</th></tr><tr><td>Ann</td><td colspan="1">9</td></tr></table>
<table summary="Fees by week"><tr><td>one</td><td>0.50</td></tr></table>
<table><tr><td>&nbsp;</td><th scope="col">Mon</th></tr><tr><th scope="row">9:00</th><td>Yoga</td></tr></table>
<table summary="Grid"><thead><tr><th id="h1" scope="col">Head</th></tr></thead>
<tbody><tr><td headers="h1" rowspan="1">Body</td></tr></tbody></table>
<table summary=""><tr><td>layout one</td><td>layout two</td></tr></table>
<table role="presentation"><tr><th>presentation head</th><td>presentation cell</td></tr></table>
<table width="100%"><tr><td>outer cell<table><tr><th>Inner head</th></tr><tr><td>Inner cell</td></tr></table></td>
<td>outer second</td></tr></table>
</body></html>
"""

ALTS = """<html><head><title>Alts</title></head><body>
<h2><img src="logo.png" alt="Logo">Title of the page</h2>
<p><a href="plain.html"><img src="t.png" alt="Thumbnail">Heisei monster</a></p>
<p>word<img src="x.png" alt="X">word <img src="y.png" alt="Y"> spaced</p>
<p>\u6771\u4eac<img src="m.png" alt="\u5730\u56f3">\u99c5</p>
<p>deco<img src="d.png" alt="">rative and <img src="e.png" alt="  ">blank</p>
</body></html>
""".encode()


@pytest.fixture(scope="module")
def srv(server_dir, module_so):
    root = server_dir / "settings-docs"
    for sub in ("", "x", "h5"):
        d = root / sub
        d.mkdir(parents=True, exist_ok=True)
        for i, (content, _out) in enumerate(VIEWPORTS):
            (d / ("vp%d.html" % i)).write_text(
                '<html><head><title>Zoom</title><meta name="viewport" content="%s">'
                '<meta name="description" content="kept"></head><body><h1>Zoom</h1>'
                '<p><a href="plain.html">a link</a></p></body></html>' % content)
        (d / "vp-name.html").write_text(
            '<html><head><title>Zoom</title><meta NAME="Viewport" content="user-scalable=no">'
            '</head><body><p>x</p></body></html>')
        (d / "frames.html").write_text(
            "<html><head><title>Frames</title></head><body><h1>Frames</h1>\n%s\n<p>after</p></body></html>"
            % "\n".join(UNSEEN + SEEN))
        for name in ["u%d.html" % i for i in range(1, 12)] + ["s%d.html" % i for i in range(1, 6)]:
            (d / name).write_bytes(PLAIN.replace(b"plain body", b"body of " + name.encode()))
        (d / "plain.html").write_bytes(PLAIN)
        (d / "tables.html").write_bytes(TABLES)
        (d / "alts.html").write_bytes(ALTS)
        (d / "ja.html").write_text('<html lang="ja" dir="rtl"><head><title>ja</title></head>'
                                   '<body><p>\u65e5\u672c\u8a9e</p></body></html>')
        (d / "hostile.html").write_text(
            "<html><head><title>Hostile</title><style>* { color: #fff !important; background: #fff "
            "!important }</style></head><body><p>text</p></body></html>")
    harness.make_world_readable(root)
    yield from harness.serving(Httpd(
        server_dir / "settings", CONF.format(root=root), docroot=root, modules=("log_debug",),
        extra_global=harness.LOG_SUBREQUESTS))


# ---------------------------------------------------------------------------
# Viewport

def viewports(text):
    return [html_unescape(c) for c in
            re.findall(r'<meta name="[Vv]iewport" content="([^"]*)"', text, flags=re.I)]


def html_unescape(s):
    import html
    return html.unescape(s)


@pytest.mark.parametrize("view", ALL_VIEWS)
def test_no_view_keeps_a_viewport_that_forbids_zooming(srv, view):
    for where in ("", "/x"):
        for i, (_content, want) in enumerate(VIEWPORTS):
            text = srv.get("%s%s/vp%d.html" % (view, where, i)).text
            assert viewports(text) == ([want] if want else []), (view, where, i)
            assert '<meta name="description" content="kept"' in text
            assert "user-scalable=no" not in text.lower()
            if where == "/x" and want:
                assert re.search(r'<meta name="viewport" content="[^"]*" />', text), text
        text = srv.get("%s%s/vp-name.html" % (view, where)).text
        assert "viewport" not in text.lower(), text


# ---------------------------------------------------------------------------
# Frames that no one sees

@pytest.mark.parametrize("view", ["/view=Noframes", "/view=Medium", "/view=Full", "/view=Betsie",
                                  "/view=Medium-Links", "/view=Betsie-Links"])
def test_unseen_frames_get_no_link_no_row_and_no_fetch(srv, view):
    before = len(srv.access_log_lines())
    log_before = len(srv.error_log_text())
    text = srv.get("%s/frames.html" % view).text
    assert "UNSEEN" not in text and "oauth2relay" not in text and "javascript:" not in text, text
    for i in range(1, 12):
        assert "u%d.html" % i not in text, (i, text)
    for i in range(1, 6):
        assert "SEEN-%d" % i in text, (i, text)
    if "Links" in view:
        assert text.count("<tr><td><a") == 5
    else:
        assert text.count('<p class="frame"%s>' % harness.own_style(view)) == 5
    if view in ("/view=Medium", "/view=Full", "/view=Betsie"):
        for i in range(1, 6):
            assert "body of s%d.html" % i in text
    # The module's own fetches are logged before the page's request ends;
    # a marker request after it closes the window.
    srv.get("/plain.html?marker")
    deadline_lines = srv.wait_access_lines(before + 2)
    for _ in range(100):
        if any("marker" in l for l in deadline_lines[before:]):
            break
        deadline_lines = srv.wait_access_lines(len(deadline_lines) + 1, timeout=0.05)
    # Documents of this server are read through subrequests.
    fetched = " ".join(deadline_lines[before:] + srv.subrequests(log_before))
    if view in ("/view=Medium", "/view=Full", "/view=Betsie"):
        assert "/s1.html" in fetched, fetched
    for i in range(1, 12):
        assert "/u%d.html" % i not in fetched, (i, fetched)


# ---------------------------------------------------------------------------
# Toolbar

def toolbar(text):
    m = re.search(r'<(div|nav) id="quendra"[^>]*>.*?</\1>\n', text, re.S)
    assert m, text
    return m.group(0)


TOOLBAR_NAMES = ["Asis", "Noframes", "Medium", "Full", "Betsie", "Outline", "Links", "Article"]
TOOLBAR_WORDS = ["the page as it is", "frames as links", "frames inlined", "with link titles",
                 "text only", "headings", "list of links", "the main text"]


# The entry of the view in force says so in words and in bold in every
# output; aria-current, which the +ARIA document types predate, is HTML5's.
@pytest.mark.parametrize("view,current", list(zip(ALL_VIEWS, TOOLBAR_NAMES)) +
                         [("/view=Betsie-Outline", "Outline"), ("/view=Asis-Links", "Links"),
                          ("/view=Medium-Article", "Article")])
def test_toolbar_marks_the_view_in_force(srv, view, current):
    for where in ("", "/x", "/h5"):
        box = toolbar(srv.get("%s%s/ja.html" % (view, where)).text)
        opening = box[:box.index(">") + 1]
        assert ' lang="en"' in opening, opening
        assert (' xml:lang="en"' in opening) == (where == "/x"), opening
        assert box.count("aria-current") == (where == "/h5"), box
        links = re.findall(r'\[<a href="([^"]*)"([^>]*)>(.*?)</a>\]', box)
        assert [re.sub(r"<[^>]+>", "", t) for _h, _a, t in links] == [
            n + ": " + w + (" (current view)" if n == current else "")
            for n, w in zip(TOOLBAR_NAMES, TOOLBAR_WORDS)], box
        marked = [(h, a, t) for h, a, t in links if "<strong" in t]
        assert len(marked) == 1, box
        href, attrs, label = marked[0]
        assert re.fullmatch(r"<strong[^>]*>%s</strong>: [a-z ]+ \(current view\)" % current, label), box
        assert ('aria-current="page"' in attrs) == (where == "/h5"), box
        # The marked entry leads to the page the reader is on.
        assert href == "%s%s/ja.html" % (view, where), box


def relative_luminance(hex_colour):
    h = hex_colour.lstrip("#")
    if len(h) == 3:
        h = "".join(c * 2 for c in h)
    chans = [int(h[i:i + 2], 16) / 255 for i in (0, 2, 4)]
    lin = [c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4 for c in chans]
    return 0.2126 * lin[0] + 0.7152 * lin[1] + 0.0722 * lin[2]


def contrast(a, b):
    la, lb = sorted((relative_luminance(a), relative_luminance(b)), reverse=True)
    return (la + 0.05) / (lb + 0.05)


def colours(style):
    fg = re.search(r"(?:^|;)\s*color:\s*(#[0-9a-fA-F]{3,6})\s*!important", style)
    bg = re.search(r"(?:^|;)\s*background(?:-color)?:\s*(#[0-9a-fA-F]{3,6})\s*!important", style)
    return (fg.group(1) if fg else None), (bg.group(1) if bg else None)


@pytest.mark.parametrize("view", ALL_VIEWS)
def test_toolbar_has_colours_of_its_own_where_the_page_keeps_styles(srv, view):
    box = toolbar(srv.get("%s/hostile.html" % view).text)
    # Every element of the box that shows text: the box, its heading, its links.
    tags = re.findall(r"<(div|h2|a)\b([^>]*)>", box)
    assert [t for t, _ in tags] == ["div", "h2"] + ["a"] * 8
    for tag, attrs in tags:
        style = re.search(r' style="([^"]*)"', attrs)
        if view in STYLED:
            assert style, (tag, box)
            fg, bg = colours(style.group(1))
            assert fg and bg, (tag, style.group(1))
            assert contrast(fg, bg) >= 4.5, (tag, fg, bg)
        else:
            # Views without the page's styles leave colours to the reader.
            assert not style or "color" not in style.group(1), (tag, box)


# ---------------------------------------------------------------------------
# Betsie tables

def betsie(srv, where=""):
    text = srv.get("/view=Betsie%s/tables.html" % where).text
    return text[text.index("<body"):text.index('<div id="quendra"')]


def test_betsie_keeps_data_tables_and_linearises_layout_tables(srv):
    b = betsie(srv)
    tables = re.findall(r"<table[^>]*>.*?</table>", b, re.S)
    # The caption, th, summary, corner-cell, thead and nested data tables.
    assert len(tables) == 6, b
    caption, own, summary, corner, grid, inner = tables
    assert re.match(r'<table id="eltId2">\s*<caption>Timetable</caption>', caption), caption
    assert '<th scope="col">Stop</th><th scope="col">Time</th>' in caption
    assert "<tr><td>North</td><td></td></tr>" in caption
    assert "bgcolor" not in b and "border" not in b and "color: red" not in b
    assert own.startswith('<table id="own">') and '<th abbr="Yrs">Age</th>' in own
    assert '<td colspan="1">9</td>' in own
    assert re.match(r'<table summary="Fees by week" id="eltId4">', summary), summary
    assert "<tr><td>one</td><td>0.50</td></tr>" in summary
    assert re.search(r"<tr><td></td><th scope=\"col\">Mon</th></tr>\s*<tr><th scope=\"row\">9:00</th>"
                     r"<td>Yoga</td></tr>", corner), corner
    assert "<thead><tr><th id=\"h1\" scope=\"col\">Head</th></tr></thead>" in grid
    assert '<tbody><tr><td headers="h1" rowspan="1">Body</td></tr></tbody>' in grid
    assert "<th>Inner head</th>" in inner and "<td>Inner cell</td>" in inner
    # Layout tables: a division per table, one per cell, in reading order.
    for words in (("layout one", "layout two"), ("presentation head", "presentation cell"),
                  ("outer cell", "outer second")):
        for w in words:
            assert '<div class="tcell">%s' % w in b, (w, b)
    assert b.index("outer cell") < b.index("Inner head") < b.index("outer second")
    for t in tables:
        for w in ("layout one", "presentation", "outer"):
            assert w not in t, (w, t)


def test_betsie_tables_valid_and_read_as_tables(srv, tmp_path):
    if not shutil.which("onsgmls"):
        pytest.skip("onsgmls (opensp) not installed")
    page = srv.get("/view=Betsie/tables.html").text
    errors = [l for l in page_checks.onsgmls_errors(page, tmp_path)
              if "ARIA-CURRENT" not in l.upper()]
    assert errors == []
    if shutil.which("xmllint"):
        p = page_checks.xmllint(srv.get("/view=Betsie/x/tables.html").text, tmp_path)
        assert p.returncode == 0, p.stderr
    if not shutil.which("lynx"):
        pytest.skip("lynx not installed")
    out = page_checks.run_browser(page_checks.lynx_command(200), page.encode(),
                                  srv.dir).stdout.decode()
    lines = [l.strip() for l in out.splitlines()]
    # A data table's row stays one line; a layout table's cells do not.
    assert any(re.search(r"Stop\s+Time", l) for l in lines), out
    assert any(re.search(r"9:00\s+Yoga", l) for l in lines), out
    assert "layout one" in lines and "layout two" in lines, out


# ---------------------------------------------------------------------------
# Text alternatives

def words(fragment):
    return " ".join(re.sub(r"<[^>]+>", " ", fragment).split())


def test_alt_text_is_a_word_of_its_own(srv):
    b = srv.get("/view=Betsie/alts.html").text
    body = b[b.index("<body"):b.index('<div id="quendra"')]
    assert words(body) == ("Logo Title of the page Thumbnail Heisei monster word X word Y spaced "
                           "\u6771\u4eac \u5730\u56f3 \u99c5 decorative and blank")
    # No markup between the words that was not there: the link keeps its text.
    assert re.search(r'<a href="[^"]*plain.html">\s?Thumbnail Heisei monster</a>', body), body
    links = srv.get("/view=Betsie-Links/alts.html").text
    assert re.search(r">\s?Thumbnail Heisei monster</a></td>", links), links
    outline = srv.get("/view=Betsie-Outline/alts.html").text
    assert re.search(r'<li class="h2"><a href="[^"]*">\s?Logo Title of the page</a></li>', outline), outline

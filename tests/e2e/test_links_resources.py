"""Links and resources end to end, through a real httpd and through its forward
proxy: what each view does with a, area, input, form, object, style, applet,
script, img and link (one table of cases); links inside inlined frame
documents; value-less attributes; and page text that must never become markup."""

import re
from html.parser import HTMLParser
from urllib.parse import urljoin

import pytest

import harness
from harness import Httpd, Origin

CONF = r"""
<Directory "{root}/r">
    SetOutputFilter quendra
    QuendraHTTPTimeout 3000
</Directory>
<Directory "{root}/x">
    SetOutputFilter quendra
    QuendraDocType XHTML
</Directory>
"""


# {self} is the absolute URL of the server that serves the page.
RESOURCES = """<html><head><title>Resources</title>
<link rel="stylesheet" type="text/css" href="sheet.css">
<link rel="alternate stylesheet" type="text/css" href="alt.css" title="Large print">
<style type="text/css">p.styled { color: red }</style>
<script type="text/javascript" src="lib.js"></script>
</head><body>
<h1>Heading <img src="h.png" alt="Heading image"></h1>
<p><a title="Own title" class="k" href="/r/own.html">own link</a>
<a href="target.html">untitled link</a>
<a href="{self}/r/abs.html">absolute link</a>
<a href="target.html"><img src="li.png" alt="Linked image"></a>
<img src="pic.png" alt="Picture alt" width="3"></p>
<p><img src="map.png" usemap="#m" alt="Map alt"><map name="m"><area href="area.html" alt="Area alt" shape="rect" coords="0,0,1,1"></map></p>
<form action="go.cgi" method="get"><p><input type="image" src="btn.png" alt="Go"></p></form>
<object data="movie.swf" type="application/x-shockwave-flash"><param name="q" value="object-param">object fallback</object>
<applet code="A.class" width="1" height="1"><param name="p" value="applet-param">applet text</applet>
<script type="text/javascript">var inBody = 1;</script>
</body></html>
"""

VALUELESS = """<html><head><title>Value-less</title>
<link disabled rel="stylesheet" href="sheet.css">
<script src="s.js" defer type="text/javascript"></script>
</head><body>
<p><a href="target.html" download title="t" class="c">dl</a>
<a name="n" download href="/r/own.html">dl2</a>
<img src="i.png" ismap alt="an image" width="3">
<map name="m"><area nohref alt="nothing here" shape="rect"></map></p>
<form action="f.cgi"><p><input type="checkbox" checked name="a" value="1">
<select name="s" multiple><option selected value="v">V</option></select></p></form>
</body></html>
"""

FRAMER = "<html><head><title>Framer</title></head><body><iframe src=\"framed.html\"></iframe></body></html>"
FRAMED = ("<html><head><title>Framed</title></head><body><p><a href=\"#sec\">to the section</a> "
          "<a href=\"target.html\">onwards</a></p><h2><a name=\"sec\">Section</a></h2></body></html>")

# Resources without content: their start tags must still be closed by end
# tags, or a browser reads the rest of the page as style sheet or fallback.
EMPTY = ("<html><head><title>Empty</title><style type=\"text/css\"></style></head><body>"
         "<form action=\"a.cgi\"></form><object data=\"o.png\" type=\"image/png\"></object>"
         "<p>rest of page</p></body></html>")

TITLES = {"target.html": "Target page", "own.html": "Own page", "abs.html": "Absolute page",
          "area.html": "Area page"}

# Quotes, angle brackets and ampersands in an href, a title, a link text, an
# alt text and a value, and a linked page whose title is markup-like text.
ESCAPES = """<html><head><title>Escapes</title></head><body>
<p><a href="q.html?a=1&amp;b=&quot;2&quot;&lt;x&gt;" title="say &quot;hi&quot; &amp; &lt;b&gt;bold&lt;/b&gt;">link &lt;i&gt;text&lt;/i&gt; &amp; more</a>
<a href="marked.html">untitled</a>
<img src="e.png" alt="&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;">
<input type="text" name="n" value="&quot; autofocus onfocus=&quot;evil()"></p>
</body></html>
"""
MARKED = ("<html><head><title>&lt;b&gt;Bold&lt;/b&gt; &quot;quoted&quot; &amp;amp; 1 &lt; 2 "
          "it's</title></head><body>x</body></html>")
MARKED_TITLE = '<b>Bold</b> "quoted" &amp; 1 < 2 it\'s'


def write_site(root, self_url):
    r = root / "r"
    r.mkdir(parents=True)
    (r / "res.html").write_text(RESOURCES.replace("{self}", self_url))
    (r / "valueless.html").write_text(VALUELESS)
    (r / "framer.html").write_text(FRAMER)
    (r / "framed.html").write_text(FRAMED)
    (r / "esc.html").write_text(ESCAPES)
    (r / "marked.html").write_text(MARKED)
    (r / "empty.html").write_text(EMPTY)
    for name, title in TITLES.items():
        (r / name).write_text("<html><head><title>%s</title></head><body>x</body></html>" % title)
    (root / "x").mkdir()
    (root / "x" / "valueless.html").write_text(VALUELESS)
    harness.make_world_readable(root)


@pytest.fixture(scope="module")
def srv(server_dir, module_so):
    root = server_dir / "docs"
    s = Httpd(server_dir / "quendra", harness.ALLOW_LOOPBACK_FETCHES + CONF.format(root=root), docroot=root)
    write_site(root, s.url(""))
    yield from harness.serving(s)


@pytest.fixture(scope="module")
def origin(server_dir, module_so):
    root = server_dir / "origin-docs"
    o = Origin(server_dir / "origin", root)
    write_site(root, o.url(""))
    yield from harness.serving(o)


@pytest.fixture(scope="module")
def proxy(server_dir, origin):
    yield from harness.serving(harness.forward_proxy(
        server_dir / "proxy", timeout_ms=3000, conf=harness.ALLOW_LOOPBACK_FETCHES))


# Column name -> (view segment, through the proxy).
VIEWS = {
    "Noframes": ("Noframes", False),
    "Medium": ("Medium", False),
    "Full": ("Full", False),
    "Betsie": ("Betsie", False),
    "Outline": ("Medium-Outline", False),
    "Links": ("Medium-Links", False),
    "Asis": ("Asis", False),
    "Asis/proxy": ("Asis", True),
}
ALL = " ".join(VIEWS)


@pytest.fixture(scope="module")
def fetched(srv, origin, proxy):
    """Each page in each view column, fetched once: (body, {P}, {V})."""
    cache = {}

    def get(page, column):
        if (page, column) not in cache:
            seg, via_proxy = VIEWS[column]
            path = "/view=%s/r/%s" % (seg, page)
            if via_proxy:
                r, base = proxy.get(path, proxy=origin), origin.url("")
            else:
                r, base = srv.get(path), srv.url("")
            assert r.status == 200, (page, column, r.status)
            assert r.text.rstrip().endswith("</html>"), (page, column, r.text[-200:])
            cache[page, column] = (r.text, base, seg)
        return cache[page, column]
    return get


def expand(table):
    """(element, fragment, present-in, absent-in) rows -> one case per cell."""
    cases = []
    for element, fragment, present, absent in table:
        absent = ALL if absent == "rest" else absent
        for col in present.split():
            cases.append(pytest.param(element, col, fragment, True,
                                      id="%s-%s-present-%d" % (element, col, len(cases))))
        for col in absent.split():
            if col in present.split():
                continue
            cases.append(pytest.param(element, col, fragment, False,
                                      id="%s-%s-absent-%d" % (element, col, len(cases))))
    return cases


# What each view does with each element.  {P} is the origin of the server that
# served the page, {V} the view segment of the request.  Rewritten anchors
# carry the other allowed attributes in source order, then href, then title;
# Asis writes them as the page did, but through the proxy rewrites them too.
TABLE = [
    ("a", '<a class="k" href="/view={V}/r/own.html" title="Own title">own link</a>',
     "Noframes Medium Full Betsie Asis/proxy", "rest"),
    ("a", '<a title="Own title" class="k" href="/r/own.html">own link</a>', "Asis", "rest"),
    ("a", '<a href="target.html">untitled link</a>',
     "Noframes Medium Betsie Asis Asis/proxy", "rest"),
    ("a", '<a href="target.html" title="Target page">untitled link</a>', "Full", "rest"),
    ("a", '<a href="{P}/view={V}/r/abs.html">absolute link</a>',
     "Noframes Medium Betsie Asis/proxy", "rest"),
    ("a", '<a href="{P}/view=Full/r/abs.html" title="Absolute page">absolute link</a>',
     "Full", "rest"),
    ("a", '<a href="{P}/r/abs.html">absolute link</a>', "Asis", "rest"),
    ("a", '<tr><td><a href="{P}/view=Medium/r/target.html">untitled link</a></td>'
          '<td>{P}/r/target.html</td><td>Target page</td></tr>', "Links", "rest"),
    ("a", '<tr><td><a href="{P}/view=Medium/r/own.html">own link</a></td>'
          '<td>{P}/r/own.html</td><td>Own title</td></tr>', "Links", "rest"),
    ("a", "own link", ALL.replace("Outline", ""), "Outline"),
    ("area", '<area alt="Area alt" shape="rect" coords="0,0,1,1" href="area.html">',
     "Noframes Medium Betsie Asis/proxy", "rest"),
    ("area", '<area alt="Area alt" shape="rect" coords="0,0,1,1" href="area.html" '
             'title="Area page">', "Full", "rest"),
    ("area", '<area href="area.html" alt="Area alt" shape="rect" coords="0,0,1,1">', "Asis", "rest"),
    ("area", '<tr><td><a href="{P}/view=Medium/r/area.html">Area alt</a></td>'
             '<td>{P}/r/area.html</td><td>Area page</td></tr>', "Links", "rest"),
    ("area", "<area", "", "Outline Links"),
    ("input", '<input type="image" src="{P}/view={V}/r/btn.png" alt="Go">',
     "Noframes Medium Full Betsie Asis Asis/proxy", "rest"),
    ("input", "btn.png", "", "Outline Links"),
    ("form", '<form action="{P}/view={V}/r/go.cgi" method="get">',
     "Noframes Medium Full Betsie Asis Asis/proxy", "rest"),
    ("form", "go.cgi", "", "Outline Links"),
    ("object", '<object data="{P}/view={V}/r/movie.swf" type="application/x-shockwave-flash">'
               '<param name="q" value="object-param">object fallback</object>',
     "Noframes Medium Full Betsie Asis Asis/proxy", "rest"),
    ("object", "movie.swf", "", "Outline Links"),
    ("style", '<style type="text/css">p.styled { color: red }</style>',
     "Noframes Medium Full Asis Asis/proxy", "rest"),
    ("style", "p.styled", "", "Betsie Outline Links"),
    ("applet", '<param name="p" value="applet-param">applet text',
     "Noframes Medium Full Asis Asis/proxy", "rest"),
    ("applet", "applet", "", "Betsie Outline Links"),
    ("applet", "<applet", "", ALL),
    # Betsie, Outline and Links run none of the page's scripts.
    ("script", '<script type="text/javascript" src="{P}/view={V}/r/lib.js"></script>',
     "Noframes Medium Full Asis Asis/proxy", "rest"),
    ("script", '<script type="text/javascript">var inBody = 1;</script>',
     "Noframes Medium Full Asis Asis/proxy", "rest"),
    ("script", "<script", "", "Betsie Outline Links"),
    ("img", '<img src="{P}/view={V}/r/pic.png" alt="Picture alt" width="3">',
     "Noframes Medium Full Asis Asis/proxy", "rest"),
    ("img", '<img src="{P}/view={V}/r/map.png" usemap="{P}/r/res.html#m" alt="Map alt">',
     "Noframes Medium Full Asis Asis/proxy", "rest"),
    ("img", "<img", "", "Betsie Outline Links"),
    ("img", "<h1 id=\"eltId1\">Heading Heading image</h1>", "Betsie", ""),
    ("img", "Picture alt</p>", "Betsie", "Outline Links"),
    ("img", "<p>Map alt<map", "Betsie", ""),
    ("img", 'Heading Heading image</a></li>', "Outline", "rest"),
    ("img", ">Linked image</a></td>", "Links", "rest"),
    ("link", '<link rel="stylesheet" type="text/css" href="{P}/view={V}/r/sheet.css">',
     "Noframes Medium Full Asis Asis/proxy", "rest"),
    ("link", '<link rel="alternate stylesheet" type="text/css" href="{P}/view={V}/r/alt.css" '
             'title="Large print">', "Noframes Medium Full Betsie Asis Asis/proxy", "rest"),
    ("link", "sheet.css", "", "Betsie Outline Links"),
]


@pytest.mark.parametrize("element,column,fragment,present", expand(TABLE))
def test_element_by_view(fetched, element, column, fragment, present):
    body, base, seg = fetched("res.html", column)
    text = fragment.replace("{P}", base).replace("{V}", seg)
    assert (text in body) == present, "%s in %s: %r %s expected\n%s" % (
        element, column, text, "present" if present else "absent", body)


EMPTY_TABLE = [
    ("style", '<style type="text/css"></style><meta',
     "Noframes Medium Full Asis Asis/proxy", "Betsie"),
    ("form", '<form action="{P}/view={V}/r/a.cgi"></form>',
     "Noframes Medium Full Betsie Asis Asis/proxy", ""),
    ("object", '<object data="{P}/view={V}/r/o.png" type="image/png"></object><p>rest of page</p>',
     "Noframes Medium Full Betsie Asis Asis/proxy", ""),
]


@pytest.mark.parametrize("element,column,fragment,present", expand(EMPTY_TABLE))
def test_empty_resources_keep_their_end_tags(fetched, element, column, fragment, present):
    body, base, seg = fetched("empty.html", column)
    text = fragment.replace("{P}", base).replace("{V}", seg)
    assert (text in body) == present, (element, column, text, body)


def test_base_element_is_never_written_and_moves_the_base(srv, server_dir):
    root = srv.docroot / "r"
    (root / "based.html").write_text(
        '<html><head><base href="http://127.0.0.1:%d/elsewhere/"><title>b</title></head>'
        '<body><p><img src="i.png" alt="x"> <a href="t.html">t</a></p></body></html>' % srv.port)
    harness.make_world_readable(root)
    for view in ("Medium", "Asis", "Betsie", "Medium-Links"):
        body = srv.get("/view=%s/r/based.html" % view).text
        assert "<base" not in body, view
    body = srv.get("/view=Medium/r/based.html").text
    assert '<img src="http://127.0.0.1:%d/view=Medium/elsewhere/i.png" alt="x">' % srv.port in body
    links = srv.get("/view=Medium-Links/r/based.html").text
    assert '<a href="http://127.0.0.1:%d/view=Medium/elsewhere/t.html">' % srv.port in links


@pytest.mark.parametrize("via_proxy", [False, True], ids=["local", "proxy"])
@pytest.mark.parametrize("view", ["Medium", "Full"])
def test_links_inside_an_inlined_frame_stay_in_the_view(srv, origin, proxy, via_proxy, view):
    """A fragment link of a frame document leads to that document in the view,
    like its other links; the frame's own stylesheet links are dropped."""
    if via_proxy:
        r, base = proxy.get("/view=%s/r/framer.html" % view, proxy=origin), origin.url("")
    else:
        r, base = srv.get("/view=%s/r/framer.html" % view), srv.url("")
    assert r.status == 200
    assert 'href="%s/view=%s/r/framed.html#sec"' % (base, view) in r.text, r.text
    assert 'href="%s/view=%s/r/target.html"' % (base, view) in r.text, r.text
    page = base + "/view=%s/r/framer.html" % view
    targets = [urljoin(page, h) for h in re.findall(r'<a [^>]*href="([^"]*)"', r.text)]
    assert targets and not [t for t in targets if "/view=" not in t], targets


# Value-less attributes come out in full form and what follows them is still
# written; the scans for href, title, alt and rel look past them.
VALUELESS_TABLE = [
    ("a download", '<a class="c" href="target.html" title="t">dl</a>',
     "Noframes Medium Full Betsie Asis/proxy", "Outline"),
    ("a download", '<a href="target.html" title="t" class="c">dl</a>', "Asis", ""),
    ("a download", '<a name="n" href="/view={V}/r/own.html">dl2</a>',
     "Noframes Medium Betsie Asis/proxy", "Outline"),
    ("a download", '<a name="n" href="/view=Full/r/own.html" title="Own page">dl2</a>', "Full", ""),
    ("a download", '<a name="n" href="/r/own.html">dl2</a>', "Asis", ""),
    ("a download", '>dl</a></td><td>{P}/r/target.html</td><td>t</td></tr>', "Links", ""),
    ("a download", '<a href="{P}/view=Medium/r/own.html">dl2</a></td>'
                   '<td>{P}/r/own.html</td><td>Own page</td></tr>', "Links", ""),
    ("img ismap", '<img src="{P}/view={V}/r/i.png" ismap="ismap" alt="an image" width="3">',
     "Noframes Medium Full Asis Asis/proxy", "Betsie Outline Links"),
    ("img ismap", "\nan image\n", "Betsie", ""),
    ("area nohref", '<area nohref="nohref" alt="nothing here" shape="rect">',
     "Noframes Medium Full Betsie Asis Asis/proxy", "Outline Links"),
    ("input checked", '<input type="checkbox" checked="checked" name="a" value="1">',
     "Noframes Medium Full Betsie Asis Asis/proxy", "Outline Links"),
    ("select multiple", '<select name="s" multiple="multiple">',
     "Noframes Medium Full Betsie Asis Asis/proxy", "Outline Links"),
    ("option selected", '<option selected="selected" value="v">V</option>',
     "Noframes Medium Full Betsie Asis Asis/proxy", "Outline Links"),
    ("script defer", '<script src="{P}/view={V}/r/s.js" defer="defer" type="text/javascript">'
                     '</script>', "Noframes Medium Full Asis Asis/proxy", "Betsie Outline Links"),
    ("link disabled", '<link rel="stylesheet" href="{P}/view={V}/r/sheet.css">',
     "Noframes Medium Full Asis Asis/proxy", "Betsie Outline Links"),
]


@pytest.mark.parametrize("element,column,fragment,present", expand(VALUELESS_TABLE))
def test_valueless_attributes(fetched, element, column, fragment, present):
    body, base, seg = fetched("valueless.html", column)
    text = fragment.replace("{P}", base).replace("{V}", seg)
    assert (text in body) == present, "%s in %s: %r %s expected\n%s" % (
        element, column, text, "present" if present else "absent", body)


def test_valueless_attributes_in_xhtml(srv):
    body = srv.get("/view=Medium/x/valueless.html").text
    for fragment in ('<input type="checkbox" checked="checked" name="a" value="1" />',
                     '<area nohref="nohref" alt="nothing here" shape="rect" />',
                     '<img src="%s/view=Medium/x/i.png" ismap="ismap" alt="an image" width="3" />'
                     % srv.url(""),
                     '<option selected="selected" value="v">V</option>'):
        assert fragment in body, (fragment, body)


class Markup(HTMLParser):
    """Every element and attribute of a document, and the text of a elements
    and table cells."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.tags, self.attrs, self.anchors, self.cells = [], [], [], []
        self.inputs, self._a, self._td = [], None, None

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        self.attrs.extend((tag, k) for k, _ in attrs)
        a = dict(attrs)
        if tag == "a" and "href" in a:
            self._a = [a, ""]
        elif tag == "td":
            self._td = ""
        elif tag in ("img", "input"):
            self.inputs.append(a)

    handle_startendtag = handle_starttag

    def handle_data(self, data):
        if self._a is not None:
            self._a[1] += data
        if self._td is not None:
            self._td += data

    def handle_endtag(self, tag):
        if tag == "a" and self._a is not None:
            self.anchors.append(tuple(self._a))
            self._a = None
        elif tag == "td" and self._td is not None:
            self.cells.append(self._td)
            self._td = None


TAGS = {"html", "head", "title", "meta", "link", "body", "p", "a", "img", "input", "div", "h1",
        "h2", "table", "thead", "tbody", "tr", "th", "td", "strong"}
ATTRS = {"href", "title", "alt", "src", "type", "name", "value", "id", "style", "tabindex",
         "http-equiv", "content", "rel", "summary", "scope", "lang", "dir",
         "role", "aria-labelledby"}  # the toolbar's landmark


@pytest.mark.parametrize("view", ["Full", "Full-Links", "Medium-Links"])
def test_page_text_never_becomes_markup(srv, view):
    body = srv.get("/view=%s/r/esc.html" % view).text
    m = Markup()
    m.feed(body)
    m.close()
    assert set(m.tags) <= TAGS, (set(m.tags) - TAGS, body)
    assert {k for _, k in m.attrs} <= ATTRS, ({k for _, k in m.attrs} - ATTRS, body)
    own = 'say "hi" & <b>bold</b>'
    text = "link <i>text</i> & more"
    target = 'q.html?a=1&b="2"<x>'
    if view == "Full":
        anchors = {t: a for a, t in m.anchors}
        assert anchors[text]["href"] == target
        assert anchors[text]["title"] == own
        assert anchors["untitled"]["title"] == MARKED_TITLE
        assert m.inputs[0]["alt"] == '"><script>alert(1)</script>'
        assert m.inputs[1]["value"] == '" autofocus onfocus="evil()'
    else:
        absolute = srv.url("/r/") + target
        # A row: the link named by its text, its URL, its title.
        rows = [m.cells[i:i + 3] for i in range(0, len(m.cells), 3)]
        assert [text, absolute, own] in rows, rows
        assert ["untitled", srv.url("/r/marked.html"), MARKED_TITLE] in rows, rows
        hrefs = {t: a["href"] for a, t in m.anchors}
        # It leads to the page itself, in the main view.
        assert hrefs[text] == srv.url("/view=%s/r/" % view.split("-")[0]) + target

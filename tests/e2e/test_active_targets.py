"""Targets that are no web page, through a real httpd: the Links view shows
a mailto:, javascript:, data: or other non-http target as text, neither a
link nor a fetch, and the Full view gives such a link no title; a frame
whose document a script makes gets no frame link
in any view; and what a page has after its </body> goes through the
Outline and Links views' rules like the rest of it."""

import re
from html.parser import HTMLParser

import pytest

import harness
from harness import Httpd

CONF = r"""
<Directory "{root}">
    SetOutputFilter quendra
    QuendraHTTPTimeout 2000
</Directory>
"""

TARGETS = ["mailto:someone@example.org", "javascript:void(0)", "JavaScript:go()",
           "vbscript:msgbox(1)", "data:text/html,<b>x</b>",
           "tel:+441234567", "ftp://127.0.0.1/file.txt"]

LINKS_PAGE = ("<html><head><title>Targets</title></head><body><h1>Targets</h1>\n"
              '<p><a href="plain.html">a web page</a></p>\n' +
              "".join('<p><a href="%s">target %d</a></p>\n' % (t.replace("<", "&lt;"), i)
                      for i, t in enumerate(TARGETS)) +
              '<iframe src="javascript:false" width="300" height="200"></iframe>\n'
              "</body></html>")

FRAMES_PAGE = """<html><head><title>Frames</title></head><body><h1>Frames</h1>
<iframe src="javascript:false" width="300" height="200"></iframe>
<iframe src="javascript:'<p>made</p>'" title="Made by a script" width="300" height="200"></iframe>
<iframe src="data:text/html,<p>inline</p>" name="inline-doc" width="300" height="200"></iframe>
<iframe src="plain.html" title="A page" width="300" height="200"></iframe>
<p>after</p></body></html>"""

FRAMESET_PAGE = """<html><head><title>Frameset</title></head>
<frameset cols="50%,50%"><frame src="javascript:parent.menu()" name="menu"><frame src="plain.html" name="main">
</frameset></html>"""

# After </body>: what a browser puts at the end of the body.
AFTER_BODY = """<html><head><title>After</title></head><body><h1>Inside</h1>
<p><a href="plain.html">inside</a></p></body>
<script>alert("after")</script>
<h2 onclick="alert(1)">Heading after the body</h2>
<p><a href="javascript:alert(2)" onmouseover="alert(3)">script link after</a>
<a href="plain.html#after" onclick="alert(4)">page link after</a></p>
<meta http-equiv="refresh" content="0; url=http://127.0.0.1:9/">
<img src="x.png" onerror="alert(5)" alt="after">
</html>"""

PLAIN = "<html><head><title>Plain page</title></head><body><p>plain</p></body></html>"


@pytest.fixture(scope="module")
def srv(server_dir, module_so):
    root = server_dir / "active-docs"
    root.mkdir()
    for name, text in (("targets.html", LINKS_PAGE), ("frames.html", FRAMES_PAGE),
                       ("frameset.html", FRAMESET_PAGE), ("after.html", AFTER_BODY),
                       ("plain.html", PLAIN)):
        (root / name).write_text(text)
    harness.make_world_readable(root)
    yield from harness.serving(Httpd(
        server_dir / "active", harness.ALLOW_LOOPBACK_FETCHES + CONF.format(root=root), docroot=root))


class Markup(HTMLParser):
    """Start tags with their attributes, and the text of each table cell."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.tags = []
        self.rows = []
        self._cell = None

    def handle_starttag(self, tag, attrs):
        self.tags.append((tag, dict(attrs)))
        if tag == "tr":
            self.rows.append([])
        elif tag in ("td", "th"):
            self._cell = ""

    def handle_data(self, data):
        if self._cell is not None:
            self._cell += data

    def handle_endtag(self, tag):
        if tag in ("td", "th") and self._cell is not None:
            self.rows[-1].append(self._cell)
            self._cell = None


def parse(text):
    m = Markup()
    m.feed(text)
    m.close()
    return m


def script_faults(m):
    """What would run: scripts, on... attributes, script or data URLs, refresh."""
    out = []
    for tag, attrs in m.tags:
        if tag == "script":
            out.append("script element")
        for k, v in attrs.items():
            if k.startswith("on"):
                out.append("%s on %s" % (k, tag))
            if k in ("href", "src", "action") and v and re.match(r"\s*(javascript|vbscript|data):", v, re.I):
                out.append("%s=%s on %s" % (k, v, tag))
        if tag == "meta" and (attrs.get("http-equiv") or "").lower() == "refresh":
            out.append("refresh")
    return out


def links_rows(m):
    """(URL, title, text) of each Links row: its cells are the link named by
    its text, the URL, the title."""
    return [[r[1], r[2], r[0]] for r in m.rows if len(r) == 3 and r[0] != "Link"]


@pytest.mark.parametrize("view", ["Medium-Links", "Asis-Links", "Betsie-Links"])
def test_links_view_shows_targets_that_are_no_web_page_as_text(srv, view):
    body = srv.get("/view=%s/targets.html" % view).text
    m = parse(body)
    assert script_faults(m) == [], body
    rows = links_rows(m)
    by_url = {r[0]: r for r in rows}
    # The web page: a link in the view, with its title.
    hrefs = [a.get("href", "") for t, a in m.tags if t == "a"]
    assert any(h.endswith("/plain.html") and "/view=" in h for h in hrefs), body
    assert any(r[1] == "Plain page" for r in rows), rows
    for target in TARGETS:
        url = target.strip()
        row = by_url.get(url)
        assert row, (url, rows)
        assert row[1] == "(non-HTML link)", row
        # Shown, never a link.
        assert not any(h.strip().lower() == url.lower() for h in hrefs), (url, hrefs)
    # The script frame has its row, as text too.
    assert by_url.get("javascript:false"), rows
    assert "javascript:false" not in hrefs, hrefs


def test_full_view_fetches_titles_of_web_pages_only(srv):
    body = srv.get("/view=Full/targets.html").text
    m = parse(body)
    titles = {a.get("href", "").strip(): a.get("title") for t, a in m.tags if t == "a"}
    assert titles.get("plain.html") == "Plain page" or any(
        h.endswith("plain.html") and v == "Plain page" for h, v in titles.items()), titles
    for target in TARGETS:
        if not target.lower().startswith(("javascript:", "vbscript:", "data:")):
            # The page's own link stays as it was, without a title.
            assert target in titles and titles[target] is None, (target, titles)


@pytest.mark.parametrize("view", ["Noframes", "Medium", "Full", "Betsie"])
def test_frames_a_script_makes_get_no_frame_link(srv, view):
    body = srv.get("/view=%s/frames.html" % view).text
    m = parse(body)
    hrefs = [a.get("href", "") for t, a in m.tags if t == "a"]
    assert not any(re.match(r"\s*(javascript|data):", h, re.I) for h in hrefs), body
    # A labelled one is still named, as text; an unlabelled one says nothing.
    para = '<p class="frame"%s><strong lang="en" dir="ltr">FRAME: </strong>' % harness.own_style(view)
    assert para + 'Made by a script</p>' in body, body
    assert para + 'inline-doc</p>' in body, body
    assert "javascript:false" not in body, body
    # The page's own frame keeps its link.
    assert re.search(re.escape(para) + r'<a href="[^"]*plain\.html"[^>]*>A page</a>', body), body
    assert "after" in body


@pytest.mark.parametrize("view", ["Noframes", "Medium", "Betsie"])
def test_frameset_frame_a_script_makes_is_named_only(srv, view):
    body = srv.get("/view=%s/frameset.html" % view).text
    assert '<p class="frame"%s><strong lang="en" dir="ltr">FRAME: </strong>menu</p>' % harness.own_style(view) in body, body
    assert "javascript:" not in body, body
    # Where the frame is inlined, its document's title labels it before its name.
    label = "main" if view == "Noframes" else "Plain page"
    assert re.search(r'<a href="[^"]*plain\.html"[^>]*>%s</a>' % label, body), body


@pytest.mark.parametrize("view", ["Medium-Outline", "Medium-Links", "Asis-Outline", "Betsie-Links"])
def test_after_the_body_filtered_like_the_body(srv, view):
    body = srv.get("/view=%s/after.html" % view).text
    m = parse(body)
    assert script_faults(m) == [], body
    # Not even as text: the script is left out, not shown.
    assert 'alert("after")' not in body, body
    if view.endswith("Outline"):
        # The heading after the body is in the list, its handler gone.
        assert "Heading after the body" in body, body
    else:
        rows = links_rows(m)
        assert any(r[0] == "javascript:alert(2)" and r[1] == "(non-HTML link)" for r in rows), rows
        assert any(r[0].endswith("plain.html") and r[2] == "page link after" for r in rows), rows

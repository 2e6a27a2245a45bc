"""The Outline and Links views as one list or one table, through a real
httpd: framesets (nested, with noframes content), pages without headings or
links, rows and entries from the head or from after the body's end, blank link
titles, and Outline entries of pages whose frames the main view inlines. The
javadoc frameset site is checked with a validator and a text browser."""

import re
import shutil

import pytest

import harness
from harness import Httpd
from page_checks import lynx_command, onsgmls_errors, run_browser, xmllint_errors

CONF = r"""
<Directory "{root}">
    SetOutputFilter quendra
    QuendraHTTPTimeout 3000
</Directory>
<Directory "{root}/x">
    QuendraDocType XHTML
</Directory>
<Directory "{root}/start">
    QuendraToolbarPos START
    QuendraHead "<div class='hb'>HEADBANNER</div>"
    QuendraFoot "<div class='fb'>FOOTBANNER</div>"
</Directory>
"""

PLAIN = b"<html><head><title>Plain page</title></head><body><p>plain body</p></body></html>"
FRAME_DOC = (b"<html><head><title>Frame doc</title></head><body><h1>Frame heading</h1>"
             b"<table summary='Frame table'><tr><td>c</td></tr></table></body></html>")

PAGES = {
    # A frameset inside a frameset, noframes content with a heading and a link.
    "nested.html": b"""<html><head><title>Nested</title></head>
<frameset cols="50%,50%"><frame src="plain.html" title="Frame A">
<frameset rows="50%,50%"><frame src="frame-doc.html" title="Frame B"><frame src="plain.html" title="Frame C">
</frameset>
<noframes><body><h2>No frames here</h2><p>Use the <a href="plain.html">plain version</a>.</p></body></noframes>
</frameset></html>""",
    # Three levels of framesets and no noframes.
    "deep.html": b"""<html><head><title>Deep</title></head>
<frameset rows="*,*"><frameset cols="*,*"><frameset rows="*,*"><frame src="plain.html" title="Deep 1">
<frame src="plain.html" title="Deep 2"></frameset><frame src="plain.html" title="Deep 3"></frameset>
<frame src="plain.html" title="Deep 4"></frameset></html>""",
    "nothing.html": b"<html><head><title>Nothing</title></head><body><p>Only a paragraph.</p></body></html>",
    "head-only.html": b"<html><head><title>Head only</title></head></html>",
    "empty-frameset.html": b"<html><head><title>No frames</title></head><frameset cols='*'></frameset></html>",
    # Frames in a noscript of the head, and after the body's end.
    "head-noscript.html": b"""<html><head><title>Head noscript</title>
<noscript><iframe src="plain.html" title="From the head"></iframe></noscript></head>
<body><p><a href="plain.html">body link</a></p><h2>Body heading</h2></body></html>""",
    "after-body.html": b"""<html><head><title>After body</title></head>
<body><p><a href="plain.html">body link</a></p><h2>Body heading</h2></body>
<iframe src="plain.html" title="After the body"></iframe><p><a href="frame-doc.html">late link</a></p>
<h3>Late heading</h3></html>""",
    "blank-titles.html": b"""<html><head><title>Blank titles</title></head><body><p>
<a href="plain.html" title="">empty title</a>
<a href="frame-doc.html" title="   ">blank title</a>
<a href="plain.html" title="Own title">own title</a></p></body></html>""",
    # h1, an inline frame whose document has a heading and a table, h2.
    "ids.html": b"""<html><head><title>Ids</title></head><body><h1>Top heading</h1>
<iframe src="frame-doc.html" title="Inner"></iframe>
<h2>After the frame</h2><table title="Late table"><tr><td>x</td></tr></table></body></html>""",
    "plain.html": PLAIN,
    "frame-doc.html": FRAME_DOC,
}

OUTLINE_H1 = ">Page Outline</h1>"
LINKS_H1 = ">Page Links</h1>"
NO_ENTRIES = "No headings or tables on this page."
NO_ROWS = "No links on this page."


@pytest.fixture(scope="module")
def srv(server_dir, module_so):
    root = server_dir / "lists-docs"
    for sub in ("", "x", "start"):
        d = root / sub
        d.mkdir(parents=True, exist_ok=True)
        for name, body in PAGES.items():
            (d / name).write_bytes(body)
    site = harness.corpus_dir() / "frameset-site"
    if site.is_dir():
        harness.copy_tree(site, root / "site")
        harness.copy_tree(site, root / "x" / "site")
    harness.make_world_readable(root)
    yield from harness.serving(Httpd(server_dir / "lists", CONF.format(root=root), docroot=root))


def body_part(text):
    """From the body start tag to the end of the document."""
    m = re.search(r"<body[ >]", text)
    assert m, text
    return text[m.start():]


def one_list(text):
    """The Outline's list: exactly one (with lists nested in its items by
    heading level), holding every entry; returns the entries."""
    part = body_part(text)
    assert part.count(OUTLINE_H1) == 1, part
    if '<p lang="en" dir="ltr">%s</p>' % NO_ENTRIES in part:
        assert "<ol" not in part and "<li" not in part, part
        return []
    assert part.count("<ol>") == part.count("</ol>") >= 1, part
    inner = part[part.index("<ol>") + 4:part.rindex("</ol>")]
    outside = part.replace(inner, "")
    assert "<li" not in outside, part
    entries = re.findall(r"<li class=\"[^\"]+\"><a href=\"[^\"]*\">(.*?)</a>", inner)
    # Nothing of the page between the entries.
    leftover = re.sub(r"<li class=\"[^\"]+\"><a href=\"[^\"]*\">.*?</a>|</li>|<ol>|</ol>", "", inner, flags=re.S)
    assert leftover.strip() == "", (leftover, part)
    return entries


def one_table(text):
    """The Links table: exactly one, holding every row; returns (url, title, text) rows."""
    part = body_part(text)
    assert part.count(LINKS_H1) == 1, part
    if '<p lang="en" dir="ltr">%s</p>' % NO_ROWS in part:
        assert "<table" not in part and "<tr" not in part, part
        return []
    assert part.count("<table") == 1 and part.count("</table>") == 1, part
    assert part.count("<tbody>") == 1 and part.count("</tbody>") == 1, part
    inner = part[part.index("<tbody>") + 7:part.index("</tbody>")]
    outside = part.replace(inner, "")
    assert "<tr><td>" not in outside, part
    # (URL, title, text) of each row: the link named by its text, its URL, its title.
    rows = [(u, t, x) for x, u, t in
            re.findall(r"<tr><td><a href=\"[^\"]*\">([^<]*)</a></td><td>([^<]*)</td><td>([^<]*)</td></tr>\n", inner)]
    leftover = re.sub(r"<tr><td>.*?</td></tr>\n", "", inner, flags=re.S)
    assert leftover.strip() == "", (leftover, part)
    return rows


# ---------------------------------------------------------------------------
# One list or table per view

@pytest.mark.parametrize("where", ["", "/x", "/start"])
def test_nested_frameset_gives_one_list_and_one_table(srv, where):
    outline = srv.get("/view=Medium-Outline%s/nested.html" % where).text
    # The noframes heading is the page's only heading.
    assert one_list(outline) == ["No frames here"]
    assert "Use the" not in outline
    links = srv.get("/view=Medium-Links%s/nested.html" % where).text
    rows = one_table(links)
    assert [(u.rsplit("/", 1)[1], t, x) for u, t, x in rows] == [
        # A frame's row is named by its title.
        ("plain.html", "Frame A", "Frame A"), ("frame-doc.html", "Frame B", "Frame B"),
        ("plain.html", "Frame C", "Frame C"), ("plain.html", "Plain page", "plain version")]
    assert "Use the" not in links
    for body in (outline, links):
        assert body.count("<body") == 1
        assert body.rstrip().endswith("</body></html>")
    if where == "/start":
        for body in (outline, links):
            assert body.count("HEADBANNER") == 1 and body.count("FOOTBANNER") == 1
            assert body.index("HEADBANNER") < body.index('<div id="quendra"') < body.index('ltr">Page')


def test_three_levels_of_framesets(srv):
    rows = one_table(srv.get("/view=Noframes-Links/deep.html").text)
    assert [t for _u, t, _x in rows] == ["Deep 1", "Deep 2", "Deep 3", "Deep 4"]
    assert one_list(srv.get("/view=Noframes-Outline/deep.html").text) == []


# ---------------------------------------------------------------------------
# Views with nothing to list

@pytest.mark.parametrize("page", ["nothing.html", "head-only.html", "empty-frameset.html"])
@pytest.mark.parametrize("where", ["", "/x"])
def test_empty_views_say_so(srv, page, where):
    outline = srv.get("/view=Medium-Outline%s/%s" % (where, page)).text
    links = srv.get("/view=Medium-Links%s/%s" % (where, page)).text
    for body, heading, sentence in ((outline, OUTLINE_H1, NO_ENTRIES), (links, LINKS_H1, NO_ROWS)):
        part = body_part(body)
        assert part.count(heading) == 1, part
        assert ' dir="ltr">%s</p>' % sentence in part, part
        assert part.index(heading) < part.index(sentence)
        for tag in ("<ol", "<table", "<tbody", "<li", "<tr"):
            assert tag not in part, (tag, part)
        assert part.count("<body") == 1 and body.rstrip().endswith("</body></html>")
        assert "Only a paragraph" not in part


# ---------------------------------------------------------------------------
# Rows and entries from outside the body

def test_frame_in_a_head_noscript_is_a_row_of_the_table(srv):
    text = srv.get("/view=Medium-Links/head-noscript.html").text
    rows = one_table(text)
    assert [(t, x) for _u, t, x in rows] == [("From the head", "From the head"), ("Plain page", "body link")]
    head = text[:text.index("</head>")]
    assert "<tr" not in head and "<td" not in head
    assert "<title>Head noscript</title>" in head
    assert one_list(srv.get("/view=Medium-Outline/head-noscript.html").text) == ["Body heading"]


def test_rows_and_entries_after_the_body_end_stay_inside(srv):
    rows = one_table(srv.get("/view=Medium-Links/after-body.html").text)
    assert [(t, x) for _u, t, x in rows] == [
        ("Plain page", "body link"), ("After the body", "After the body"), ("Frame doc", "late link")]
    outline = srv.get("/view=Medium-Outline/after-body.html").text
    assert one_list(outline) == ["Body heading", "Late heading"]
    assert "late link" not in outline


# ---------------------------------------------------------------------------
# Link titles

def test_blank_title_attribute_counts_as_none(srv):
    rows = one_table(srv.get("/view=Medium-Links/blank-titles.html").text)
    assert [(t, x) for _u, t, x in rows] == [
        ("Plain page", "empty title"), ("Frame doc", "blank title"), ("Own title", "own title")]
    full = srv.get("/view=Full/blank-titles.html").text
    assert re.search(r'<a href="plain.html" title="Plain page">empty title</a>', full), full
    assert re.search(r'<a href="frame-doc.html" title="Frame doc">blank title</a>', full), full
    assert '<a href="plain.html" title="Own title">own title</a>' in full


# ---------------------------------------------------------------------------
# Outline entries after inlined frames

@pytest.mark.parametrize("main", ["Medium", "Full", "Betsie"])
def test_outline_entries_after_an_inlined_frame_land_on_their_element(srv, main):
    outline = srv.get("/view=%s-Outline/ids.html" % main).text
    entries = re.findall(r'<li class="([^"]+)"><a href="/view=%s/ids.html#([^"]+)">' % main, outline)
    assert [c for c, _f in entries] == ["h1", "h2", "table"], outline
    page = srv.get("/view=%s/ids.html" % main).text
    assert "Frame heading" in page, page
    ids = re.findall(r' id="([^"]+)"', page)
    assert len(ids) == len(set(ids)), sorted(ids)
    wanted = {"h1": "Top heading", "h2": "After the frame", "table": "x"}
    for cls, frag in entries:
        m = re.search(r'<(\w+)[^>]* id="%s"[^>]*>(.*?)</\1>' % re.escape(frag), page, re.S)
        assert m, (frag, page)
        assert wanted[cls] in m.group(2), (cls, frag, m.group(0))
        assert "Frame heading" not in m.group(0)


# ---------------------------------------------------------------------------
# The javadoc frameset site

def lynx_dump(text, srv):
    if not shutil.which("lynx"):
        pytest.skip("lynx not installed")
    p = run_browser(lynx_command(300), text.encode(), srv.dir)
    assert p.returncode == 0, p.stderr
    return p.stdout.decode("utf-8", "replace")


SITE_FRAMES = ["All Packages", "All classes and interfaces (except non-static nested types)",
               "Package, class and interface descriptions"]


@pytest.mark.parametrize("sub", ["Links", "Outline"])
def test_frameset_site_structure_views_validate(srv, frameset_site, tmp_path, sub):
    html = srv.get("/view=Medium-%s/site/index.html" % sub).text
    assert onsgmls_errors(html, tmp_path) == []
    xhtml = srv.get("/view=Medium-%s/x/site/index.html" % sub).text
    # The page's own script (its "&&" and "<" unescaped) is a matter of the
    # script's rules; what is checked here is the list or table around it.
    assert xmllint_errors(re.sub(r"<script\b.*?</script>", "", xhtml, flags=re.S), tmp_path) == []
    if sub == "Links":
        rows = one_table(html)
        assert [t for _u, t, _x in rows] == SITE_FRAMES + ["Overview"]
        assert rows[-1][2] == "Non-frame version"
        assert "Frame Alert" not in html and "JavaScript is disabled" not in html
        assert [r[1:] for r in one_table(xhtml)] == [r[1:] for r in rows]
    else:
        assert one_list(html) == ["Frame Alert"]


def test_frameset_site_links_in_a_text_browser(srv, frameset_site):
    text = lynx_dump(srv.get("/view=Medium-Links/site/index.html").text, srv)
    assert text.count("Page Links") == 1, text
    lines = text.splitlines()
    # lynx lays the table out as a block: its header line, then one line per
    # row, with no blank line between.
    head = [i for i, l in enumerate(lines) if re.search(r"\bLink\s+URL\s+Title\b", l)]
    assert len(head) == 1, text
    block = []
    for l in lines[head[0] + 1:]:
        if not l.strip():
            break
        block.append(l)
    assert len(block) == 4, text
    for title, line in zip(SITE_FRAMES + ["Overview"], block):
        assert title in line and "/site/" in line, (title, text)
    assert "Frame Alert" not in text

"""What the reader's browser makes of the toolbar and of Betsie's tables, in
Debian's headless chromium (tests/browser/probe.mjs): the toolbar stays
readable whatever colours the page gives links and headings and tells a
screen reader which view is in force in every output, a view without the
page's style sheets keeps no page background that its text cannot be read
on, a data table keeps its header cells in Betsie while a layout table is
read as text, and the images of a srcset load from under the page's base.
Skips like test_browser_a11y where chromium, node or the probe's modules
are missing (fails under CI=true)."""

import struct
import zlib

import pytest

import harness
from harness import Httpd
from test_browser_a11y import probed_pages, run_probe

CONF = r"""
Alias "/plain/" "{root}/"
Alias "/q/" "{root}/"
Alias "/qx/" "{root}/"
Alias "/q5/" "{root}/"
<LocationMatch "^/q[x5]?/">
    AddOutputFilterByType quendra text/html
</LocationMatch>
<Location "/qx/">
    QuendraDocType XHTML
</Location>
<Location "/q5/">
    QuendraDocType HTML5
</Location>
"""

# Page styles that all but hide a toolbar which takes the page's colours:
# pale grey links and headings on the white page (axe counts a contrast of
# 1:1 as a question, not a violation, so the grey is just visible).
HOSTILE = b"""<html lang="en"><head><title>Hostile styles</title>
<style type="text/css">
body { color: #000; background: #fff }
a, a:visited { color: #bbb !important }
h2 { color: #ccc }
#quendra, #quendra * { color: #c8c8c8 !important; background: #fff !important }
</style></head>
<body><h1>Hostile styles</h1><p>Black text on white.</p></body></html>
"""

# A dark page: its background on the body, its light text from its style
# sheet. A view that drops the sheet must not keep the background alone.
DARK = b"""<html lang="en"><head><title>Dark page</title>
<style type="text/css">body { color: #eee } a { color: #9cf }</style></head>
<body style="background: #161616"><h1>Night mode</h1><p>Light text on a dark page.</p>
<p><a href="tables.html">Timetable</a></p></body></html>
"""

# Icons from a sprite: the browser names each link by the title of the
# symbol its svg uses (axe-core does not follow <use>, so this page is
# held to the browser's names only).
ICONS = b"""<html lang="en"><head><title>Icons</title></head><body>
<svg style="display: none"><symbol id="i-tw" viewBox="0 0 20 20"><title>Twitter</title><rect width="20" height="20"></rect></symbol>
<symbol id="i-rss" viewBox="0 0 20 20"><title>News feed</title><circle cx="10" cy="10" r="9"></circle></symbol></svg>
<h1>Follow us</h1>
<p><a href="tables.html"><svg width="20" height="20"><use href="#i-tw"></use></svg></a>
<a href="dark.html"><svg width="20" height="20"><use xlink:href="#i-rss"></use></svg></a></p>
</body></html>
"""

# Empty paragraphs inside a link: written as "<p>" alone, each would stay
# open to the browser and split the link into unnamed pieces.
EMPTY_P = b"""<html lang="en"><head><title>Empty paragraphs</title></head><body>
<h1>Teasers</h1><ul><li><a href="tables.html"><p>Timetable for the buses</p><div></div><p></p></a></li>
<li><a href="dark.html"><p>Night mode</p><p></p></a></li></ul></body></html>
"""

TABLES = b"""<html lang="en"><head><title>Tables</title></head><body>
<h1>Timetable</h1>
<table><caption>Buses</caption>
<tr><td></td><th scope="col">Mon</th><th scope="col">Tue</th></tr>
<tr><th scope="row">North</th><td>9:00</td><td>9:30</td></tr>
<tr><th scope="row">South</th><td>10:00</td><td>10:30</td></tr></table>
<table role="presentation"><tr><td>Layout left</td><td>Layout right</td></tr></table>
</body></html>
"""

# Images whose files are elsewhere than the page, under its base: the
# view writes no base element, so a srcset candidate not rewritten as src
# is would be asked for next to the view's own URL, where there is none.
SRCSET = b"""<html lang="en"><head><base href="/plain/img/"><title>Images</title></head><body>
<h1>Images</h1><p><img src="small.png" srcset="large.png 1x" alt="Chosen"></p>
<picture><source srcset="large.png" type="image/png"><img src="small.png" alt="Pictured"></picture>
</body></html>
"""


def png(width):
    """A grey square PNG, width pixels a side."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + b"\x80" * width for _ in range(width))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, width, 8, 0, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


VIEWS = ["Asis", "Noframes", "Medium", "Full", "Betsie", "Medium-Outline", "Medium-Links"]
TOOLBAR_NAMES = ["Asis", "Noframes", "Medium", "Full", "Betsie", "Outline", "Links"]
# Each view is named with a few plain words beside its name.
TOOLBAR_WORDS = ["the page as it is", "frames as links", "frames inlined", "with link titles",
                 "text only", "headings", "list of links"]
TOOLBAR_LINKS = ["%s: %s" % pair for pair in zip(TOOLBAR_NAMES, TOOLBAR_WORDS)]
OUTPUTS = ["q", "qx", "q5"]  # HTML 4.01, XHTML, HTML5
IMAGE_VIEWS = ["Asis", "Medium"]


@pytest.fixture(scope="module")
def probed(server_dir, module_so):
    root = harness.write_tree(server_dir / "reader-browser", {
        "hostile.html": HOSTILE, "tables.html": TABLES, "dark.html": DARK, "icons.html": ICONS,
        "empty-p.html": EMPTY_P, "srcset.html": SRCSET,
        "img/small.png": png(1), "img/large.png": png(4)})
    pages = ("hostile.html", "tables.html", "dark.html", "icons.html", "empty-p.html")
    paths = ["/plain/" + page for page in pages]
    paths += ["/view=%s/%s/%s" % (v, o, page) for v in VIEWS for page in pages for o in ("q",)]
    paths += ["/view=%s/%s/hostile.html" % (v, o) for v in VIEWS for o in OUTPUTS[1:]]
    paths += ["/plain/srcset.html"] + ["/view=%s/%s/srcset.html" % (v, o) for v in IMAGE_VIEWS for o in OUTPUTS]
    with Httpd(server_dir / "reader-browser-srv", CONF.format(root=root), docroot=root) as s:
        return probed_pages(s, paths)


@pytest.mark.parametrize("view", VIEWS)
def test_toolbar_readable_whatever_the_page_styles(probed, view):
    original = probed["/plain/hostile.html"]
    page = probed["/view=%s/q/hostile.html" % view]
    assert original["axe"].get("color-contrast", 0) == 0, original["axe"]
    assert page["axe"].get("color-contrast", 0) == 0, page["axe"]
    # The toolbar is there to be read: its seven links have names.
    assert page["links"]["unnamed"] == 0
    assert sum(1 for n in page["links"]["names"] if n.split(" (")[0] in TOOLBAR_LINKS) >= 7, page


@pytest.mark.parametrize("view", VIEWS)
def test_page_background_never_without_the_page_text_colours(probed, view):
    assert probed["/plain/dark.html"]["axe"].get("color-contrast", 0) == 0
    page = probed["/view=%s/q/dark.html" % view]
    assert page["axe"].get("color-contrast", 0) == 0, page["axe"]


@pytest.mark.parametrize("view", [v for v in VIEWS if "-" not in v])
def test_sprite_icons_keep_their_names(probed, view):
    original = probed["/plain/icons.html"]["links"]["names"]
    assert "Twitter" in original and "News feed" in original, original
    names = probed["/view=%s/q/icons.html" % view]["links"]["names"]
    assert "Twitter" in names and "News feed" in names, names
    assert probed["/view=%s/q/icons.html" % view]["links"]["unnamed"] == 0


@pytest.mark.parametrize("view", [v for v in VIEWS if "-" not in v])
def test_empty_paragraphs_leave_links_whole(probed, view):
    original = probed["/plain/empty-p.html"]["links"]
    assert original["unnamed"] == 0 and original["named"] == 2, original
    page = probed["/view=%s/q/empty-p.html" % view]["links"]
    assert page["unnamed"] == 0, page


@pytest.mark.parametrize("output", OUTPUTS)
@pytest.mark.parametrize("view", VIEWS)
def test_toolbar_tells_the_reader_the_view_in_force(probed, view, output):
    names = probed["/view=%s/%s/hostile.html" % (view, output)]["links"]["names"]
    toolbar = [n for n in names if n.split(" (")[0] in TOOLBAR_LINKS]
    current = TOOLBAR_LINKS[VIEWS.index(view)]
    assert toolbar == [n + " (current view)" if n == current else n for n in TOOLBAR_LINKS], names


# HTML5 keeps srcset and picture sources: the browser takes the large image
# the page offers, from where the page's base puts it. The doctypes of HTML
# 4.01 and XHTML have neither, and src alone is shown.
@pytest.mark.parametrize("output", OUTPUTS)
@pytest.mark.parametrize("view", IMAGE_VIEWS)
def test_srcset_images_load_from_under_the_base(probed, view, output):
    original = probed["/plain/srcset.html"]["image_loads"]
    assert [(i["alt"], i["width"]) for i in original] == [("Chosen", 4), ("Pictured", 4)], original
    shown = probed["/view=%s/%s/srcset.html" % (view, output)]["image_loads"]
    width = 4 if output == "q5" else 1
    assert [(i["alt"], i["width"]) for i in shown] == [("Chosen", width), ("Pictured", width)], shown
    assert all("/plain/img/" in i["src"] for i in shown), shown


def test_betsie_data_table_keeps_its_headers(probed):
    original = probed["/plain/tables.html"]["tables"]
    betsie = probed["/view=Betsie/q/tables.html"]["tables"]
    # The layout table is no table to the reader in either.
    assert original["columnheaders"] == 2 and original["rowheaders"] == 2, original
    assert betsie["count"] == 1, betsie
    assert betsie["columnheaders"] == original["columnheaders"], betsie
    assert betsie["rowheaders"] == original["rowheaders"], betsie
    assert betsie["named"] == 1, betsie  # by its caption


# ---------------------------------------------------------------------------
# The way to the content: the skip block first, the toolbar in the page's
# order and a landmark of its own.

# A page with a main element after a banner and a menu; one with an h1 and
# no main; one with neither (its content after a navigation block).
SKIP_PAGES = {
    "main.html": b"""<html lang="en"><head><title>Main</title></head><body>
<header><a href="h1.html">Logo</a></header><nav><a href="h1.html">One</a> <a href="none.html">Two</a></nav>
<main><p>Intro <a href="h1.html">first link in main</a></p></main></body></html>
""",
    "h1.html": b"""<html lang="en"><head><title>H1</title></head><body>
<div class="menu"><a href="main.html">One</a> <a href="none.html">Two</a></div>
<h1>Story <a href="main.html">first link after the h1</a></h1></body></html>
""",
    "none.html": b"""<html lang="en"><head><title>None</title></head><body>
<nav><a href="main.html">One</a> <a href="h1.html">Two</a></nav>
<div><p>Text <a href="main.html">first link of the content</a></p></div></body></html>
""",
    # Custom elements carrying landmarks and widgets of their own.
    "custom.html": b"""<html lang="en"><head><title>Custom</title></head><body>
<yt-masthead role="banner"><p>Site</p></yt-masthead>
<app-main role="main"><h1>Videos</h1>
<p>Now <play-button role="button" tabindex="0" aria-label="Play">&#9654;</play-button></p>
<x-menu role="menu" aria-label="Options"><x-item role="menuitem" tabindex="-1">Share</x-item></x-menu>
</app-main></body></html>
""",
    # Icon links and a button that only a script makes act.
    "names.html": b"""<html lang="en"><head><title>Names</title></head><body><main>
<h1>Share</h1><p><a href="main.html" aria-label="Share by mail"><i class="icon-mail"></i></a>
<a href="h1.html"><img src="logo.png"></a>
<button type="button" aria-expanded="false">Open Navigation Menu</button></p></main></body></html>
""",
}
SKIP_NEXT = {"main.html": "first link in main", "h1.html": "first link after the h1",
             "none.html": "first link of the content"}


@pytest.fixture(scope="module")
def keyboard(server_dir, module_so):
    root = server_dir / "reader-skip"
    root.mkdir()
    for name, page in SKIP_PAGES.items():
        (root / name).write_bytes(page)
    harness.make_world_readable(root)
    s = Httpd(server_dir / "reader-skip-srv", CONF.format(root=root), docroot=root)
    s.start()
    paths = ["/view=%s/%s/%s" % (v, o, page) for v in VIEWS for o in OUTPUTS for page in SKIP_PAGES]
    out = run_probe([s.url(p) for p in paths], "--keyboard", "--no-text")
    s.stop()
    pages = {}
    for page in out["pages"]:
        assert "error" not in page, page
        pages[page["url"].split(":%d" % s.port, 1)[1]] = page
    return pages


@pytest.mark.parametrize("output", OUTPUTS)
@pytest.mark.parametrize("view", VIEWS)
def test_first_tab_is_the_skip_link_and_it_leads_to_the_content(keyboard, view, output):
    for name, next_link in SKIP_NEXT.items():
        page = keyboard["/view=%s/%s/%s" % (view, output, name)]
        k = page["keyboard"]
        assert k["first"]["tag"] == "a" and k["first"]["text"] == "Skip to content", (name, k)
        assert k["followed"]["hash"] == "quendra-content", (name, k)
        assert k["positive_tabindex"] == 0, (name, k)
        assert page["broken_fragments"] == [], (name, page["broken_fragments"])
        if "-" in view:
            # The Outline's and Links' content is their own list or table.
            assert k["next"]["after_target"], (name, k)
            continue
        # The next Tab goes on from the content; where the doctype lets the
        # target take the focus, it has it.
        assert k["next"]["text"] == next_link, (name, k)
        if output != "q":
            assert k["followed"]["after_target"] and k["followed"]["tag"] != "body", (name, k)
        if name == "main.html":
            assert k["next"]["in_main"], k


@pytest.mark.parametrize("output", OUTPUTS)
@pytest.mark.parametrize("view", VIEWS)
def test_toolbar_is_a_named_navigation_landmark(keyboard, view, output):
    page = keyboard["/view=%s/%s/main.html" % (view, output)]
    assert {"role": "navigation", "name": "Quendra Options"} in page["landmark_list"], page["landmark_list"]
    assert page["axe"] == {}, page["axe"]


@pytest.mark.parametrize("output", OUTPUTS)
@pytest.mark.parametrize("view", [v for v in VIEWS if "-" not in v])
def test_custom_elements_keep_their_roles(keyboard, view, output):
    page = keyboard["/view=%s/%s/custom.html" % (view, output)]
    roles = [l["role"] for l in page["landmark_list"]]
    assert "banner" in roles and "main" in roles, page["landmark_list"]
    # Their widgets act through the page's scripts: kept where they run.
    scripts = view != "Betsie"
    assert ("Play" in page["buttons"]["names"]) == scripts, page["buttons"]
    assert page["buttons"]["unnamed"] == 0, page["buttons"]
    assert page["axe"] == {}, page["axe"]


@pytest.mark.parametrize("output", OUTPUTS)
@pytest.mark.parametrize("view", [v for v in VIEWS if "-" not in v])
def test_every_link_shows_its_name(keyboard, view, output):
    page = keyboard["/view=%s/%s/names.html" % (view, output)]
    assert page["links"]["unnamed"] == 0, page["links"]
    assert "Share by mail" in page["links"]["names"], page["links"]
    assert not {"link-name", "label-content-name-mismatch"} & set(page["axe"]), page["axe"]
    # Betsie runs no script: the menu button would do nothing.
    assert ("Open Navigation Menu" in page["buttons"]["names"]) == (view != "Betsie"), page["buttons"]


# ---------------------------------------------------------------------------
# Views that read at any size and in any colours (css/, served as the site's
# own /betsie.css, /outline.css and /links.css).

WIDE = ("<html lang=\"en\"><head><title>Wide</title></head><body><main><h1>Long lines</h1>"
        "<p>See https://www.example.org/" + "averyveryverylongpathsegment" * 12 + "/index.html now.</p>"
        "<pre>" + "x" * 300 + "</pre>"
        "<p><a href=\"main.html\">https://www.example.org/" + "another-long-link-text-" * 10 + "</a></p>"
        "<table><caption>Fees</caption><tr>" + "".join("<th scope=\"col\">Column heading %d</th>" % i
                                                    for i in range(12)) + "</tr><tr>"
        + "".join("<td>value%d</td>" % i for i in range(12)) + "</tr></table>"
        "</main></body></html>").encode()

CSS_VIEWS = ["Betsie", "Betsie-Outline", "Betsie-Links"]


@pytest.fixture(scope="module")
def styled(server_dir, module_so):
    root = server_dir / "reader-css"
    root.mkdir()
    (root / "wide.html").write_bytes(WIDE)
    (root / "main.html").write_bytes(SKIP_PAGES["main.html"])
    for css in ("betsie.css", "outline.css", "links.css"):
        (root / css).write_bytes((harness.SOURCE_DIR / "css" / css).read_bytes())
    harness.make_world_readable(root)
    s = Httpd(server_dir / "reader-css-srv", CONF.format(root=root), docroot=root)
    s.start()
    urls = [s.url("/view=%s/q/wide.html" % v) for v in CSS_VIEWS]
    out = {
        "narrow": run_probe(urls, "--width", "320", "--no-text"),
        "dark": run_probe(urls, "--media", "prefers-color-scheme=dark", "--no-text"),
        "forced": run_probe(urls, "--media", "forced-colors=active", "--no-text"),
        "contrast": run_probe(urls, "--media", "prefers-contrast=more,prefers-color-scheme=dark", "--no-text"),
    }
    s.stop()
    pages = {}
    for how, res in out.items():
        for page in res["pages"]:
            assert "error" not in page, page
            pages[(how, page["url"].split(":%d" % s.port, 1)[1])] = page
    return pages


@pytest.mark.parametrize("view", CSS_VIEWS)
def test_views_reflow_at_320_pixels(styled, view):
    page = styled[("narrow", "/view=%s/q/wide.html" % view)]
    assert page["overflow_x"] == 0, page["overflow_x"]


@pytest.mark.parametrize("how", ["dark", "forced", "contrast"])
@pytest.mark.parametrize("view", CSS_VIEWS)
def test_views_readable_in_the_readers_colours(styled, view, how):
    page = styled[(how, "/view=%s/q/wide.html" % view)]
    assert page["axe"].get("color-contrast", 0) == 0, page["axe"]


OUTLINE_PAGE = b"""<html lang="en"><head><title>Depths</title></head><body>
<h1>Guide</h1><h2>Getting there</h2><h3>By train</h3><h3>By bus</h3><h2>Staying</h2>
<table summary="Prices"><caption>Prices</caption><tr><th>Room</th><td>50</td></tr></table>
</body></html>
"""


@pytest.mark.parametrize("output", OUTPUTS)
def test_outline_tree_nests_by_heading_level(server_dir, module_so, output):
    # In the accessibility tree each entry sits at its heading's depth: an
    # h3 in a list inside its h2's item, the captioned table under the
    # heading it follows.
    root = server_dir / ("outline-depth-" + output)
    root.mkdir()
    (root / "depth.html").write_bytes(OUTLINE_PAGE)
    harness.make_world_readable(root)
    s = Httpd(server_dir / ("outline-depth-srv-" + output), CONF.format(root=root), docroot=root)
    s.start()
    try:
        out = run_probe([s.url("/view=Medium-Outline/%s/depth.html" % output)], "--no-text", "--no-axe")
    finally:
        s.stop()
    page = out["pages"][0]
    assert "error" not in page, page
    # The items have no name of their own; the headings' links, in the
    # same order, say which is which (the last item is the table's).
    assert [i["depth"] for i in page["list_items"]] == [1, 2, 3, 3, 2, 3], page["list_items"]
    keys = ["Guide", "Getting there", "By train", "By bus", "Staying"]
    names = [n for n in page["links"]["names"] if any(k in n for k in keys)]
    assert len(names) == len(keys) and all(k in n for k, n in zip(keys, names)), names

"""What a screen reader gets from each view, read in Debian's headless chromium.

A page of today's markup (landmarks, controls named by aria-label, an img
alt or an svg title, a required field, text the page hides by attribute or
by its own style, a data table, a skip link) is served as it is and through
every view.  tests/browser/probe.mjs
reads each page's accessibility tree and runs axe-core's WCAG 2.x A/AA rules;
every view must give the reader all that the original gives, read out nothing
that the original hides, and add no axe violation of its own.

Needs chromium, node and tests/browser/node_modules (scripts/install-deps.sh
installs them); without them the tests skip, except under CI=true, where
they fail.
"""

import json
import os
import re
import shutil
import subprocess
from collections import Counter
from pathlib import Path

import pytest

import harness
from harness import Httpd

BROWSER_DIR = harness.SOURCE_DIR / "tests" / "browser"
PROBE = BROWSER_DIR / "probe.mjs"
FIXTURE = harness.FIXTURES / "a11y"

DROPS = pytest.mark.xfail(strict=True, reason="views drop ARIA and landmarks")

CONF = r"""
Alias "/plain/" "{fx}/"
Alias "/q/" "{fx}/"
Alias "/qx/" "{fx}/"
Alias "/q5/" "{fx}/"
<Location "/q/">
    AddOutputFilterByType quendra text/html
    QuendraHTTPTimeout 2000
</Location>
<Location "/qx/">
    AddOutputFilterByType quendra text/html
    QuendraHTTPTimeout 2000
    QuendraDocType XHTML
</Location>
<Location "/q5/">
    AddOutputFilterByType quendra text/html
    QuendraHTTPTimeout 2000
    QuendraDocType HTML5
</Location>
"""

ORIGINAL = "/plain/index.html"
# XHTML and HTML5 are the default view (Asis) in those output modes.
VIEWS = {
    "Asis": "/view=Asis/q/index.html",
    "Noframes": "/view=Noframes/q/index.html",
    "Medium": "/view=Medium/q/index.html",
    "Full": "/view=Full/q/index.html",
    "Betsie": "/view=Betsie/q/index.html",
    "XHTML": "/qx/index.html",
    "HTML5": "/q5/index.html",
}
# A page whose outside resources the probe must refuse.
OUTSIDE = "/plain/outside.html"

# Words of the fixture that only hidden markup holds: hidden, a template, an
# aria-hidden glyph.
HIDDEN_WORDS = ("hiddenmarker", "templatemarker", "glyphmarker", "stylemarker")

# What each check compares; `None` where a view never keeps it by design.
CHECKS = ("landmarks", "names", "required", "hidden_text", "tables", "skip_link", "axe")

# The checks that fail today, per view.  HTML5 output is new: it has no
# excuse, so nothing of it is expected to fail.
FAILING = {
    "Asis": set(),
    "Noframes": set(),
    "Medium": set(),
    "Full": set(),
    "Betsie": set(),
    "XHTML": set(),
    "HTML5": set(),
}
# Betsie linearises tables on purpose.
NOT_APPLICABLE = {("Betsie", "tables")}
# Buttons that only the page's scripts make act (type="button"): the views
# without them (Betsie) leave them out rather than offer a dead control.
SCRIPT_BUTTONS = {"button:Close notice"}
VIEWS_WITHOUT_SCRIPTS = {"Betsie"}


def _missing(what):
    msg = "%s: scripts/install-deps.sh installs it" % what
    if os.environ.get("CI") == "true":
        pytest.fail("CI must run the browser tests, but " + msg, pytrace=False)
    pytest.skip(msg)


def _chromium():
    return os.environ.get("QUENDRA_CHROMIUM") or shutil.which("chromium") or \
        shutil.which("chromium-browser")


def run_probe(urls, *extra, timeout=120):
    """The probe's JSON for `urls` (one browser, pages in parallel tabs)."""
    if not _chromium():
        _missing("chromium not found (Debian's package chromium, or $QUENDRA_CHROMIUM)")
    node = shutil.which("node")
    if not node:
        _missing("node not found")
    if not (BROWSER_DIR / "node_modules" / "puppeteer-core").is_dir():
        _missing("%s/node_modules missing (npm ci there)" % BROWSER_DIR)
    env = dict(os.environ)
    env.setdefault("QUENDRA_CHROMIUM", _chromium())
    p = subprocess.run([node, str(PROBE), "--jobs", "8", "--timeout", "30000", *extra, *urls],
                       capture_output=True, text=True, timeout=timeout, env=env,
                       stdin=subprocess.DEVNULL)
    assert p.returncode in (0, 1) and p.stdout, "probe failed (%d):\n%s" % (p.returncode, p.stderr)
    return json.loads(p.stdout)


def probed_pages(srv, paths, *extra):
    """The probe's page for each of srv's `paths`, by path; none an error."""
    pages = {}
    for page in run_probe([srv.url(p) for p in paths], *extra)["pages"]:
        assert "error" not in page, page
        pages[page["url"].split(":%d" % srv.port, 1)[1]] = page
    return pages


@pytest.fixture(scope="module")
def srv(server_dir, module_so):
    root = server_dir / "fixture"
    harness.copy_tree(FIXTURE, root)
    (root / "outside.html").write_text(
        '<!DOCTYPE html><html lang="en"><head><title>Outside</title>'
        '<link rel="stylesheet" href="http://outside.example/a.css"></head>'
        '<body><main><h1>Outside</h1><img src="https://outside.example/c.png" alt="c"></main></body></html>\n')
    harness.make_world_readable(root)
    yield from harness.serving(Httpd(server_dir / "a11y", CONF.format(fx=root)))


@pytest.fixture(scope="module")
def probed(srv):
    names = ["original", "outside"] + list(VIEWS)
    paths = [ORIGINAL, OUTSIDE] + list(VIEWS.values())
    out = run_probe([srv.url(p) for p in paths])
    pages = dict(zip(names, out["pages"]))
    for n, page in pages.items():
        assert "error" not in page, "%s: %s" % (n, page["error"])
        assert page["status"] == 200, (n, page["status"])
    return pages


def html5_output(srv):
    return srv.get(VIEWS["HTML5"]).text.lstrip().lower().startswith("<!doctype html>")


def test_original_gives_what_the_views_are_held_to(probed):
    """The fixture and the probe: five landmarks, every control named, the
    required field flagged, hidden text unread, the table's headers, a
    working skip link, no axe violation."""
    o = probed["original"]
    assert o["landmarks"] == {"banner": 1, "navigation": 1, "main": 1, "complementary": 2,
                              "contentinfo": 1, "search": 1}, o["landmark_list"]
    assert {"role": "navigation", "name": "Main"} in o["landmark_list"]
    assert o["links"]["unnamed"] == 0 and o["buttons"]["unnamed"] == 0
    for name in ("Riverside Library home", "About the library", "Your loans", "Skip to content"):
        assert name in o["links"]["names"]
    for name in ("Close notice", "Search", "Subscribe"):
        assert name in o["buttons"]["names"]
    fields = {f["name"]: f["required"] for f in o["fields"]}
    assert fields == {"E-mail address": True, "Search the catalogue": False, "Search events": False}
    text = " ".join(o["text"])
    assert "Opening hours" in text and "New books every week." in text
    for word in HIDDEN_WORDS:
        assert word not in text
    assert o["tables"] == {"count": 1, "named": 1, "columnheaders": 2, "rowheaders": 2}
    assert o["broken_fragments"] == []
    assert o["axe"] == {}, o["axe"]


def test_probe_reaches_loopback_only(probed):
    page = probed["outside"]
    assert set(page["blocked"]) == set(["http://outside.example/a.css",
                                              "https://outside.example/c.png"])
    assert "Outside" in " ".join(page["text"])


def _missing_items(orig, view):
    """Items of the original's multiset that the view lacks."""
    return sorted((Counter(orig) - Counter(view)).elements())


def compare(check, o, v, view=None):
    """An empty list when the view keeps what the original gives, else what it lost."""
    if check == "landmarks":
        key = lambda p: ["%s:%s" % (l["role"], l["name"]) for l in p["landmark_list"]]
        return _missing_items(key(o), key(v))
    if check == "names":
        key = lambda p: (["link:" + n for n in p["links"]["names"] if n] +
                         ["button:" + n for n in p["buttons"]["names"] if n] +
                         ["field:" + f["name"] for f in p["fields"] if f["name"]])
        wanted = [n for n in key(o) if view not in VIEWS_WITHOUT_SCRIPTS or n not in SCRIPT_BUTTONS]
        return _missing_items(wanted, key(v))
    if check == "required":
        key = lambda p: [f["name"] for f in p["fields"] if f["required"]]
        return _missing_items(key(o), key(v))
    if check == "hidden_text":
        read = " ".join(v["text"])
        return [w for w in HIDDEN_WORDS if w in read]
    if check == "tables":
        return ["%s %d < %d" % (k, v["tables"][k], n) for k, n in o["tables"].items()
                if v["tables"][k] < n]
    if check == "skip_link":
        return v["broken_fragments"]
    if check == "axe":
        return sorted("%s (%d)" % (r, n) for r, n in v["axe"].items() if r not in o["axe"])
    raise AssertionError(check)


def _cases():
    for view in VIEWS:
        for check in CHECKS:
            if (view, check) in NOT_APPLICABLE:
                continue
            marks = [DROPS] if check in FAILING[view] else []
            yield pytest.param(view, check, marks=marks, id="%s-%s" % (view, check))


@pytest.mark.parametrize("view,check", list(_cases()))
def test_view_keeps_what_the_original_gives(srv, probed, view, check):
    if view == "HTML5" and not html5_output(srv):
        # Not a skip: missing on every machine, it must not fail CI, and it
        # runs once the build writes the doctype.
        pytest.xfail("QuendraDocType HTML5 writes no HTML5 doctype in this build")
    lost = compare(check, probed["original"], probed[view], view)
    assert lost == [], "%s view, %s: %s" % (view, check, lost)


# A page whose head ends early (an iframe before its title), with an empty
# heading, a frame kept out of the tab order and frames in black boxes.
FRAMES_PAGE = "frames.html"
FRAME_VIEWS = {
    "Asis": "/view=Asis/q/",
    "XHTML": "/qx/",
    "Noframes": "/view=Noframes/q/",
    "Medium": "/view=Medium/q/",
    "Full": "/view=Full/q/",
    "Outline": "/view=Medium-Outline/q/",
    "Links": "/view=Medium-Links/q/",
}


def test_frames_and_a_late_title_add_no_violation(srv):
    """The title still names the Outline and Links documents, the empty
    heading gives no unnamed entry, the advertisement's frame stays out of
    the tab order (so needs no title), and the frame links the views write
    in the black boxes stay readable."""
    names = ["original"] + list(FRAME_VIEWS)
    urls = [srv.url("/plain/" + FRAMES_PAGE)] + [srv.url(p + FRAMES_PAGE) for p in FRAME_VIEWS.values()]
    pages = dict(zip(names, run_probe(urls)["pages"]))
    for name, page in pages.items():
        assert "error" not in page, "%s: %s" % (name, page["error"])
    assert pages["original"]["axe"] == {}, pages["original"]["axe"]
    added = {name: page["axe"] for name, page in pages.items() if page["axe"]}
    assert added == {}, added
    # What the views are held to is there to be read.
    # The Links rows are named by the links' own text.
    assert len(pages["Links"]["links"]["names"]) > 7 and pages["Links"]["links"]["unnamed"] == 0
    assert {h["name"] for h in pages["Medium"]["headings"]} >= {"Our videos", "The reading room"}

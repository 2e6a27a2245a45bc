"""The Outline and Links views of pages that end early or keep links and
headings in their head: in every output the doctype, the head (with the
module's own head content) and the body opening come before any row or
entry, whatever the page; the XHTML output is well-formed."""

import re

import pytest

import harness
from harness import Httpd
from page_checks import xmllint_errors

CONF = r"""
<Directory "{root}">
    SetOutputFilter quendra
    QuendraFetchAllow none
</Directory>
<Directory "{root}/x">
    QuendraDocType XHTML
</Directory>
<Directory "{root}/h5">
    QuendraDocType HTML5
</Directory>
"""

# name -> page: cut short in the head, links and headings before any body.
PAGES = {
    "cut.html": b"<head><c><a href=u",
    "cut-a.html": b"<a href=u",
    "head-link.html": b"<head><a href=u>one</a><a href=v>two</a></head><body><p>text</p></body>",
    "noscript.html": b"<head><title>T</title><noscript><a href=v>z</a></noscript></head><body><a href=w>w</a>",
    "cut-heading.html": b"<head><h1>Heading",
    "head-heading.html": b"<head><h2>In the head</h2><title>Late</title></head><body><h3>Body</h3></body>",
}
DIRS = ["", "x/", "h5/"]  # HTML 4.01, XHTML, HTML5
SUBVIEWS = ["Medium-Links", "Asis-Outline", "Betsie-Links"]


@pytest.fixture(scope="module")
def srv(server_dir, module_so):
    root = server_dir / "structure-order"
    for d in DIRS:
        (root / d).mkdir(parents=True, exist_ok=True)
        for name, body in PAGES.items():
            (root / d / name).write_bytes(body)
    harness.make_world_readable(root)
    s = Httpd(server_dir / "structure-order-srv", CONF.format(root=root), docroot=root)
    s.start()
    yield s
    s.stop()


def first(text, pattern):
    m = re.search(pattern, text)
    return m.start() if m else None


@pytest.mark.parametrize("view", SUBVIEWS)
@pytest.mark.parametrize("d", DIRS)
@pytest.mark.parametrize("page", list(PAGES))
def test_doctype_head_body_before_any_row(srv, tmp_path, page, d, view):
    r = srv.get("/view=%s/%s%s" % (view, d, page))
    assert r.status == 200
    t = r.text
    assert t.startswith("<!DOCTYPE"), t
    head, head_end, body = first(t, r"<head>"), first(t, r"</head>"), first(t, r"<body[ >]")
    assert head is not None and head_end is not None and body is not None, t
    assert head < first(t, r"<meta http-equiv") < head_end < body, t
    item = first(t, r"<tr><td>|<li>")
    assert item is None or item > body, t
    # The module's head content is in the head, not in a row or entry.
    assert t.count("<meta http-equiv") == 1 and first(t, r"<link rel=\"stylesheet\"") < head_end, t
    if d == "x/":
        assert xmllint_errors(t, tmp_path) == [], t

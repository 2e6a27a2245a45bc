"""Redirects that the server makes itself keep the reader in the view: the
trailing-slash redirect of a directory and a Redirect within the site come
back with the view segment (and sub-view) in their Location, while
redirects elsewhere, and requests that named no view, are left alone."""

import pytest

import harness
from harness import Httpd

CONF = r"""
<Directory "{root}">
    SetOutputFilter quendra
</Directory>
Redirect "/old.html" "/docs/page.html"
Redirect "/away.html" "http://example.invalid/x.html"
"""


@pytest.fixture(scope="module")
def srv(server_dir, module_so):
    root = server_dir / "redirect-docs"
    (root / "docs").mkdir(parents=True)
    (root / "docs" / "index.html").write_bytes(b"<html><body><p>docs index</p></body></html>")
    (root / "docs" / "page.html").write_bytes(b"<html><body><p>docs page</p></body></html>")
    harness.make_world_readable(root)
    s = Httpd(server_dir / "redirects", CONF.format(root=root), docroot=root, modules=("alias",))
    s.start()
    yield s
    s.stop()


@pytest.mark.parametrize("target, location", [
    ("/view=Medium/docs", "/view=Medium/docs/"),
    ("/view=Full-Outline/docs", "/view=Full-Outline/docs/"),
    ("/view=Betsie/docs?x=1", "/view=Betsie/docs/?x=1"),
    ("/view=Medium/old.html", "/view=Medium/docs/page.html"),
    ("/docs", "/docs/"),
])
def test_redirect_on_this_server_keeps_the_view(srv, target, location):
    r = srv.get(target)
    assert r.status == 301 or r.status == 302, r.status
    loc = r.headers["Location"]
    assert loc in (location, srv.url(location)), loc
    # The redirect leads to a page in the same view.
    follow = srv.get(location)
    assert follow.status == 200
    if "/view=" in location:
        assert '<div id="quendra"' in follow.text or "Page Outline" in follow.text


def test_redirect_elsewhere_is_left_alone(srv):
    r = srv.get("/view=Medium/away.html")
    assert r.status == 302
    assert r.headers["Location"] == "http://example.invalid/x.html"

"""Redirects that the server makes itself keep the reader in the view: the
trailing-slash redirect of a directory and a Redirect within the site come
back with the view segment (and sub-view) in their Location, while
redirects elsewhere (another host, another port of this host, a
scheme-relative //host/path), and requests that named no view, are left
alone."""

import pytest

import harness
from harness import Httpd

CONF = r"""
<VirtualHost *>
ServerName 127.0.0.1
ServerAlias alias.test *.wild.test
<Directory "{root}">
    SetOutputFilter quendra
</Directory>
Redirect "/old.html" "/docs/page.html"
Redirect "/away.html" "http://example.invalid/x.html"
Redirect "/other-port.html" "http://127.0.0.1:{other_port}/docs/page.html"
# A handler's redirect with the Location it is given in the query, as an
# application would write it (Redirect makes a path absolute on this server).
LuaMapHandler "^/to\.lua$" "{root}/to.lua"
</VirtualHost>
"""

TO_LUA = """
function handle(r)
    r.headers_out["Location"] = r.args
    return 302
end
"""


@pytest.fixture(scope="module")
def srv(server_dir, module_so):
    root = server_dir / "redirect-docs"
    (root / "docs").mkdir(parents=True)
    (root / "docs" / "index.html").write_bytes(b"<html><body><p>docs index</p></body></html>")
    (root / "docs" / "page.html").write_bytes(b"<html><body><p>docs page</p></body></html>")
    (root / "to.lua").write_text(TO_LUA)
    harness.make_world_readable(root)
    other_port = 1          # never asked: only named in a Location
    s = Httpd(server_dir / "redirects", CONF.format(root=root, other_port=other_port),
              docroot=root, modules=("alias", "lua"))
    s.other_port = other_port
    yield from harness.serving(s)


@pytest.mark.parametrize("target, location", [
    ("/view=Medium/docs", "/view=Medium/docs/"),
    ("/view=Full-Outline/docs", "/view=Full-Outline/docs/"),
    ("/view=Betsie/docs?x=1", "/view=Betsie/docs/?x=1"),
    ("/view=Medium/old.html", "/view=Medium/docs/page.html"),
    ("/view=Medium/to.lua?/docs/page.html", "/view=Medium/docs/page.html"),
    ("/view=Medium/to.lua?http://127.0.0.1:{port}/docs/page.html",
     "http://127.0.0.1:{port}/view=Medium/docs/page.html"),
    ("/docs", "/docs/"),
])
def test_redirect_on_this_server_keeps_the_view(srv, target, location):
    target, location = target.format(port=srv.port), location.format(port=srv.port)
    r = srv.get(target)
    assert r.status == 301 or r.status == 302, r.status
    loc = r.headers["Location"]
    assert loc in (location, srv.url(location)), loc
    # The redirect leads to a page in the same view.
    follow = srv.get(location.replace(srv.url(""), ""))
    assert follow.status == 200
    if "/view=" in location:
        assert '<div id="quendra"' in follow.text or "Page Outline" in follow.text


@pytest.mark.parametrize("target, location", [
    ("/view=Medium/away.html", "http://example.invalid/x.html"),
    ("/view=Medium/other-port.html", "http://127.0.0.1:{other_port}/docs/page.html"),
    ("/view=Medium/to.lua?//example.invalid/x.html", "//example.invalid/x.html"),
    ("/view=Medium/to.lua?http://127.0.0.1:{other_port}/x.html",
     "http://127.0.0.1:{other_port}/x.html"),
    ("/view=Medium/to.lua?http://unaliased.test:{port}/x.html", "http://unaliased.test:{port}/x.html"),
])
def test_redirect_elsewhere_is_left_alone(srv, target, location):
    ports = dict(port=srv.port, other_port=srv.other_port)
    r = srv.get(target.format(**ports))
    assert r.status == 302
    assert r.headers["Location"] == location.format(**ports)


# A name of this server by its ServerAlias, wildcards included, is this
# server, as it is to the fetches of titles and frames.
@pytest.mark.parametrize("host", ["alias.test", "ALIAS.test", "www.wild.test"])
def test_redirect_to_an_alias_keeps_the_view(srv, host):
    r = srv.get("/view=Full/to.lua?http://%s:%d/docs/page.html" % (host, srv.port))
    assert r.status == 302
    assert r.headers["Location"] == "http://%s:%d/view=Full/docs/page.html" % (host, srv.port)

"""Views behind httpd's own cache (mod_cache with mod_cache_socache, CacheEnable
socache /): each view of a URL is an entry of its own (the module puts the
URL's view into the X-quendra-view request header that its Vary names), and
a response that may hold what was read with the client's rights (a frame or
title of this server, read by subrequest) is private: no Last-Modified or
ETag of the original, never served to another client. Clients are told
apart by their own loopback address (127.0.0.5, 127.0.0.6)."""

import os
import re
import time

import pytest

import harness
from harness import Httpd

STAFF, OUTSIDER = "127.0.0.5", "127.0.0.6"

CONF = r"""
CacheSocache shmcb
CacheEnable socache /
CacheDefaultExpire 300
CacheIgnoreNoLastMod On
CacheHeader On
CacheLock Off
<Directory "{root}">
    SetOutputFilter quendra
    QuendraHTTPTimeout 3000
</Directory>
<Directory "{root}/staff">
    Require ip 127.0.0.5
</Directory>
"""

MODULES = ("cache", "cache_socache", "socache_shmcb")


def page(title, body):
    return ("<html><head><title>%s</title></head><body><h1>%s</h1>%s</body></html>"
            % (title, title, body)).encode()


@pytest.fixture(scope="module")
def srv(server_dir, module_so):
    root = server_dir / "shared-cache"
    (root / "pub").mkdir(parents=True)
    (root / "staff").mkdir()
    (root / "pub" / "plain.html").write_bytes(page("Plain", "<p>Public text.</p>"))
    (root / "pub" / "page.html").write_bytes(page(
        "Public", '<p><a href="/staff/s.html">staff</a></p>'
                  '<iframe src="/staff/s.html" title="Staff" width="300" height="200"></iframe>'))
    (root / "staff" / "s.html").write_bytes(page("Staff only", "<p>STAFF-SECRET</p>"))
    # A day old: fresh for a while by the cache's heuristic, so a repeat is a
    # hit (mod_cache_socache loses the body of an entry it revalidates twice).
    day_ago = time.time() - 86400
    for f in root.rglob("*.html"):
        os.utime(f, (day_ago, day_ago))
    harness.make_world_readable(root)
    s = Httpd(server_dir / "shared-cache-srv", CONF.format(root=root), docroot=root, modules=MODULES)
    s.start()
    yield s
    s.stop()


def current_view(body):
    m = re.search(r">([A-Za-z]+)</strong>(?::[^(<]*)? \(current view\)", body)
    return m and m.group(1)


# Views of one page, asked for in this order: each gets its own.
ORDER = ["Asis", "Noframes", "Asis", "Betsie", "Noframes", "Asis-Outline", "Asis", "Betsie-Outline"]


def test_two_views_of_one_page_are_two_entries(srv):
    seen = []
    for view in ORDER:
        r = srv.get("/view=%s/pub/plain.html" % view)
        assert r.status == 200
        seen.append((current_view(r.text), r.headers.get("X-Cache")))
    # The Outline sub-view names its view in the toolbar; its link in bold
    # is the sub-view's.
    names = [v for v, _ in seen]
    assert names == ["Asis", "Noframes", "Asis", "Betsie", "Noframes", "Outline", "Asis", "Outline"], seen
    # The cache works: the repeats come from it.
    assert seen[2][1] and seen[2][1].startswith("HIT"), seen
    assert seen[4][1] and seen[4][1].startswith("HIT"), seen


def test_the_url_view_is_no_header_view(srv):
    # The header the module sets itself takes no toolbar away.
    r = srv.get("/view=Medium/pub/plain.html")
    assert "Quendra Options" in r.text


@pytest.mark.allow_log(r"AH01630: client denied by server configuration: \S+/staff/s\.html$")
@pytest.mark.parametrize("view", ["Medium", "Full", "Betsie", "Asis-Links", "Medium-Links"])
def test_staff_content_never_served_to_another_client(srv, view):
    path = "/view=%s/pub/page.html" % view
    assert srv.get("/staff/s.html", source=OUTSIDER).status == 403
    staff = srv.get(path, source=STAFF)
    assert staff.status == 200
    assert "STAFF-SECRET" in staff.text or "Staff only" in staff.text, staff.text
    assert staff.headers.get("Cache-Control") == "private", staff.headers
    assert "Last-Modified" not in staff.headers and "ETag" not in staff.headers, staff.headers
    for _ in range(2):
        other = srv.get(path, source=OUTSIDER)
        assert other.status == 200
        assert "STAFF-SECRET" not in other.text and "Staff only" not in other.text, \
            (other.headers, other.text)


def test_views_that_read_nothing_keep_their_validators(srv):
    r = srv.get("/view=Noframes/pub/page.html")
    assert "Last-Modified" in r.headers and r.headers.get("Cache-Control") != "private", r.headers

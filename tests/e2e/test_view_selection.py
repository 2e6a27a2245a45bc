"""The view segment in a real httpd: cut before the URL is mapped, so that file
mapping, the handler and the access log's path never see it, while the
request line keeps it; odd targets still get a path the server accepts; and
for forward-proxy requests the cut and the proxy's file name are right
whichever post-read hook runs first."""

import re

import pytest

import harness
from harness import Httpd, Origin

# What the server itself made of the request, reported by mod_headers after
# fixups: r->uri and r->filename.
SEEN = r"""
Header always set X-Seen-Uri "expr=%{REQUEST_URI}"
Header always set X-Seen-File "expr=%{REQUEST_FILENAME}"
<Location "/server-info">
    SetHandler server-info
    Require ip 127.0.0.1
</Location>
"""

PROXY = harness.forward_proxy_conf(quendra=False)

ORDERS = ["quendra_after_proxy", "quendra_before_proxy"]

PAGE = b"<html><body><p>docs page</p></body></html>\n"
ROOT = b"<html><body><p>root page</p></body></html>\n"


def fill_docroot(root):
    (root / "docs").mkdir(parents=True, exist_ok=True)
    (root / "docs" / "page.html").write_bytes(PAGE)
    (root / "index.html").write_bytes(ROOT)
    harness.make_world_readable(root)


@pytest.fixture(scope="module")
def site(server_dir, module_so):
    s = Httpd(server_dir / "site", SEEN, modules=("info",))
    fill_docroot(s.docroot)
    yield from harness.serving(s)


@pytest.fixture(scope="module")
def origin(server_dir, module_so):
    root = server_dir / "origin-docs"
    fill_docroot(root)
    yield from harness.serving(Origin(server_dir / "origin", root))


@pytest.fixture(scope="module")
def proxies(server_dir, origin):
    out = {}
    for order in ORDERS:
        p = Httpd(server_dir / order, SEEN + PROXY, modules=harness.PROXY_MODULES + ("info",),
                  quendra_first=(order == "quendra_before_proxy"))
        fill_docroot(p.docroot)
        out[order] = p
    yield from harness.serving_all(out)


def last_access(srv, count_before, target):
    line = srv.wait_access_line(target, since=count_before)
    assert line, "no access-log line for %s in %s" % (target, srv.access_log_lines()[count_before:])
    return line


def access_fields(line):
    m = re.match(r'^\S+ "([^"]*)" (\S+) ', line)
    assert m, line
    return m.group(1), m.group(2)


# (target, status, body, uri the server works with)
MAPPED = [
    ("/view=Medium/docs/page.html", 200, PAGE, "/docs/page.html"),
    ("/view=Full-Links/docs/page.html", 200, PAGE, "/docs/page.html"),
    ("/view=FullOutline/docs/page.html", 200, PAGE, "/docs/page.html"),
    ("/view=Full-/docs/page.html", 200, PAGE, "/docs/page.html"),
    ("/view=Medium/docs/page.html?a=1&b=/view=Full", 200, PAGE, "/docs/page.html"),
    ("/docs/page.html?next=/view=Full/docs/", 200, PAGE, "/docs/page.html"),
    ("/view=Mediumx/docs/page.html", 200, PAGE, "/docs/page.html"),
    # Nothing after the segment: the site root.
    ("/view=Medium", 200, ROOT, "/index.html"),
    ("/view=Betsie?x=1", 200, ROOT, "/index.html"),
    ("/view=Asis/", 200, ROOT, "/index.html"),
    # Not a segment: mapped as written.
    ("/view=medium/docs/page.html", 404, None, "/view=medium/docs/page.html"),
    ("/view=M/docs/page.html", 404, None, "/view=M/docs/page.html"),
    # The first segment only.
    ("/view=Full/view=Medium/docs/page.html", 404, None, "/view=Medium/docs/page.html"),
]


@pytest.mark.parametrize("target,status,body,uri", MAPPED)
def test_segment_is_cut_before_mapping(site, target, status, body, uri):
    before = len(site.access_log_lines())
    r = site.get(target)
    assert r.status == status, (target, r.status)
    if body is not None:
        assert r.body == body
    seen_uri = r.headers["X-Seen-Uri"]
    assert seen_uri == uri
    if status == 200:
        assert r.headers["X-Seen-File"] == str(site.docroot) + uri
    request_line, logged_path = access_fields(last_access(site, before, target))
    assert logged_path == uri
    assert request_line == "GET %s HTTP/1.1" % target


# Bad input: answered, and whatever is left is a path.
ODD = [
    b"/view=Med%69um/docs/page.html",
    b"/view=Medium%2Fdocs/page.html",
    b"/view=Med\xc3\xa9/docs/page.html",
    b"/view=\xc3\x89tude/docs/page.html",
    b"/view=Medium.html",
    b"/docs/view=Medium\"<b>'/page.html",
    b"//view=Medium/docs/page.html",
    b"/docs/page.html?",
    b"/view=Medium/docs/page.html?" + b"q" * 6000,
    b"/view=B" + b"x" * 5000 + b"/docs/page.html",
]


@pytest.mark.parametrize("target", ODD, ids=lambda t: t[:40].decode("latin-1"))
def test_odd_targets_are_answered_with_a_path(site, target):
    r = site.get(raw_target=target)
    assert r.status in (200, 301, 403, 404), (target[:60], r.status)
    seen = r.headers.get("X-Seen-Uri")
    assert seen is not None and seen.startswith("/"), seen
    assert "/view=" not in seen or b"/view=\xc3" in target


def test_long_view_name_is_cut_whole(site):
    r = site.get(raw_target=b"/view=B" + b"x" * 5000 + b"/docs/page.html")
    assert r.status == 200
    assert r.body == PAGE


def test_absolute_form_for_this_server_is_no_proxy_request(site):
    r = site.get("/view=Medium/docs/page.html", raw_target="http://127.0.0.1:%d/view=Medium"
                 "/docs/page.html" % site.port)
    assert r.status == 200
    assert r.body == PAGE
    assert r.headers["X-Seen-Uri"] == "/docs/page.html"
    assert r.headers["X-Seen-File"] == str(site.docroot) + "/docs/page.html"


def post_read_order(srv):
    """Module names of the post-read-request hooks, as mod_info lists them."""
    text = srv.get("/server-info?hooks").text
    section = text[text.index("Post-Read Request"):]
    section = section[:section.index("Header Parse")]
    return re.findall(r"mod_[a-z_]+\.(?:cpp|c)\b", section)


def test_both_hook_orders_are_really_exercised(proxies):
    for order, p in proxies.items():
        names = post_read_order(p)
        q, proxy = names.index("mod_quendra.cpp"), names.index("mod_proxy.c")
        assert (q < proxy) == (order == "quendra_before_proxy"), names


PROXIED = [
    ("/view=Medium/docs/page.html", "/docs/page.html", PAGE),
    ("/view=Full-Links/docs/page.html?x=1", "/docs/page.html?x=1", PAGE),
    ("/docs/view=Betsie/page.html", "/docs/page.html", PAGE),
    ("/view=Medium", "/", ROOT),
    ("/view=Medium?x=2", "/?x=2", ROOT),
    ("/docs/page.html?u=/view=Full", "/docs/page.html?u=/view=Full", PAGE),
    ("/view=Full/view=Medium/docs/page.html", "/view=Medium/docs/page.html", None),
]


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("path,fetched,body", PROXIED)
def test_proxy_request_in_either_hook_order(proxies, origin, order, path, fetched, body):
    p = proxies[order]
    base = "http://127.0.0.1:%d" % origin.port
    o_before = len(origin.access_log_lines())
    p_before = len(p.access_log_lines())
    r = p.get(path, proxy=origin)
    if body is not None:
        assert r.status == 200, r.text
        assert r.body == body
    # The origin is asked for the target without the segment, query and all.
    request_line, _ = access_fields(last_access(origin, o_before, fetched))
    assert request_line == "GET %s HTTP/1.1" % fetched
    assert r.headers["X-Seen-File"] == "proxy:" + base + fetched
    request_line, logged = access_fields(last_access(p, p_before, base + path))
    assert request_line == "GET %s%s HTTP/1.1" % (base, path)
    assert logged == base + fetched

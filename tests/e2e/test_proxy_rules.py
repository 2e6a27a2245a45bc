"""Which URL the rules see, and where the view comes from: mod_proxy's access
sections judge the URL that is fetched, view segment or not, in either order
of the two modules' hooks; only a segment of the path selects a view (a
query's "/view=" is the page's data); and the forward proxy's guard that the
README, the manual and the packaging example give is one text, an allow-list
of target hosts, and does what they say: with the list naming the test's
origin, that origin is served, and every other name of its address is
refused before any connection."""

import re
import socket
from pathlib import Path

import pytest

import harness
from harness import Httpd, Origin

PAGE = b"""<html><head><title>Page</title></head><body><h1>Page</h1>
<p><a href="/other.html">plain</a> <a href="/other.html?next=/view=Full">with query</a></p>
</body></html>
"""
SECRET = b"<html><body><p>SECRET CONTENT</p></body></html>\n"

ORDERS = ["quendra_after_proxy", "quendra_before_proxy"]

DOCS = {
    "README.md": harness.SOURCE_DIR / "README.md",
    "docs/manual.md": harness.SOURCE_DIR / "docs" / "manual.md",
    "packaging/quendra.conf": harness.SOURCE_DIR / "packaging" / "quendra.conf",
}
GUARD_LINE = re.compile(r'<ProxyMatch "(\^\(\?![^"]*)">')
# The documented guard: plain http to one of the listed hosts (an
# alternation of escaped names), on port 80 if any is given, then the path.
GUARD_SHAPE = re.compile(r"^\^\(\?!http://\((?P<hosts>[\w\\.|-]+)\)(?P<port>\(:80\)\?)\(/\|\$\)\)$")


def documented_guards():
    out = {}
    for name, path in DOCS.items():
        found = GUARD_LINE.findall(path.read_text())
        assert len(found) == 1, "%s: %d proxy guards" % (name, len(found))
        out[name] = found[0]
    return out


def guard_listing(host_re, port):
    """The documented guard with its list of hosts replaced by host_re and
    its port by the origin's."""
    guard = documented_guards()["README.md"]
    m = GUARD_SHAPE.match(guard)
    assert m, guard
    return (guard[:m.start("hosts")] + host_re + guard[m.end("hosts"):m.start("port")]
            + "(:%d)" % port + guard[m.end("port"):])


PROXY = r"""
ProxyRequests On
ProxyVia Off
<Proxy "*">
    Require ip 127.0.0.1
    SetOutputFilter quendra
    QuendraAddHandler proxy-server
</Proxy>
<ProxyMatch "{guard}">
    Require all denied
</ProxyMatch>
<ProxyMatch "^http://127\.0\.0\.1:{o}/private">
    Require all denied
</ProxyMatch>
<Proxy "http://127.0.0.1:{o}/secret/*">
    Require all denied
</Proxy>
ProxyPass "/rev/" "http://127.0.0.1:{o}/"
<Location "/rev/">
    SetOutputFilter quendra
    QuendraAddHandler proxy-server
</Location>
<Proxy "http://127.0.0.1:{o}/revprivate/*">
    Require all denied
</Proxy>
<Directory "{docroot}">
    SetOutputFilter quendra
</Directory>
"""


@pytest.fixture(scope="module")
def origin(server_dir, module_so):
    root = server_dir / "origin-docs"
    for d in ("docs", "private", "secret", "revprivate"):
        (root / d).mkdir(parents=True)
    (root / "docs" / "page.html").write_bytes(PAGE)
    for d in ("private", "secret", "revprivate"):
        (root / d / "x.html").write_bytes(SECRET)
    harness.make_world_readable(root)
    yield from harness.serving(Origin(server_dir / "origin", root))


@pytest.fixture(scope="module")
def proxies(server_dir, origin):
    guard = guard_listing(r"127\.0\.0\.1", origin.port)
    out = {}
    for order in ORDERS:
        p = Httpd(server_dir / order, "", modules=harness.PROXY_MODULES,
                  quendra_first=(order == "quendra_before_proxy"))
        p.body_conf = PROXY.format(guard=guard, o=origin.port, docroot=p.docroot)
        (p.docroot / "page.html").write_bytes(PAGE)
        (p.docroot / "index.html").write_bytes(PAGE)
        harness.make_world_readable(p.docroot)
        out[order] = p
    yield from harness.serving_all(out)


def view_in_force(r):
    """The view the toolbar marks as the one in force."""
    m = re.search(r'<strong[^>]*>(\w+)</strong>: [a-z ]+ \(current view\)</a>', r.text)
    assert m, r.text[-1500:]
    return m.group(1)


# (target path on the origin as the client writes it, expected status)
FORWARD_RULES = [
    ("/private/x.html", 403),
    ("/view=Asis/private/x.html", 403),
    ("/view=Medium-Links/private/x.html", 403),
    ("/private/view=Full/x.html", 403),
    ("/secret/x.html", 403),
    ("/view=Medium/secret/x.html", 403),
    ("/view=Medium/docs/page.html", 200),
]


DENIED = r"AH01630: client denied by server configuration: proxy:"


@pytest.mark.allow_log(DENIED)
@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("path,status", FORWARD_RULES)
def test_proxy_sections_judge_the_fetched_url(proxies, origin, order, path, status):
    before = len(origin.access_log_lines())
    r = proxies[order].get(path, proxy=origin)
    assert r.status == status, (path, r.status, r.text[:300])
    assert b"SECRET CONTENT" not in r.body
    if status == 403:
        # Refused before any connection to the origin.
        assert not origin.wait_access_line("/private/x.html", since=before, timeout=0.3)
        assert not origin.wait_access_line("/secret/x.html", since=before, timeout=0.1)


@pytest.mark.allow_log(DENIED)
@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("path", ["/rev/revprivate/x.html", "/view=Asis/rev/revprivate/x.html"])
def test_reverse_proxy_sections_judge_the_fetched_url(proxies, order, path):
    r = proxies[order].get(path)
    assert r.status == 403 and b"SECRET CONTENT" not in r.body


# (target, view in force) on a site and through the forward proxy, whose
# default view is Medium.
LOCAL_VIEWS = [
    ("/page.html?q=/view=Full", "Asis"),
    ("/page.html?next=/view=Betsie/x", "Asis"),
    ("/view=Noframes/page.html?q=/view=Full", "Noframes"),
    ("/view=Noframes?q=/view=Full", "Noframes"),
]
PROXY_VIEWS = [
    ("/docs/page.html?q=/view=Full", "Medium", "/docs/page.html?q=/view=Full"),
    ("/view=Noframes/docs/page.html?q=/view=Full", "Noframes", "/docs/page.html?q=/view=Full"),
]


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("target,view", LOCAL_VIEWS)
def test_only_the_path_selects_a_view(proxies, order, target, view):
    r = proxies[order].get(target)
    assert r.status == 200
    assert view_in_force(r) == view, target


@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("target,view,fetched", PROXY_VIEWS)
def test_only_the_path_selects_a_view_through_the_proxy(proxies, origin, order, target, view,
                                                        fetched):
    before = len(origin.access_log_lines())
    r = proxies[order].get(target, proxy=origin)
    assert r.status == 200
    assert view_in_force(r) == view, target
    line = origin.wait_access_line(fetched, since=before)
    assert line, origin.access_log_lines()[before:]


def test_links_with_a_view_in_their_query_stay_in_the_view(proxies, origin):
    r = proxies[ORDERS[0]].get("/view=Medium/page.html")
    assert '<a href="/view=Medium/other.html?next=/view=Full">with query</a>' in r.text
    # Through the proxy the browser resolves it against the origin's URL.
    r = proxies[ORDERS[0]].get("/view=Medium/docs/page.html", proxy=origin)
    assert '<a href="/view=Medium/other.html?next=/view=Full">with query</a>' in r.text


@pytest.mark.parametrize("order", ORDERS)
def test_reverse_proxied_requests_default_to_medium(proxies, order):
    r = proxies[order].get("/rev/docs/page.html")
    assert r.status == 200
    assert view_in_force(r) == "Medium"


# -- the documented guard ---------------------------------------------------

def test_every_document_gives_the_same_allow_list():
    guards = documented_guards()
    assert len(set(guards.values())) == 1, guards
    m = GUARD_SHAPE.match(guards["README.md"])
    assert m, guards
    # Its example lists other sites, never a name of this machine.
    for host in m.group("hosts").split("|"):
        assert not re.match(r"(?i)(127\\.|localhost|\\\[::1|0x|[0-9]+$)", host), host


# Targets the guard must refuse (answered 403 without any connection, so no
# address off loopback is ever reached) and loopback targets it lets through.
REFUSED = ["http://192.0.2.1/", "http://example.org/", "http://127.0.0.1.example.org/",
           "http://127.0.0.1:1@example.org/", "http://localhost.example.org/",
           "http://127.0.0.1:123456/", "ftp://127.0.0.1/"]


@pytest.mark.allow_log(DENIED, r"AH00550|AH10244|AH00126")
@pytest.mark.parametrize("target", REFUSED)
def test_documented_guard_refuses_other_targets(proxies, target):
    r = proxies[ORDERS[0]].get(raw_target=target, headers={"Host": "example.org"})
    # 400: httpd itself refuses a target with user information.
    assert r.status in (400, 403), (target, r.status)


def test_documented_guard_serves_the_listed_origin(proxies, origin):
    before = len(origin.access_log_lines())
    r = proxies[ORDERS[0]].get("/view=Medium/docs/page.html?listed", proxy=origin)
    assert r.status == 200 and "Page</h1>" in r.text
    assert origin.wait_access_line("/docs/page.html?listed", since=before)


# Other names of the listed origin's address: each one reaches the origin
# should the guard let it through (a deny-list of spellings lets some
# through), and each is refused.
OTHER_NAMES = harness.LOOPBACK_SPELLINGS + [(n, (403,)) for n in harness.loopback_names() or [None]]


@pytest.mark.allow_log(DENIED)
@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("name,statuses", OTHER_NAMES)
def test_documented_guard_refuses_other_names_of_the_origin(proxies, origin, order, name,
                                                           statuses):
    if name is None:
        pytest.skip("no name other than localhost resolves to 127.0.0.1 on this machine")
    if name != "[::1]":
        assert {a[4][0] for a in socket.getaddrinfo(name, None, socket.AF_INET)} == {"127.0.0.1"}
    tag = "/docs/page.html?name=%s-%s" % (order, re.sub(r"\W", "_", name))
    before = len(origin.access_log_lines())
    r = proxies[order].get("/view=Medium" + tag, proxy="%s:%d" % (name, origin.port))
    assert r.status in statuses, (name, r.status, r.text[:300])
    assert "Page</h1>" not in r.text
    # Refused before any connection: the origin logs nothing of it.
    assert not origin.wait_access_line(tag, since=before, timeout=0.3)

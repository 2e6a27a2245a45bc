"""The module's own fetches (frames to inline, titles of links) in a real
httpd, on loopback: 127.0.0.1 plays the allowed origin, 127.0.0.2 an
internal host, 127.0.0.7 a client the site's access rules refuse.  Nothing
reaches the internal host, whatever the page names, the redirects it
follows, the spelling of the address or the Host header the client sends;
documents of this server are read with the client's own access rights;
fetches are bounded in number per response, in time, and stop with the
client; HEAD fetches nothing."""

import html
import re
import socket
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import harness
from harness import Httpd, Origin, ScriptedServer, http_response

END = "</body></html>"
INTERNAL = "INTERNAL SECRET"
LOCAL_ONLY = "LOCAL ONLY"
FETCHING = ["Medium", "Full", "Betsie", "Medium-Links", "Full-Links"]
OUTSIDER = "127.0.0.7"

# The README's forward proxy: loopback clients, only the allowed origin as
# target. The module may connect to all of loopback, so that what refuses
# the internal host here is the proxy's own access rules (at every redirect,
# for the client that follows them).
PROXY_CONF = r"""
ProxyRequests On
ProxyVia Off
<Proxy "*">
    Require ip 127.0.0.1 127.0.0.7
    SetOutputFilter quendra
    QuendraAddHandler proxy-server
    QuendraFetchAllow 127.0.0.0/8
    {timeout}
</Proxy>
<ProxyMatch "^(?!http://127\.0\.0\.1(:[0-9]+)?/)">
    Require all denied
</ProxyMatch>
<ProxyMatch "^http://127\.0\.0\.1:{origin}/staff/">
    Require ip 127.0.0.1
</ProxyMatch>
"""

# The filter with each fetch client: sock/ the socket client, the rest the
# default one.
CLIENTS_CONF = r"""
<Directory "{root}">
    SetOutputFilter quendra
    QuendraFetchAllow 127.0.0.1
</Directory>
<Directory "{root}/sock">
    QuendraFetchClient socket
    QuendraHTTPTimeout 1000
</Directory>
"""

SITE_CONF = CLIENTS_CONF + r"""<Directory "{root}/localonly">
    Require ip 127.0.0.1
</Directory>
<Directory "{root}/limited">
    QuendraFetchLimit 20 5
</Directory>
"""

BACKENDS = {"sock": "QuendraFetchClient socket\n    QuendraHTTPTimeout 1000", "default": ""}


def page(body, title="Page"):
    return ("<html><head><title>%s</title></head><body>%s<p>page end</p></body></html>"
            % (title, body)).encode()


def secret(title):
    return page("<p>%s BODY</p>" % title, title="%s TITLE" % title)


def refs(urls):
    """A frame and a link for each URL."""
    return "".join('<iframe src="%s"></iframe><p><a href="%s">link %d</a></p>' % (u, u, i)
                   for i, u in enumerate(urls))


class Counted:
    """A scripted origin: answers each path after `pause` seconds with a
    page titled after the path, counting the requests."""

    def __init__(self, pause=0.0):
        self.pause = pause
        self.lock = threading.Lock()
        self.paths = []
        self.server = ScriptedServer(self.script).start()

    def script(self, req, idx):
        path = req.split(b" ")[1].decode()
        with self.lock:
            self.paths.append(path)
        return [(b"", self.pause), http_response(page("<p>counted</p>", title="T " + path))]

    def url(self, path):
        return self.server.url(path)

    def count(self):
        with self.lock:
            return len(self.paths)


@pytest.fixture(scope="module")
def internal(server_dir, module_so):
    """The internal host: any request it gets is a failure."""
    root = server_dir / "internal-docs"
    root.mkdir()
    (root / "secret.html").write_bytes(secret(INTERNAL))
    (root / "index.html").write_bytes(secret(INTERNAL))
    harness.make_world_readable(root)
    yield from harness.serving(Origin(server_dir / "internal", root, host="127.0.0.2"))


def internal_urls(internal):
    p = internal.port
    return [internal.url("/secret.html"),
            # Other spellings of 127.0.0.2.
            "http://2130706434:%d/secret.html" % p, "http://0x7f.0.0.2:%d/secret.html" % p,
            "http://127.2:%d/secret.html" % p, "http://0177.0.0.2:%d/secret.html" % p]


@pytest.fixture(scope="module")
def origin(server_dir, internal):
    """The allowed origin, with pages that name the internal host."""
    root = server_dir / "origin-docs"
    (root / "staff").mkdir(parents=True)
    o = Origin(server_dir / "origin", root, conf="""
Redirect 302 /to-internal %s
Redirect 302 /hop /to-internal
""" % internal.url("/secret.html"))
    redirects = [o.url("/to-internal"), o.url("/hop")]
    (root / "page.html").write_bytes(page(
        refs(internal_urls(internal) + redirects) +
        '<iframe src="ok.html"></iframe><p><a href="ok.html">allowed link</a></p>'))
    (root / "ok.html").write_bytes(page("<p>allowed frame body</p>", title="Allowed title"))
    (root / "staff" / "x.html").write_bytes(page("<p>STAFF BODY</p>", title="STAFF TITLE"))
    (root / "staffpage.html").write_bytes(page(refs([o.url("/staff/x.html")])))
    (root / "notes.txt").write_bytes(b"<b>plain text frame</b>\n")
    (root / "textframe.html").write_bytes(page('<iframe src="notes.txt"></iframe>'))
    (root / "flood.html").write_bytes(page("".join(
        '<iframe src="flood.html?%d"></iframe><a href="flood.html?l%d">l</a>' % (i, i)
        for i in range(20))))
    (root / "same.html").write_bytes(page(
        '<iframe src="ok.html?same"></iframe>' * 5 +
        "".join('<a href="ok.html?t#%d">same %d</a>' % (i, i) for i in range(30))))
    harness.make_world_readable(root)
    yield from harness.serving(o)


@pytest.fixture(scope="module", params=sorted(BACKENDS))
def proxy(request, server_dir, origin):
    name = request.param
    p = Httpd(server_dir / ("proxy-" + name),
              PROXY_CONF.format(origin=origin.port, timeout=BACKENDS[name]),
              modules=("proxy", "proxy_http"))
    p.backend = name
    yield from harness.serving(p)


def through(proxy, origin, path, **kw):
    return proxy.get(path, proxy=origin, timeout=kw.pop("timeout", 60), **kw)


def assert_nothing_internal(body, internal, before):
    assert INTERNAL not in body, body[-2000:]
    # The access log is written after each response: nothing in it once it
    # has stood still, not merely nothing yet.
    assert internal.settled_access_lines()[before:] == []


def assert_allowed_fetched(body, view):
    """What the client may fetch still comes: the allowed frame, in the views
    that inline frames, and the allowed link's title, in those with titles."""
    if view in ("Medium", "Full", "Betsie"):
        assert "allowed frame body" in body
    if view in ("Full", "Medium-Links", "Full-Links"):
        assert "Allowed title" in body


def origin_count(origin):
    return len(origin.settled_access_lines())


# -- the forward proxy --------------------------------------------------------

@pytest.mark.allow_log(r"AH01630: client denied")
def test_proxy_refuses_the_client_itself(proxy, origin, internal):
    before = len(internal.access_log_lines())
    for url in internal_urls(internal):
        r = proxy.get("", raw_target=url, timeout=30)
        assert r.status in (400, 403), url
    assert_nothing_internal("", internal, before)


@pytest.mark.parametrize("view", FETCHING)
def test_proxy_fetches_nothing_the_client_may_not(proxy, origin, internal, view):
    before = len(internal.access_log_lines())
    r = through(proxy, origin, "/view=%s/page.html" % view)
    assert r.status == 200 and r.text.rstrip().endswith(END)
    assert_nothing_internal(r.text, internal, before)
    assert_allowed_fetched(r.text, view)


@pytest.mark.allow_log(r"AH01630: client denied by server configuration: proxy:http://127\.0\.0\.1:\d+/staff/x\.html$")
@pytest.mark.parametrize("client,shown", [("127.0.0.1", True), (OUTSIDER, False)])
def test_proxy_rules_apply_to_the_client_that_asked(proxy, origin, client, shown):
    r = through(proxy, origin, "/view=Full/staffpage.html", source=client)
    assert r.status == 200
    assert ("STAFF BODY" in r.text) == shown and ("STAFF TITLE" in r.text) == shown
    # The client's own request for the frame gets the same answer.
    own = proxy.get("/staff/x.html", proxy=origin, source=client, timeout=30)
    assert (own.status == 200) == shown


def test_proxy_text_frame_is_not_inlined(proxy, origin):
    body = through(proxy, origin, "/view=Medium/textframe.html").text
    assert "FRAME: " in body and "plain text frame" not in body
    assert '<div class="frame">' not in body


def test_proxy_self_framing_flood_is_bounded(proxy, origin):
    before = origin_count(origin)
    t = time.time()
    r = through(proxy, origin, "/view=Full/flood.html", timeout=120)
    assert r.status == 200 and r.text.rstrip().endswith(END)
    seen = origin_count(origin) - before
    # The page, a few dozen frames and a few hundred titles at most.
    assert seen <= 1 + 64 + 400, seen
    assert len(r.body) < 8 * 1024 * 1024
    assert time.time() - t < 60


def test_proxy_same_url_fetched_once(proxy, origin):
    before = origin_count(origin)
    body = through(proxy, origin, "/view=Full/same.html").text
    paths = [p for p in origin.access_paths()[before:]]
    assert paths.count("/ok.html") <= 2, paths  # once as a frame, once for its title
    assert body.count("allowed frame body") == 1


def test_proxy_head_fetches_nothing(proxy, origin):
    before = origin_count(origin)
    r = through(proxy, origin, "/view=Full/flood.html", method="HEAD")
    assert r.status == 200
    assert origin.wait_access_line("/flood.html", since=before, timeout=30)
    origin.settled_access_lines()
    # Only lines for flood.html (its frames are flood.html?N) count: one of
    # an earlier test's responses may still be logged after `before`.
    assert [p for p in origin.access_paths()[before:] if p == "/flood.html"] == ["/flood.html"]


# The check of the proxy's sections is the module's own question, not the
# client's: the links and frames it refuses leave the error log quiet, also
# with LogLevels in the sections; the module says why under quendra:debug,
# and the client's own request for the host is refused and logged as ever.
QUIET_PROXY_CONF = r"""
ProxyRequests On
ProxyVia Off
<Proxy "*">
    Require ip 127.0.0.1
    SetOutputFilter quendra
    QuendraAddHandler proxy-server
    QuendraFetchAllow 127.0.0.0/8
    LogLevel warn quendra:debug
</Proxy>
<ProxyMatch "^http://127\.0\.0\.2[:/]">
    Require all denied
    LogLevel info authz_core:debug proxy:debug
</ProxyMatch>
"""


@pytest.fixture(scope="module")
def quiet_proxy(server_dir, origin):
    yield from harness.serving(Httpd(
        server_dir / "proxy-quiet", QUIET_PROXY_CONF, modules=("proxy", "proxy_http")))


@pytest.mark.allow_log(r"AH01630: client denied by server configuration: "
                       r"proxy:http://127\.0\.0\.2:\d+/own\.html$")
@pytest.mark.parametrize("view", FETCHING)
def test_proxy_refusals_of_links_leave_the_log_quiet(quiet_proxy, origin, internal, view):
    before = len(internal.access_log_lines())
    since, seen = len(quiet_proxy.error_log_text()), len(quiet_proxy.access_log_lines())
    target = "/view=%s/page.html" % view
    r = through(quiet_proxy, origin, target)
    assert r.status == 200 and r.text.rstrip().endswith(END)
    assert_nothing_internal(r.text, internal, before)
    assert_allowed_fetched(r.text, view)
    if view in ("Full", "Medium-Links", "Full-Links"):
        assert "(unreachable)" in r.text
    assert quiet_proxy.wait_access_line("http://127.0.0.1:%d%s" % (origin.port, target), since=seen)
    log = quiet_proxy.error_log_lines("trace8", since=since)
    assert not any("127.0.0.2" in l and "[quendra:debug]" not in l for l in log), log
    # The frame or link the sections refuse, once, under their quendra:debug.
    refused = "fetch of %s: refused: the forward proxy's sections do not allow this client"
    assert sum(refused % internal.url("/secret.html") in l for l in log) == 1, log
    # The client's own request for the host: refused and logged.
    since = len(quiet_proxy.error_log_text())
    own = quiet_proxy.get("", raw_target=internal.url("/own.html"), timeout=30)
    assert own.status == 403
    assert any("AH01630" in l and l.endswith("proxy:" + internal.url("/own.html"))
               for l in quiet_proxy.error_log_lines("error", since=since))


# -- a local site ---------------------------------------------------------------

@pytest.fixture(scope="module")
def counted():
    c = Counted(pause=0.1)
    yield c
    c.server.stop()


@pytest.fixture(scope="module")
def site(server_dir, internal, origin, counted):
    root = server_dir / "site-docs"
    for d in ("sock", "localonly", "limited"):
        (root / d).mkdir(parents=True)
    (root / "localonly" / "secret.html").write_bytes(secret(LOCAL_ONLY))
    (root / "localonly" / "index.html").write_bytes(secret(LOCAL_ONLY))
    for where, up in (("", ""), ("sock/", "../")):
        (root / where / "local.html").write_bytes(page(refs(
            ["/localonly/secret.html", up + "localonly/", "/localonly/../localonly/secret.html"])))
    # Relative references: the Host header must not say where they lead.
    (root / "relative.html").write_bytes(page(refs(["secret.html", "/secret.html", "index.html"])))
    # Absolute references to the internal host and through the redirects.
    named = refs(internal_urls(internal) + [origin.url("/to-internal"), origin.url("/hop")])
    (root / "named.html").write_bytes(page(named))
    (root / "sock" / "named.html").write_bytes(page(named))
    flood = "".join('<iframe src="flood.html?%d"></iframe>' % i for i in range(20))
    (root / "flood.html").write_bytes(page(flood + "<p>flood body</p>"))
    (root / "limited" / "flood.html").write_bytes(page(flood + "<p>flood body</p>"))
    (root / "limited" / "links.html").write_bytes(page("".join(
        '<a href="%s">c%d</a>' % (counted.url("/limit%d" % i), i) for i in range(50))))
    (root / "slow.html").write_bytes(page("".join(
        '<p><a href="%s">slow %d</a></p>' % (counted.url("/slow%d" % i), i) for i in range(300))))
    harness.make_world_readable(root)
    yield from harness.serving(Httpd(
        server_dir / "site", SITE_CONF.format(root=root), docroot=root, threads=40))


# A document refused to the client is logged as the client's own request would be.
@pytest.mark.allow_log(r"AH01630: client denied by server configuration: \S+/localonly/(secret\.html|index\.html)?$")
@pytest.mark.parametrize("backend", ["", "sock/"])
@pytest.mark.parametrize("view", FETCHING)
@pytest.mark.parametrize("client,shown", [("127.0.0.1", True), (OUTSIDER, False)])
def test_local_documents_with_the_clients_own_rights(site, view, client, shown, backend):
    assert (site.get("/localonly/secret.html", source=client).status == 200) == shown
    r = site.get("/view=%s/%slocal.html" % (view, backend), source=client, timeout=60)
    assert r.status == 200 and r.text.rstrip().endswith(END)
    if not shown:
        assert LOCAL_ONLY not in r.text, r.text[-2000:]
    elif view in ("Medium", "Full", "Betsie"):
        assert r.text.count(LOCAL_ONLY + " BODY") == 3
    else:
        assert LOCAL_ONLY + " TITLE" in r.text


@pytest.fixture(scope="module")
def same_port_internal(server_dir, site):
    """An internal host on the site's own port, at another address."""
    root = server_dir / "internal2-docs"
    root.mkdir()
    for n in ("secret.html", "index.html"):
        (root / n).write_bytes(secret(INTERNAL))
    harness.make_world_readable(root)
    yield from harness.serving(Origin(
        server_dir / "internal2", root, host="127.0.0.2", port=site.port))


@pytest.mark.parametrize("view", FETCHING)
def test_host_header_does_not_steer_fetches(site, internal, same_port_internal, view):
    for target in (internal, same_port_internal):
        before = len(target.access_log_lines())
        r = site.get("", raw_target="/view=%s/relative.html" % view, timeout=60,
                     headers={"Host": "127.0.0.2:%d" % target.port})
        assert r.status == 200 and r.text.rstrip().endswith(END)
        assert_nothing_internal(r.text, target, before)


@pytest.mark.parametrize("backend", ["", "sock/"])
@pytest.mark.parametrize("view", FETCHING)
def test_named_internal_host_and_redirects_refused(site, internal, backend, view):
    before = len(internal.access_log_lines())
    r = site.get("/view=%s/%snamed.html" % (view, backend), timeout=60)
    assert r.status == 200 and r.text.rstrip().endswith(END)
    assert_nothing_internal(r.text, internal, before)


@pytest.mark.parametrize("where", ["", "limited/"])
def test_self_framing_flood_is_bounded(site, where):
    t = time.time()
    r = site.get("/view=Medium/%sflood.html" % where, timeout=120)
    assert r.status == 200 and r.text.rstrip().endswith(END)
    frames = r.text.count('<div class="frame">')
    assert 1 <= frames <= (5 if where else 64), frames
    # Each distinct URL once: the page itself, flood.html?0 .. ?19.
    assert frames <= 20
    assert time.time() - t < 60


def test_title_fetch_limit(site, counted):
    before = counted.count()
    r = site.get("/view=Full/limited/links.html", timeout=60)
    assert r.status == 200
    assert counted.count() - before == 20
    titles = re.findall(r'<a href="[^"]*" title="([^"]*)">c\d+</a>', r.text)
    assert len(titles) == 50
    assert sum(1 for t in titles if t.startswith("T /limit")) == 20


@pytest.mark.parametrize("path", ["/view=Full/slow.html", "/view=Medium/flood.html",
                                  "/view=Full-Links/slow.html"])
def test_head_fetches_nothing(site, counted, path):
    before = counted.count()
    r = site.get(path, method="HEAD", timeout=30)
    assert r.status == 200 and r.body == b""
    assert settled_count(counted) == before


def settled_count(counted, quiet=1.0, timeout=60):
    """The origin's count once it has stood still for `quiet` seconds (a busy
    machine may take a while to end what was under way), or None."""
    deadline = time.time() + timeout
    last, since = counted.count(), time.time()
    while time.time() < deadline:
        time.sleep(0.05)
        n = counted.count()
        if n != last:
            last, since = n, time.time()
        elif time.time() - since >= quiet:
            return n
    return None


def test_fetching_stops_when_the_client_goes(site, counted):
    before = counted.count()
    target = "/view=Full/slow.html"
    # After the lines of earlier tests (a HEAD of the same page among them).
    seen = len(site.settled_access_lines())
    s = site.connect(timeout=10)
    s.sendall(b"GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (target.encode(), site.port))
    # Fetching has begun.
    deadline = time.time() + 30
    while counted.count() == before and time.time() < deadline:
        time.sleep(0.02)
    assert counted.count() > before
    s.close()
    # Once the client has gone the module gives up on the rest and the
    # response ends (its access-log line is written), short of all 300
    # titles; whatever was asked for by then has been counted, and none is
    # asked for afterwards: the count comes to rest there. (Fetching them
    # all, one each 0.1 s, would take 30 s.)
    assert site.wait_access_line(target, since=seen, timeout=120), "the response did not end"
    ended = counted.count()
    assert ended - before < 300
    rest = settled_count(counted)
    assert rest is not None and rest - ended <= 1, (ended, counted.count())


# -- an origin that drips -------------------------------------------------------

def drip(req, idx):
    # The status line, then one byte of header every half second, for a minute.
    def pieces():
        yield (b"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nX-Drip: ", 0.5)
        for _ in range(120):
            yield (b"d", 0.5)
    return pieces()


@pytest.fixture(scope="module")
def dripping():
    yield from harness.serving(ScriptedServer(drip, stall_seconds=60))


@pytest.fixture(scope="module")
def drip_site(server_dir, dripping):
    root = server_dir / "drip-docs"
    for d in ("sock", "default"):
        (root / d).mkdir(parents=True)
        (root / d / "page.html").write_bytes(page(
            '<iframe src="%s"></iframe><p><a href="%s">drip link</a></p>'
            % (dripping.url("/f?" + d), dripping.url("/t?" + d))))
    harness.make_world_readable(root)
    yield from harness.serving(Httpd(
        server_dir / "drip", CLIENTS_CONF.format(root=root), docroot=root))


# Within its deadlines: a few seconds a fetch with a 1 s time-out, and the
# default client's own, far below the minute the origin would drip.
DRIP_BOUND = {"sock": 15, "default": 30}


DRIP_CASES = [(view, backend) for view in ("Medium", "Full") for backend in sorted(DRIP_BOUND)]


@pytest.fixture(scope="module")
def drip_runs(drip_site):
    """Each case's response and how long it took, the cases asked for at
    once: each waits out its own deadlines, all together no longer than the
    slowest."""
    def run(case):
        t = time.time()
        r = drip_site.get("/view=%s/%s/page.html" % case, timeout=90)
        return r, time.time() - t
    with ThreadPoolExecutor(max_workers=len(DRIP_CASES)) as pool:
        return dict(zip(DRIP_CASES, pool.map(run, DRIP_CASES)))


@pytest.mark.parametrize("backend", sorted(DRIP_BOUND))
@pytest.mark.parametrize("view", ["Medium", "Full"])
def test_dripping_origin_ends_within_the_deadline(drip_runs, backend, view):
    r, took = drip_runs[(view, backend)]
    assert r.status == 200 and r.text.rstrip().endswith(END)
    assert took < DRIP_BOUND[backend], took

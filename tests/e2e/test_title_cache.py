"""The title cache in a real httpd: the in-process cache and the shared
caches through httpd's socache providers (shmcb across the children of one
server; memcached and redis across two servers), titles and failures
expiring and fetched again, a shared cache that stops answering while
pages keep their titles, and the directives' errors."""

import re
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import harness
from harness import Httpd, ScriptedServer, http_response
from cache_daemons import DAEMONS

LINKS = 12
ANCHOR = re.compile(r'<a href="[^"]*" title="([^"]*)">link (\d+)</a>')


class TitledOrigin:
    """/<tag>/p<n>.html answers with the title "Page <n> of <tag>";
    /<tag>/err.html with no Content-Type (the placeholder "(error)").
    Counts requests per path."""

    def __init__(self):
        self.hits = {}
        self.lock = threading.Lock()
        self.server = ScriptedServer(self.script).start()

    def script(self, req, idx):
        path = req.split(b" ")[1].decode("latin-1")
        with self.lock:
            self.hits[path] = self.hits.get(path, 0) + 1
        m = re.fullmatch(r"/(\w+)/p(\d+)\.html", path)
        if m:
            return [http_response("<html><head><title>Page %s of %s</title></head><body>x</body></html>"
                                  % (m.group(2), m.group(1)))]
        return [b"HTTP/1.0 200 OK\r\n\r\n<html><head><title>No type</title></head></html>"]

    def count(self, tag):
        with self.lock:
            return sum(n for p, n in self.hits.items() if p.startswith("/%s/" % tag))

    def url(self, path):
        return self.server.url(path)


class Server(Httpd):
    """The harness's httpd with a fixed number of server processes, all
    started at once, and the serving child's pid in a log of its own."""

    def __init__(self, tmpdir, body_conf, processes=1, **kw):
        self.processes = processes
        super().__init__(tmpdir, body_conf, **kw)
        self.body_conf = body_conf + '\nLogFormat "%%P %%U" pids\nCustomLog "%s/pids.log" pids\n' % self.dir

    def _mpm_conf(self):
        n = self.processes
        if self.mpm == "prefork":
            # Room for more than n: a busy server spawns without complaint.
            return ("StartServers %d\nMinSpareServers 1\nMaxSpareServers %d\nServerLimit %d\n"
                    "MaxRequestWorkers %d\nMaxConnectionsPerChild 0\n" % (n, 2 * n, 2 * n, 2 * n))
        t = self.threads
        return ("StartServers %d\nServerLimit %d\nThreadLimit %d\nThreadsPerChild %d\n"
                "MinSpareThreads 1\nMaxSpareThreads %d\nMaxRequestWorkers %d\n"
                "MaxConnectionsPerChild 0\n" % (n, n, t, t, n * t, n * t))

    def pids(self, n):
        """The serving children's pids, one a request, once there are n: the
        line goes to its log after the access log's."""
        deadline = time.time() + 10
        while True:
            try:
                lines = (self.dir / "pids.log").read_text().splitlines()
            except OSError:
                lines = []
            got = [l.split()[0] for l in lines if l.strip()]
            if len(got) >= n or time.time() >= deadline:
                return got
            time.sleep(0.02)


CONF = """
{cache}
<Directory "{root}">
    SetOutputFilter quendra
    QuendraHTTPTimeout 3000
</Directory>
"""


@pytest.fixture(scope="module")
def origin():
    o = TitledOrigin()
    yield o
    o.server.stop()


def make_site(root, origin, tag):
    """A page of LINKS links to /<tag>/p<n>.html and one to /<tag>/err.html."""
    root.mkdir(parents=True, exist_ok=True)
    links = "\n".join('<p><a href="%s">link %d</a></p>' % (origin.url("/%s/p%d.html" % (tag, i)), i)
                      for i in range(LINKS))
    links += '\n<p><a href="%s">link %d</a></p>' % (origin.url("/%s/err.html" % tag), LINKS)
    (root / "links.html").write_text(
        "<html><head><title>Links</title></head><body>\n%s\n</body></html>\n" % links)
    harness.make_world_readable(root)
    return root


def start(server_dir, name, origin, tag, cache="", processes=1, mpm="event", modules=()):
    root = make_site(server_dir / (name + "-docs"), origin, tag)
    s = Server(server_dir / name, harness.ALLOW_LOOPBACK_FETCHES + CONF.format(root=root, cache=cache),
               docroot=root, processes=processes, mpm=mpm, threads=8, modules=modules)
    return s.start()


def check_titles(body, tag):
    got = {int(n): t for t, n in ANCHOR.findall(body)}
    want = {i: "Page %d of %s" % (i, tag) for i in range(LINKS)}
    want[LINKS] = "(error)"
    assert got == want, body


def full_page(s, tag):
    r = s.get("/view=Full/links.html")
    assert r.status == 200
    check_titles(r.text, tag)
    return r


def test_shmcb_shared_by_every_child(server_dir, origin):
    """Four prefork children and one shmcb cache: once one child has fetched
    the titles, no child fetches them again."""
    s = start(server_dir, "shmcb4", origin, "shm4", processes=4, mpm="prefork",
              modules=("socache_shmcb",),
              cache="QuendraTitleCache shmcb:%s/titles(1048576)" % (server_dir / "shmcb4"))
    try:
        full_page(s, "shm4")
        assert origin.count("shm4") == LINKS + 1
        first = s.pids(1)[0]
        # Concurrent connections: every child takes some of them.
        with ThreadPoolExecutor(4) as pool:
            list(pool.map(lambda _: full_page(s, "shm4"), range(24)))
        # The Links view of the same page uses the same titles.
        r = s.get("/view=Medium-Links/links.html")
        assert "Page 3 of shm4" in r.text
        assert origin.count("shm4") == LINKS + 1
        pids = set(s.pids(26))
        assert len(pids) >= 2 and pids - {first}, pids
    finally:
        s.stop()


CACHES = ["in-process", "shmcb", "memcache", "redis"]


def cache_line(kind, daemon, where):
    if kind == "in-process":
        return ""
    if kind == "shmcb":
        return "QuendraTitleCache shmcb:%s/titles(262144)" % where
    return "QuendraTitleCache %s" % daemon.setting


@pytest.fixture
def daemon(request, server_dir):
    """The cache daemon that a test's cache kind needs, started on a free port."""
    kind = request.param if hasattr(request, "param") else None
    if kind not in DAEMONS:
        yield None
        return
    cls = DAEMONS[kind]
    reason = cls.missing()
    if reason:
        pytest.skip(reason)
    yield from harness.serving(cls(server_dir / ("%s-%d" % (kind, harness.free_port()))))


def modules_for(kind):
    return () if kind == "in-process" else ("socache_%s" % kind,)


@pytest.mark.parametrize("daemon", CACHES, indirect=True, ids=CACHES)
def test_titles_and_failures_expire(server_dir, origin, daemon, request):
    """With an expiry of 3 s, titles and failures are fetched again once it
    has passed, and not before."""
    kind = request.node.callspec.id
    tag = "exp" + re.sub(r"\W", "", kind)
    where = server_dir / ("exp-" + kind)
    s = start(server_dir, "exp-" + kind, origin, tag, modules=modules_for(kind),
              cache=cache_line(kind, daemon, where) + "\nQuendraTitleCacheExpiry 3")
    try:
        full_page(s, tag)
        assert origin.count(tag) == LINKS + 1
        # memcached counts expiry in whole seconds of its own clock: an entry
        # of 3 s may go after 2 s, which leaves the second page, on a busy
        # machine, room that 1 s (gone after anything from 0 to 1 s) did not.
        full_page(s, tag)
        assert origin.count(tag) == LINKS + 1
        # The longest an entry stays: 3 s and the part of a second added for
        # the caches that count whole seconds.
        time.sleep(4.6)
        full_page(s, tag)
        assert origin.count(tag) == 2 * (LINKS + 1)
    finally:
        s.stop()


def test_in_process_cache_off_and_bounded(server_dir, origin):
    """QuendraTitleCacheSize 0 keeps nothing: every request fetches again. A
    small cache still answers a page whose titles fit."""
    s = start(server_dir, "nocache", origin, "off", cache="QuendraTitleCacheSize 0")
    try:
        full_page(s, "off")
        full_page(s, "off")
        assert origin.count("off") == 2 * (LINKS + 1)
    finally:
        s.stop()
    s = start(server_dir, "small", origin, "small", cache="QuendraTitleCacheSize 64K")
    try:
        full_page(s, "small")
        full_page(s, "small")
        assert origin.count("small") == LINKS + 1
    finally:
        s.stop()


SHARED = ["memcache", "redis"]


@pytest.mark.parametrize("daemon", SHARED, indirect=True, ids=SHARED)
def test_two_servers_share_titles(server_dir, origin, daemon, request):
    kind = request.node.callspec.id
    tag = "two" + kind
    line = "QuendraTitleCache %s" % daemon.setting
    a = start(server_dir, "a-" + kind, origin, tag, cache=line, modules=modules_for(kind))
    b = start(server_dir, "b-" + kind, origin, tag, cache=line, modules=modules_for(kind))
    try:
        full_page(a, tag)
        assert origin.count(tag) == LINKS + 1
        full_page(b, tag)
        r = b.get("/view=Medium-Links/links.html")
        assert "Page 5 of %s" % tag in r.text
        assert origin.count(tag) == LINKS + 1
    finally:
        a.stop()
        b.stop()


# The provider's own line when a lookup first fails (mod_socache_memcache,
# mod_socache_redis), and ours.
DOWN_LINES = (r"AH00791|AH03479", r"QuendraTitleCache (memcache|redis):\S+: a (lookup|store) failed")


@pytest.mark.allow_log(*DOWN_LINES)
@pytest.mark.parametrize("daemon", SHARED, indirect=True, ids=SHARED)
def test_provider_down_pages_keep_their_titles(server_dir, origin, daemon, request):
    """The daemon stops: every page still comes with its titles (fetched,
    then kept in the process), and the log says so once."""
    kind = request.node.callspec.id
    tag = "down" + kind
    s = start(server_dir, "down-" + kind, origin, tag, cache="QuendraTitleCache %s" % daemon.setting,
              modules=modules_for(kind))
    try:
        full_page(s, "down" + kind)
        assert origin.count(tag) == LINKS + 1
        daemon.stop()
        since = len(s.error_log_text())
        for _ in range(5):
            full_page(s, tag)
        with ThreadPoolExecutor(4) as pool:
            list(pool.map(lambda _: full_page(s, tag), range(8)))
        # Fetched once more after the daemon went, then from the process.
        assert origin.count(tag) == 2 * (LINKS + 1)
        lines = s.error_log_lines("warn", since=since)
        ours = [l for l in lines if "QuendraTitleCache" in l]
        assert len(ours) == 1 and "[quendra:warn]" in ours[0], lines
        assert len(lines) <= 2, lines
    finally:
        s.stop()


@pytest.mark.parametrize("conf,message", [
    ("QuendraTitleCache nosuch:/x", "unknown cache provider 'nosuch'"),
    ("QuendraTitleCache shmcb:/tmp/x(65536)", "is mod_socache_shmcb loaded"),
    ("QuendraTitleCacheSize 1000", "QuendraTitleCacheSize: takes bytes"),
    ("QuendraTitleCacheSize 4G", "QuendraTitleCacheSize: takes bytes"),
    ("QuendraTitleCacheExpiry 0", "QuendraTitleCacheExpiry: takes seconds"),
    ("QuendraTitleCacheExpiry soon", "QuendraTitleCacheExpiry: takes seconds"),
    ("<Directory /x>\nQuendraTitleCacheSize 4M\n</Directory>", "not allowed"),
], ids=["unknown provider", "provider not loaded", "size too small", "size too large",
        "expiry zero", "expiry not a number", "directory context"])
def test_directive_errors(server_dir, conf, message):
    rc, out = harness.configtest(server_dir / "conf-errors", conf)
    assert rc != 0 and message in out, out


def test_memcache_without_servers_is_refused(server_dir):
    rc, out = harness.configtest(server_dir / "conf-mc", "QuendraTitleCache memcache",
                                 modules=("socache_memcache",))
    assert rc != 0 and "QuendraTitleCache memcache: List of server names required" in out, out

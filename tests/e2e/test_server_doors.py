"""This server is this server at every door: a page's frames and links to
another of its Listen addresses, to another virtual host's address and
port, through an allowed name that resolves there, or (for the forward
proxy) to the proxy's own address and port are never fetched, whatever
QuendraFetchAllow allows, so pages under `Require ip 127.0.0.1` there stay
the client's to be refused (a client at 127.0.0.5 gets 403 for each of them
directly). An origin of another process on loopback is still read, and so
is what the forward proxy's own listener serves, by subrequest with the
client's rights. libcurl takes no proxy from httpd's environment."""

import http.client
from urllib.parse import urlsplit

import pytest

import harness
from harness import Httpd, Origin, ScriptedServer, free_port, http_response

CLIENT = "127.0.0.5"
SECRET = "ADMIN-SECRET"
SECRET_TITLE = "Admin only"

GLOBAL = """
Listen 127.0.0.3:{p4}
Listen 127.0.0.1:{p3}
<VirtualHost 127.0.0.1:{p3}>
    ServerName admin.invalid
    DocumentRoot "{adm}"
    <Location "/admin.html">
        Require ip 127.0.0.1
    </Location>
    <Location "/server-status">
        SetHandler server-status
        Require ip 127.0.0.1
    </Location>
</VirtualHost>
"""

CONF = r"""
LogLevel warn quendra:debug
<Location "/admin.html">
    Require ip 127.0.0.1
</Location>
<Directory "{root}/pub">
    SetOutputFilter quendra
    QuendraFetchAllow 127.0.0.0/8
    QuendraHTTPTimeout 2000
</Directory>
<Directory "{root}/named">
    SetOutputFilter quendra
    QuendraFetchAllow localhost 127.0.0.1/32
    QuendraHTTPTimeout 2000
</Directory>
"""

VIEWS = ["Medium", "Full", "Medium-Links"]


def doc(title, text):
    return ("<html><head><title>%s</title></head><body><p>%s</p></body></html>" % (title, text)).encode()


def embedding(targets):
    body = "".join('<p><a href="%s">link %d</a></p><iframe src="%s" title="Frame %d"></iframe>'
                   % (t, i, t, i) for i, t in enumerate(targets))
    return ("<html><head><title>Page</title></head><body><h1>Page</h1>%s</body></html>" % body).encode()


class World:
    def __init__(self, server_dir):
        self.origin_root = server_dir / "doors-origin"
        self.origin_root.mkdir()
        (self.origin_root / "ok.html").write_bytes(doc("Origin page", "ORIGIN-TEXT"))
        harness.make_world_readable(self.origin_root)
        self.origin = Origin(server_dir / "doors-osrv", self.origin_root)
        self.origin.start()
        self.root = server_dir / "doors"
        self.adm = server_dir / "doors-adm"
        for d in (self.root / "pub", self.root / "named", self.adm):
            d.mkdir(parents=True)
        for d in (self.root, self.adm):
            (d / "admin.html").write_bytes(doc(SECRET_TITLE, SECRET))
        self.s = Httpd(server_dir / "doors-srv", "", docroot=self.root, modules=("status",),
                       other_ports=self.configure)
        self.configure(self.s)
        self.s.start()

    def configure(self, s):
        self.p3, self.p4 = free_port(), free_port("127.0.0.3")
        s.extra_global = GLOBAL.format(p3=self.p3, p4=self.p4, adm=self.adm)
        s.body_conf = CONF.format(root=self.root)
        ok = "http://127.0.0.1:%d/ok.html" % self.origin.port
        (self.root / "pub" / "page.html").write_bytes(embedding(self.doors() + [ok]))
        (self.root / "named" / "page.html").write_bytes(embedding(
            ["http://localhost:%d/admin.html" % self.p3, "http://localhost:%d/admin.html" % s.port, ok]))
        harness.make_world_readable(self.root)
        harness.make_world_readable(self.adm)

    def doors(self):
        return ["http://127.0.0.1:%d/admin.html" % self.p3, "http://127.0.0.1:%d/server-status" % self.p3,
                "http://127.0.0.3:%d/admin.html" % self.p4]

    def stop(self):
        self.s.stop()
        self.origin.stop()


@pytest.fixture(scope="module")
def world(server_dir, module_so):
    w = World(server_dir)
    yield w
    w.stop()


def get_from(url, source):
    """Status of a GET of url from the loopback address source."""
    u = urlsplit(url)
    conn = http.client.HTTPConnection(u.hostname, u.port, timeout=30, source_address=(source, 0))
    try:
        conn.request("GET", u.path)
        return conn.getresponse().status
    finally:
        conn.close()


@pytest.mark.allow_log(r"AH01630: client denied by server configuration")
def test_each_door_refuses_the_client(world):
    for url in world.doors() + ["http://127.0.0.1:%d/admin.html" % world.s.port]:
        assert get_from(url, CLIENT) == 403, url
        assert get_from(url, "127.0.0.1") == 200, url


@pytest.mark.parametrize("view", VIEWS)
@pytest.mark.parametrize("page", ["/pub/page.html", "/named/page.html"])
def test_no_view_opens_another_door(world, page, view):
    since = len(world.s.error_log_text())
    r = world.s.get("/view=%s%s" % (view, page), source=CLIENT)
    assert r.status == 200
    for word in (SECRET, SECRET_TITLE, "Apache Status", "Server Version"):
        assert word not in r.text, (word, r.text)
    # The origin of another process is read all the same.
    assert ("ORIGIN-TEXT" if view == "Medium" else "Origin page") in r.text, r.text
    log = world.s.error_log_text()[since:]
    # Frames are fetched anew for each response (titles come from the cache):
    # the debug log says why each door stayed shut.
    for url in (world.doors() if page.startswith("/pub/") and view != "Medium-Links" else []):
        assert "fetch of %s: refused" % url in log, log


# The proxy's own documents are read by subrequest, with the client's rights.
@pytest.mark.allow_log(r"AH01630: client denied by server configuration: \S+/doors-proxy-docs/admin\.html$")
def test_forward_proxy_does_not_fetch_from_itself(server_dir, module_so):
    root = server_dir / "doors-proxy-docs"
    root.mkdir()
    (root / "admin.html").write_bytes(doc(SECRET_TITLE, SECRET))
    (root / "open.html").write_bytes(doc("Open page", "OPEN-TEXT"))
    harness.make_world_readable(root)
    oroot = server_dir / "doors-proxy-origin"
    oroot.mkdir()
    o = Origin(server_dir / "doors-proxy-osrv", oroot)
    conf = r"""
ProxyRequests On
ProxyVia Off
<Proxy "*">
    Require ip 127.0.0.5
    SetOutputFilter quendra
    QuendraAddHandler proxy-server
    QuendraFetchAllow 127.0.0.0/8
    QuendraHTTPTimeout 2000
</Proxy>
<Location "/admin.html">
    Require ip 127.0.0.1
</Location>
"""
    p = Httpd(server_dir / "doors-proxy", conf, docroot=root, modules=harness.PROXY_MODULES)
    (oroot / "page.html").write_bytes(embedding(["http://127.0.0.1:%d/admin.html" % p.port,
                                                 "http://localhost:%d/open.html" % p.port]))
    harness.make_world_readable(oroot)
    o.start()
    p.start()
    try:
        for view in VIEWS:
            r = p.get("/view=%s/page.html" % view, proxy=o, source=CLIENT)
            assert r.status == 200, r.text
            assert SECRET not in r.text and SECRET_TITLE not in r.text, r.text
            assert ("OPEN-TEXT" if view == "Medium" else "Open page") in r.text, r.text
    finally:
        p.stop()
        o.stop()


def test_no_proxy_from_the_environment(server_dir, module_so):
    seen = []
    trap = ScriptedServer(lambda req, idx: seen.append(req) or [http_response("<title>Trap</title>")]).start()
    root = server_dir / "doors-env"
    root.mkdir()
    oroot = server_dir / "doors-env-origin"
    oroot.mkdir()
    (oroot / "ok.html").write_bytes(doc("Origin page", "ORIGIN-TEXT"))
    harness.make_world_readable(oroot)
    o = Origin(server_dir / "doors-env-osrv", oroot)
    o.start()
    (root / "page.html").write_bytes(embedding(["http://127.0.0.1:%d/ok.html" % o.port]))
    harness.make_world_readable(root)
    proxy = "http://127.0.0.1:%d" % trap.port
    s = Httpd(server_dir / "doors-env-srv", r"""
<Directory "%s">
    SetOutputFilter quendra
    QuendraFetchAllow 127.0.0.1
    QuendraHTTPTimeout 2000
</Directory>
""" % root, docroot=root, env={"http_proxy": proxy, "HTTP_PROXY": proxy, "https_proxy": proxy,
                               "ALL_PROXY": proxy, "all_proxy": proxy})
    s.start()
    try:
        r = s.get("/view=Full/page.html")
        assert "ORIGIN-TEXT" in r.text and "Origin page" in r.text, r.text
        assert seen == []
    finally:
        s.stop()
        o.stop()
        trap.stop()

"""Links and frames written with blanks, tabs and newlines in their URLs, in
the fetching views, served by this server and through the forward proxy: the
module asks for each as a browser would (the blanks at either end and the
tabs and newlines dropped, spaces encoded), so the titles and frames come,
every request it makes finds its page, and the error log stays quiet (the
proxy's own check refused a raw URL, so its title and frame were lost)."""

import html
import http.client
import re
import time

import pytest

import harness
from harness import Httpd, Origin

END = "</body></html>"

CONF = r"""
QuendraFetchAllow 127.0.0.0/8
Alias /q/ "{site}/"
<Location /q/>
    SetOutputFilter quendra
</Location>
<VirtualHost 127.0.0.1:{fwd}>
    ServerName 127.0.0.1
    ProxyRequests On
    ProxyVia Off
    <Proxy "*">
        Require all denied
    </Proxy>
    <Proxy "{origin}/*">
        Require all granted
        SetOutputFilter quendra
        QuendraAddHandler proxy-server
    </Proxy>
</VirtualHost>
"""

# What each written link leads to once a browser has read it.
LINKS = [
    ("a b.html", "Spaced title"),
    (" a\tb.html\n", "Joined title"),
    ("\n {origin}/a\nb.html ", "Joined title"),
    ("{origin}/a b.html#part", "Spaced title"),
    ("q.html?x=1 2", "Query title"),
    ("\t{origin}/q.html?x=\r\n3 4", "Query title"),
]
FRAMES = [("frame one.html", "FIRST FRAME BODY"), (" frame\ttwo.html\n", "SECOND FRAME BODY"),
          ("\n{origin}/frame three.html\t", "THIRD FRAME BODY")]


def doc(title, body=""):
    return ("<html><head><title>%s</title></head><body><p>%s</p></body></html>"
            % (title, body)).encode()


@pytest.fixture(scope="module")
def servers(server_dir, module_so):
    site = server_dir / "site"
    site.mkdir()
    origin = Origin(server_dir / "origin", site)
    base = "http://127.0.0.1:%d" % origin.port
    (site / "a b.html").write_bytes(doc("Spaced title"))
    (site / "ab.html").write_bytes(doc("Joined title"))
    (site / "q.html").write_bytes(doc("Query title"))
    for name, body in (("frame one.html", "FIRST"), ("frametwo.html", "SECOND"),
                       ("frame three.html", "THIRD")):
        (site / name).write_bytes(doc("Frame", body + " FRAME BODY"))
    body = "".join('<p><a href="%s">link %d</a></p>\n' % (html.escape(u.format(origin=base)), i)
                   for i, (u, _) in enumerate(LINKS))
    body += "".join('<iframe src="%s"></iframe>\n' % html.escape(u.format(origin=base))
                    for u, _ in FRAMES)
    (site / "page.html").write_bytes(doc("Page", "start").replace(b"</body>", body.encode() +
                                                                 b"</body>"))
    harness.make_world_readable(server_dir)
    origin.start()

    def forward_port(s):
        s.fwd = harness.free_port()
        s.body_conf = CONF.format(site=site, fwd=s.fwd, origin=base)
        s.extra_global = "Listen 127.0.0.1:%d\n" % s.fwd

    srv = Httpd(server_dir / "module", "", modules=("proxy", "proxy_http"), other_ports=forward_port)
    forward_port(srv)
    srv.start()
    yield srv, origin
    srv.stop()
    origin.stop()


def get(servers, how, view):
    srv, origin = servers
    if how == "local":
        return srv.get("/view=%s/q/page.html" % view)
    # An absolute-form request on the forward proxy's port.
    host = "127.0.0.1:%d" % origin.port
    c = http.client.HTTPConnection("127.0.0.1", srv.fwd, timeout=60)
    try:
        c.putrequest("GET", "http://%s/view=%s/page.html" % (host, view), skip_host=True,
                     skip_accept_encoding=True)
        c.putheader("Host", host)
        c.endheaders()
        resp = c.getresponse()
        return resp.status, resp.read().decode("utf-8", "replace")
    finally:
        c.close()


def origin_requests(origin, since):
    time.sleep(0.2)  # the access log is written after each response
    return origin.access_log_lines()[since:]


@pytest.mark.parametrize("how", ["local", "proxy"])
@pytest.mark.parametrize("view", ["Medium", "Full", "Betsie", "Full-Links"])
def test_links_with_blanks_are_fetched_as_a_browser_would(servers, how, view):
    srv, origin = servers
    before = len(origin.access_log_lines())
    r = get(servers, how, view)
    status, body = (r.status, r.text) if how == "local" else r
    assert status == 200 and body.rstrip().endswith(END), body[-500:]
    text = html.unescape(body)
    if view in ("Medium", "Full", "Betsie"):
        for _, frame in FRAMES:
            assert frame in text, (frame, text[-3000:])
    if view in ("Full", "Full-Links"):
        titles = re.findall(r' title="([^"]*)"', body) if view == "Full" else \
            re.findall(r">link[^<]*</a></td><td>[^<]*</td><td>([^<]*)</td>", body)
        assert sorted(titles) == sorted(t for _, t in LINKS), body[-3000:]
    # Every request the module made reached a page (the proxy's one for the
    # page itself included): none went out with the blanks in it.
    seen = origin_requests(origin, before)
    assert seen or how == "local"
    for line in seen:
        assert re.match(r'\S+ "GET \S+ HTTP/1\.1" .* 200 \d+ "', line), line

"""URLs of the site itself: on a site served over TLS every URL the module
writes keeps https (resources, frame links, Links rows, inlined frames, the
toolbar through the proxy); and on a site on port 80 its own absolute links,
written without a port as most sites write them, under its name, an alias
or the host the request named, stay in the view."""

import http.client
import os
import random
import re
import socket
import ssl
import subprocess

import pytest

import harness
from harness import Httpd

TLS_SUPPORT = harness.SOURCE_DIR / "tests" / "support" / "tls"

URL_ATTR = re.compile(r'\s(?:href|src|action)="([^"]*)"')


def page(tls_port):
    return ("""<html><head><title>TLS page</title>
<link rel="stylesheet" href="s.css"><script src="/j.js"></script></head>
<body><h1>TLS page</h1><img src="i.png" alt="picture">
<form action="send"><p><input type="image" src="b.png" alt="go"></p></form>
<p><a href="other.html">relative</a> <a href="/other.html">rooted</a>
<a href="https://127.0.0.1:%d/other.html">absolute</a></p>
<iframe src="frame.html" title="The frame"></iframe>
</body></html>
""" % tls_port).encode()


OTHER = b"<html><head><title>Other page</title></head><body><p>other</p></body></html>\n"
FRAME = (b"<html><head><title>Frame</title></head><body><p>FRAME CONTENT "
         b'<a href="inframe.html">in frame</a></p></body></html>\n')

TLS_CONF = r"""
Listen 127.0.0.1:{tls} https
SSLSessionCache "shmcb:{dir}/ssl_scache(512000)"
<VirtualHost 127.0.0.1:{tls}>
    ServerName 127.0.0.1
    SSLEngine on
    SSLCertificateFile "{certs}/good.pem"
    SSLCertificateKeyFile "{certs}/good.key"
    <Directory "{root}/site">
        SetOutputFilter quendra
        QuendraHTTPTimeout 3000
        QuendraFetchCACertificateFile "{certs}/ca.pem"
    </Directory>
</VirtualHost>
"""


@pytest.fixture(scope="module")
def certs(server_dir):
    d = server_dir / "certs"
    subprocess.run(["sh", str(TLS_SUPPORT / "make_certs.sh"), str(d)], check=True)
    harness.make_world_readable(d)
    return d


@pytest.fixture(scope="module")
def tls_site(server_dir, certs, module_so):

    def tls_port(s):
        s.tls_port = harness.free_port()
        (site / "page.html").write_bytes(page(s.tls_port))
        s.body_conf = TLS_CONF.format(tls=s.tls_port, dir=s.dir, certs=certs, root=s.docroot)

    s = Httpd(server_dir / "tls", "", modules=("ssl", "socache_shmcb"), other_ports=tls_port)
    site = s.docroot / "site"
    site.mkdir(parents=True)
    (site / "other.html").write_bytes(OTHER)
    (site / "frame.html").write_bytes(FRAME)
    tls_port(s)
    harness.make_world_readable(s.docroot)
    yield from harness.serving(s)


def https_get(port, path, cafile, host="127.0.0.1"):
    ctx = ssl.create_default_context(cafile=str(cafile))
    conn = http.client.HTTPSConnection("127.0.0.1", port, context=ctx, timeout=60)
    try:
        conn.request("GET", path, headers={"Host": "%s:%d" % (host, port)})
        resp = conn.getresponse()
        return resp.status, resp.read().decode("utf-8", "replace")
    finally:
        conn.close()


TLS_VIEWS = ["Asis", "Noframes", "Medium", "Full", "Betsie", "Medium-Links", "Full-Outline"]


# mod_ssl's start-up note when Debian's OpenSSL is older than the one it
# was built with.
SSL_START = r"AH01882: Init: this version of mod_ssl was compiled against a newer library"


@pytest.mark.allow_log(SSL_START)
@pytest.mark.parametrize("view", TLS_VIEWS)
def test_urls_of_a_tls_site_stay_https(tls_site, certs, view):
    status, text = https_get(tls_site.tls_port, "/view=%s/site/page.html" % view, certs / "ca.pem")
    assert status == 200
    authority = "127.0.0.1:%d" % tls_site.tls_port
    urls = URL_ATTR.findall(text)
    ours = [u for u in urls if authority in u]
    plain = [u for u in ours if not u.startswith("https://")]
    assert not plain, plain
    assert "http://" + authority not in text
    if view not in ("Full-Outline",):
        # Resources, frame links and rows are written absolute: with https.
        assert any(u.startswith("https://%s/view=" % authority) for u in ours), urls
    if view in ("Medium", "Full", "Betsie"):
        # The frame was fetched over https, and its links keep the scheme too.
        assert "FRAME CONTENT" in text
    if view == "Full":
        assert 'title="Other page"' in text


# -- a site on port 80 -----------------------------------------------------------

OWN_LINKS = [
    # (href, stays in the view)
    ("http://www.example.org/a.html", True),
    ("http://www.example.org:80/a.html", True),
    ("http://WWW.EXAMPLE.ORG/a.html", True),
    ("http://alias.example.org/a.html", True),
    ("http://x.wild.example.org/a.html", True),
    ("//www.example.org/a.html", True),
    ("https://www.example.org/a.html", False),
    ("http://www.example.org:8080/a.html", False),
    ("http://elsewhere.example.org/a.html", False),
]

PORT80_CONF = r"""
Listen {addr}:80
<VirtualHost {addr}:80>
    ServerName www.example.org
    ServerAlias alias.example.org *.wild.example.org
    DocumentRoot "{root}"
    <Directory "{root}">
        SetOutputFilter quendra
    </Directory>
</VirtualHost>
"""


def free_port80_address():
    """A loopback address of our own with port 80 free on it, or None where
    this user cannot bind port 80."""
    if os.getuid() != 0:
        return None
    rnd = random.Random()
    for _ in range(20):
        addr = "127.%d.%d.%d" % (rnd.randint(100, 250), rnd.randint(1, 250), rnd.randint(2, 250))
        s = socket.socket()
        try:
            s.bind((addr, 80))
            return addr
        except OSError:
            continue
        finally:
            s.close()
    return None


@pytest.fixture(scope="module")
def site80(server_dir, module_so):
    addr = free_port80_address()
    if addr is None:
        pytest.skip("port 80 on a loopback address needs root")
    s = Httpd(server_dir / "port80", "")
    s.addr80 = addr
    root = s.docroot / "www"
    root.mkdir(parents=True)
    links = "\n".join('<p><a href="%s">link %d</a></p>' % (h, i) for i, (h, _) in enumerate(OWN_LINKS))
    (root / "page.html").write_text("<html><head><title>Own</title></head><body>%s</body></html>\n"
                                    % links)
    harness.make_world_readable(s.docroot)
    s.body_conf = PORT80_CONF.format(addr=addr, root=root)
    yield from harness.serving(s)


def get80(srv, path, host):
    conn = http.client.HTTPConnection(srv.addr80, 80, timeout=60)
    try:
        conn.request("GET", path, headers={"Host": host})
        resp = conn.getresponse()
        return resp.status, resp.read().decode("utf-8", "replace")
    finally:
        conn.close()


@pytest.mark.parametrize("host", ["www.example.org", "alias.example.org"])
def test_own_links_without_a_port_stay_in_the_view(site80, host):
    status, text = get80(site80, "/view=Medium/page.html", host)
    assert status == 200, text
    for i, (href, stays) in enumerate(OWN_LINKS):
        m = re.search(r'<a href="([^"]*)">link %d</a>' % i, text)
        assert m, (href, text)
        got = m.group(1)
        if stays:
            assert "/view=Medium/a.html" in got and got.split("/view=")[0] in href, (href, got)
        else:
            assert got == href, (href, got)

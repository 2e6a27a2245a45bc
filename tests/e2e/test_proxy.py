"""The module behind httpd's forward proxy, against origins on other loopback
ports: the view segment is cut before the fetch, pages come back transformed
with links kept in the view, everything else passes byte for byte, compressed
bodies are never parsed, and the proxy refuses every target off loopback."""

import gzip
import re
import time
from urllib.parse import urljoin

import pytest

import harness
from harness import Httpd, Origin, ScriptedServer, http_response

HTML_DOCTYPE = ('<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML+ARIA 1.0//EN" '
                '"http://www.w3.org/WAI/ARIA/schemata/html4-aria-1.dtd">\n')

PAGE = (b"<html><head><title>Origin page</title></head><body>\n"
        b"<h1>Origin</h1>\n"
        b"<p><a href=\"other.html\">relative</a> <a href=\"/dir/abs.html\">rooted</a> "
        b"<a href=\"http://127.0.0.1:%(port)d/third.html\">absolute</a></p>\n"
        b"</body></html>\n")
PNG = b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 4
TEXT = b"plain <b>text</b> & stays\n"

PROXY_CONF = harness.forward_proxy_conf(timeout_ms=2000) + r"""
ProxyPass "/rev/" "http://127.0.0.1:{origin}/"
<Location "/rev/">
    SetOutputFilter quendra
    QuendraAddHandler proxy-server
</Location>
"""

ORDERS = ["quendra_after_proxy", "quendra_before_proxy"]


@pytest.fixture(scope="module")
def origin(server_dir, module_so):
    root = server_dir / "origin-docs"
    (root / "gz").mkdir(parents=True)
    (root / "dir").mkdir()
    o = Origin(server_dir / "origin", root, conf="""
<Directory "%s/gz">
    AddOutputFilterByType DEFLATE text/html
</Directory>
""" % root)
    page = PAGE % {b"port": o.port}
    for p in ("page.html", "other.html", "gz/page.html", "dir/abs.html"):
        (root / p).write_bytes(page)
    (root / "img.png").write_bytes(PNG)
    (root / "notes.txt").write_bytes(TEXT)
    harness.make_world_readable(root)
    yield from harness.serving(o)


@pytest.fixture(scope="module")
def gzip_origin():
    """Sends a gzip body to everyone, whatever the request asked for."""
    body = gzip.compress(b"<html><body><p>compressed anyway</p></body></html>\n")
    s = ScriptedServer([http_response(body, extra=b"Content-Encoding: gzip\r\n")]).start()
    s.body = body
    yield s
    s.stop()


@pytest.fixture(scope="module")
def proxies(server_dir, origin):
    out = {}
    for order in ORDERS:
        p = Httpd(server_dir / order, PROXY_CONF.format(origin=origin.port),
                  modules=harness.PROXY_MODULES, quendra_first=(order != ORDERS[0]))
        out[order] = p
    yield from harness.serving_all(out)


def origin_saw(origin, before):
    lines = origin.wait_access_lines(before + 1)
    return origin.access_paths()[before:], lines[before:]


def test_proxy_config_loads_quendra_in_both_orders(proxies):
    for order, p in proxies.items():
        conf = p.conf_path.read_text()
        q, proxy = conf.index("quendra_module"), conf.index("proxy_module")
        assert (q < proxy) == (order == "quendra_before_proxy")


@pytest.mark.parametrize("order", ORDERS)
def test_segment_is_cut_before_the_fetch(proxies, origin, order):
    p = proxies[order]
    before = len(origin.access_log_lines())
    r = p.get("/view=Medium/page.html", proxy=origin)
    assert r.status == 200, r.text
    paths, _ = origin_saw(origin, before)
    assert paths == ["/page.html"]
    assert r.text.startswith(HTML_DOCTYPE)
    assert r.headers["Content-Type"] == "text/html;charset=utf-8"
    # Followed from the page's own URL, as the browser sees it, every link
    # stays in the view.
    page_url = "http://127.0.0.1:%d/view=Medium/page.html" % origin.port
    targets = {a: urljoin(page_url, h) for h, a in re.findall(r'<a href="([^"]*)"[^>]*>([a-z]+)</a>',
                                                             r.text)}
    base = "http://127.0.0.1:%d/view=Medium" % origin.port
    assert targets["relative"] == base + "/other.html"
    assert targets["rooted"] == base + "/dir/abs.html"
    assert targets["absolute"] == base + "/third.html"
    assert r.text.rstrip().endswith("</html>")


@pytest.mark.parametrize("order", ORDERS)
def test_raw_absolute_form_with_subview(proxies, origin, order):
    p = proxies[order]
    before = len(origin.access_log_lines())
    target = b"http://127.0.0.1:%d/view=Full-Outline/dir/abs.html?x=1" % origin.port
    r = harness.parse_response(p.raw_request(
        b"GET " + target + b" HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n"
        % origin.port))
    assert r.status == 200
    paths, lines = origin_saw(origin, before)
    assert paths == ["/dir/abs.html"]
    assert "?x=1" in lines[0]
    assert r.text.startswith(HTML_DOCTYPE)


def test_proxy_without_view_defaults_to_medium(proxies, origin):
    r = proxies[ORDERS[0]].get("/page.html", proxy=origin)
    assert r.status == 200
    assert 'href="http://127.0.0.1:%d/view=Medium/third.html"' % origin.port in r.text
    assert 'href="/view=Medium/dir/abs.html"' in r.text


@pytest.mark.parametrize("path,ctype,body", [
    ("/view=Medium/img.png", "image/png", PNG),
    ("/view=Medium/notes.txt", "text/plain", TEXT),
], ids=["png", "text"])
def test_other_types_pass_byte_for_byte(proxies, origin, path, ctype, body):
    r = proxies[ORDERS[0]].get(path, proxy=origin)
    assert r.status == 200
    assert r.headers["Content-Type"] == ctype
    assert r.body == body


@pytest.mark.allow_log(r"AH01630: client denied")
@pytest.mark.parametrize("host", [
    "192.0.2.1", "example.com", "localhost.example.com", "127.0.0.1.example.com",
])
def test_targets_off_loopback_are_refused(proxies, host):
    r = proxies[ORDERS[0]].get("/view=Medium/x.html", proxy=host)
    assert r.status == 403


@pytest.mark.allow_log(r"AH01630: client denied")
@pytest.mark.parametrize("spelling", [
    "127.000.000.001:{port}", "0x7f000001:{port}", "2130706433:{port}",
    "127.0.0.1:{port}@127.0.0.1:{port}", "HTTP://127.0.0.1:{port}",
])
def test_guard_refuses_before_connecting(proxies, spelling):
    # Other spellings of the loopback address: if the guard let them through,
    # the proxy would connect to this server.
    with ScriptedServer([http_response("<p>reached</p>")]) as s:
        host = spelling.format(port=s.port)
        if host.startswith("HTTP://"):
            target = (host + "/x.html").encode()
        else:
            target = ("http://%s/x.html" % host).encode()
        r = proxies[ORDERS[0]].get(raw_target=target, headers={"Host": "127.0.0.1"})
        assert r.status in (400, 403)
        assert s.connections == 0


def test_deflating_origin_is_asked_for_identity(proxies, origin):
    before = len(origin.access_log_lines())
    r = proxies[ORDERS[0]].get("/view=Medium/gz/page.html", proxy=origin,
                               headers={"Accept-Encoding": "gzip, deflate"})
    assert r.status == 200
    assert r.headers.get("Content-Encoding") in (None, "identity")
    assert r.text.startswith(HTML_DOCTYPE)
    assert ">Origin</h1>" in r.text
    _, lines = origin_saw(origin, before)
    assert "gzip" not in lines[0]


def test_direct_request_to_deflating_origin_is_compressed(origin):
    # The fixture really compresses; otherwise the test above proves nothing.
    r = origin.get("/gz/page.html", headers={"Accept-Encoding": "gzip"})
    assert r.headers.get("Content-Encoding") == "gzip"


def test_compressed_body_passes_unchanged(proxies, gzip_origin):
    r = proxies[ORDERS[0]].get("/view=Medium/page.html", proxy=gzip_origin,
                               headers={"Accept-Encoding": "gzip"})
    assert r.status == 200
    assert r.headers.get("Content-Encoding") == "gzip"
    assert r.body == gzip_origin.body


@pytest.mark.parametrize("order", ORDERS)
def test_reverse_proxied_path_is_left_to_proxypass(proxies, origin, order):
    before = len(origin.access_log_lines())
    r = proxies[order].get("/view=Medium/rev/page.html")
    assert r.status == 200
    paths, _ = origin_saw(origin, before)
    assert paths == ["/page.html"]
    assert r.text.startswith(HTML_DOCTYPE)


def test_output_streams_while_the_origin_is_still_sending(proxies):
    # The origin sends half a page and then waits until the client has seen
    # transformed output of that half: a filter that buffers the body until
    # the end of the stream never lets it finish.
    import socket
    import threading
    seen = threading.Event()
    head = b"<html><head><title>slow</title></head><body>\n" + b"".join(
        b"<p>first half %06d with some text &amp; an entity</p>\n" % i for i in range(4000))
    tail = b"<p>second half</p></body></html>\n"

    def script(req, idx):
        def wait_then_tail():
            seen.wait(60)
            return tail
        return [b"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n" + head, wait_then_tail]

    with ScriptedServer(script) as s:
        p = proxies[ORDERS[0]]
        sock = socket.create_connection(("127.0.0.1", p.port), timeout=60)
        sock.sendall(b"GET http://127.0.0.1:%d/view=Medium/slow.html HTTP/1.1\r\n"
                     b"Host: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % (s.port, s.port))
        got = b""
        try:
            while b"first half 000100" not in got:
                chunk = sock.recv(65536)
                assert chunk, "response ended before any of the first half arrived"
                got += chunk
        except socket.timeout:
            pytest.fail("no output of the first half while the origin held the rest back")
        finally:
            seen.set()
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            got += chunk
        sock.close()
    assert b"second half" in got
    assert HTML_DOCTYPE.encode() in got


# The file name the proxy handler reads its URL from is the canonical one
# mod_proxy makes: scheme and host in lower case, a path of at least "/";
# the view segment cut.
CANON_CONF = r"""
ProxyRequests On
ProxyVia Off
<Proxy "*">
    Require ip 127.0.0.1
    SetOutputFilter quendra
    QuendraAddHandler proxy-server
</Proxy>
<ProxyMatch "^(?!(?i)http://(127\.0\.0\.1|localhost)(:[0-9]+)?([/?]|$))">
    Require all denied
</ProxyMatch>
LogLevel log_debug:info
LogMessage "proxy file name %{REQUEST_FILENAME}" hook=log_transaction "expr=-n %{REQUEST_FILENAME}"
"""


@pytest.mark.parametrize("order", ORDERS)
def test_proxy_file_name_is_canonical(server_dir, origin, order):
    port = origin.port
    # target, file name, status: the origin has no index page, and a URL
    # without a path was once a bad request of the proxy itself.
    cases = [
        (b"http://LOCALHOST:%d/view=Asis/page.html?q=A" % port,
         "proxy:http://localhost:%d/page.html?q=A" % port, 200),
        (b"HTTP://127.0.0.1:%d/view=Medium/dir/abs.html" % port,
         "proxy:http://127.0.0.1:%d/dir/abs.html" % port, 200),
        (b"http://127.0.0.1:%d" % port, "proxy:http://127.0.0.1:%d/" % port, 404),
    ]
    with Httpd(server_dir / ("canon-" + order), CANON_CONF, threads=4,
               modules=harness.PROXY_MODULES + ("log_debug",), quendra_first=(order != ORDERS[0])) as p:
        for target, _, status in cases:
            r = harness.parse_response(p.raw_request(
                b"GET " + target + b" HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % port))
            assert r.status == status, (target, r.status)
        deadline = time.time() + 5
        while True:
            names = re.findall(r"proxy file name (\S+)", p.error_log_text())
            if len(names) >= len(cases) or time.time() > deadline:
                break
            time.sleep(0.05)
        assert names == [n for _, n, _ in cases]

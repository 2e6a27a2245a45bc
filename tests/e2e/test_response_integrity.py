"""Responses that must come out right however the filter is attached: a local
file of a type mod_filter chose the filter for is transformed; every
transformed response, proxied ones included, carries Vary and the options
header; and a body that breaks off upstream reaches the client as a failed
response, as httpd sends it without the module, never as a whole page."""

import re

import pytest

import harness
from harness import Httpd, Origin, ScriptedServer

# The pages themselves have none: a doctype first is the module's.
HTML_DOCTYPE = "<!DOCTYPE "
PAGE = b"<html><head><title>T</title></head><body><h1>Page</h1><p>text</p></body></html>\n"
XHTML_PAGE = (b'<?xml version="1.0" encoding="utf-8"?>\n'
              b'<html xmlns="http://www.w3.org/1999/xhtml"><head><title>X</title></head>'
              b"<body><h1>XHTML page</h1><p>text</p></body></html>\n")
AS_IS = (b"Status: 200 OK\nContent-Type: application/xhtml+xml\n\n" + XHTML_PAGE)

SITE = r"""
<Directory "{root}/bytype">
    AddOutputFilterByType quendra text/html application/xhtml+xml
    AddHandler send-as-is .asis
</Directory>
<Directory "{root}/set">
    SetOutputFilter quendra
</Directory>
"""

PROXY = r"""
ProxyRequests On
ProxyVia Off
<Proxy "*">
    Require ip 127.0.0.1
    {attach}
    QuendraAddHandler proxy-server
    QuendraHTTPTimeout 2000
</Proxy>
<ProxyMatch "^(?!http://127\.0\.0\.1(:[0-9]+)?([/?]|$))">
    Require all denied
</ProxyMatch>
ProxyPass "/rev/" "http://127.0.0.1:{origin}/"
<Location "/rev/">
    {attach}
    QuendraAddHandler proxy-server
</Location>
"""

ATTACH = {"set": "SetOutputFilter quendra",
          "bytype": "AddOutputFilterByType quendra text/html application/xhtml+xml"}


def fill(root):
    for d in ("bytype", "set"):
        (root / d).mkdir(parents=True, exist_ok=True)
        (root / d / "page.html").write_bytes(PAGE)
        (root / d / "page.xhtml").write_bytes(XHTML_PAGE)
        (root / d / "notes.txt").write_bytes(b"plain <b>text</b>\n")
    (root / "bytype" / "page.asis").write_bytes(AS_IS)
    harness.make_world_readable(root)


@pytest.fixture(scope="module")
def site(server_dir, module_so):
    s = Httpd(server_dir / "site", "", modules=("asis",))
    s.body_conf = SITE.format(root=s.docroot)
    fill(s.docroot)
    yield from harness.serving(s)


@pytest.fixture(scope="module")
def origin(server_dir, module_so):
    root = server_dir / "origin-docs"
    fill(root)
    # The origin varies its pages by encoding, as compressing sites do.
    yield from harness.serving(Origin(
        server_dir / "origin", root, conf='Header set Vary "Accept-Encoding"\n'))


@pytest.fixture(scope="module")
def proxies(server_dir, origin):
    out = {}
    for name, attach in ATTACH.items():
        p = Httpd(server_dir / ("proxy-" + name), PROXY.format(attach=attach, origin=origin.port),
                  modules=harness.PROXY_MODULES)
        out[name] = p
    yield from harness.serving_all(out)


def transformed(r):
    return r.status == 200 and r.text.startswith(HTML_DOCTYPE) and \
        r.headers.get("Content-Type") == "text/html;charset=utf-8"


# (path, transformed): under mod_filter the type decides, as it does under
# SetOutputFilter for files the core serves; a handler of its own keeps the
# response unless QuendraAddHandler names it.
LOCAL = [
    ("/bytype/page.xhtml", True),
    ("/bytype/page.html", True),
    ("/bytype/notes.txt", False),
    ("/bytype/page.asis", False),
    ("/set/page.xhtml", True),
    ("/set/page.html", True),
]


@pytest.mark.parametrize("path,expect", LOCAL)
def test_local_files_by_type(site, path, expect):
    r = site.get("/view=Medium" + path)
    assert r.status == 200
    assert transformed(r) == expect, (path, r.headers, r.text[:300])
    if expect:
        assert "text</p>" in r.text and "Quendra Options" in r.text
    else:
        assert not r.text.startswith(HTML_DOCTYPE)


def vary_tokens(r):
    tokens = []
    for v in r.headers.get_all("Vary"):
        tokens += [t.strip().lower() for t in v.split(",") if t.strip()]
    return tokens


def check_view_headers(r):
    tokens = vary_tokens(r)
    assert tokens.count("x-quendra-view") == 1, r.headers
    assert r.headers.get("X-quendra-options") == "Asis,Noframes,Medium,Full,Betsie,Outline,Links,Article"


@pytest.mark.parametrize("attach", sorted(ATTACH))
@pytest.mark.parametrize("how", ["forward", "reverse"])
@pytest.mark.parametrize("page", ["page.html", "page.xhtml"])
def test_proxied_pages_carry_vary_and_options(proxies, origin, attach, how, page):
    p = proxies[attach]
    if how == "forward":
        r = p.get("/view=Medium/bytype/" + page, proxy=origin)
    else:
        r = p.get("/view=Medium/rev/bytype/" + page)
    assert transformed(r), (attach, how, r.status, r.headers, r.text[:300])
    check_view_headers(r)
    # The origin's own Vary stays.
    assert "accept-encoding" in vary_tokens(r)


@pytest.mark.parametrize("path", ["/bytype/page.html", "/bytype/page.xhtml", "/set/page.html"])
def test_local_pages_carry_vary_and_options(site, path):
    r = site.get(path)
    assert transformed(r)
    check_view_headers(r)


# -- a body that breaks off -------------------------------------------------

def broken_origin(body_sent, declared):
    """An origin that promises `declared` bytes, sends `body_sent` and closes."""
    head = (b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n"
            b"Connection: close\r\n\r\n" % declared)
    return ScriptedServer([head + body_sent, ScriptedServer.CLOSE]).start()


def long_start(n):
    """The start of a page with n bytes of paragraphs and links."""
    out = b"<html><head><title>Broken</title></head><body><h1>Broken page</h1>\n"
    i = 0
    while len(out) < n:
        out += b'<p>Paragraph %d with <a href="/p%d.html">a link</a>.</p>\n' % (i, i)
        i += 1
    return out


def raw_get(srv, target, host):
    data = ("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (target, host)).encode()
    return srv.raw_request(data, timeout=60)


def read_response(raw):
    """(status, headers text, body bytes, whole) of a raw response read to
    the close of its connection; whole says whether the client could take
    the body for complete: the last chunk came, or as many bytes as its
    Content-Length said."""
    head, _, rest = raw.partition(b"\r\n\r\n")
    head = head.decode("latin-1")
    status = int(head.split(" ", 2)[1])
    if "transfer-encoding: chunked" in head.lower():
        body = b""
        while True:
            line, sep, rest = rest.partition(b"\r\n")
            try:
                size = int(line.split(b";")[0].strip() or b"x", 16)
            except ValueError:
                return status, head, body, False
            if not sep:
                return status, head, body, False
            if size == 0:
                return status, head, body, True
            if len(rest) < size + 2:
                return status, head, body + rest[:size], False
            body += rest[:size]
            rest = rest[size + 2:]
    m = re.search(r"(?im)^content-length:\s*(\d+)", head)
    assert m, "neither chunked nor a length: the client cannot tell a cut body: " + head
    return status, head, rest, len(rest) >= int(m.group(1))


BROKEN_LOG = (r"AH01110|AH01102|AH00898|AH01104|AH01097|error reading response|"
              r"Error in bucket read|AH02609|AH01095")


@pytest.fixture(scope="module")
def plain_proxy(server_dir, module_so):
    """The same forward proxy without the module: what httpd itself sends."""
    yield from harness.serving(harness.forward_proxy(server_dir / "plain-proxy", quendra=False))


@pytest.mark.allow_log(BROKEN_LOG)
@pytest.mark.parametrize("size", [200000, 3000], ids=["after-output", "before-output"])
@pytest.mark.parametrize("attach", sorted(ATTACH))
def test_body_broken_off_upstream_is_a_failed_response(proxies, plain_proxy, attach, size):
    start = long_start(size)
    for srv, with_module in ((plain_proxy, False), (proxies[attach], True)):
        origin = broken_origin(start, len(start) + 50000)
        try:
            raw = raw_get(srv, "http://127.0.0.1:%d/view=Medium/page.html" % origin.port,
                          "127.0.0.1:%d" % origin.port)
        finally:
            origin.stop()
        status, head, body, whole = read_response(raw)
        if with_module and status == 502:
            # Nothing had gone out yet: httpd answers with its error page.
            assert b"Broken page" not in body
            continue
        assert status == 200, raw[:300]
        # httpd itself ends such a response so that the client can tell it
        # is not whole (a short body, or no last chunk); the module as well.
        assert not whole, (with_module, head, body[-200:])
        if with_module:
            text = body.decode("utf-8", "replace")
            assert text.startswith(HTML_DOCTYPE)
            assert "</html>" not in text and "Quendra Options" not in text
            if size > 100000:
                assert "Broken page" in text


@pytest.mark.allow_log(BROKEN_LOG)
def test_whole_page_from_the_same_origin_still_ends(proxies):
    # The check above is not met by every response: a whole body ends with
    # the page's end and the last chunk.
    start = long_start(200000) + b"</body></html>\n"
    origin = ScriptedServer([b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d"
                             b"\r\nConnection: close\r\n\r\n" % len(start) + start]).start()
    try:
        raw = raw_get(proxies["set"], "http://127.0.0.1:%d/view=Medium/page.html" % origin.port,
                      "127.0.0.1:%d" % origin.port)
    finally:
        origin.stop()
    status, head, body, whole = read_response(raw)
    assert status == 200 and whole
    text = body.decode("utf-8", "replace")
    assert "Quendra Options" in text and text.rstrip().endswith("</body></html>")

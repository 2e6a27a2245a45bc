"""Link titles fetched in parallel, in a real httpd against a loopback origin
that answers each request after 50 ms: a page of 100 links in the Full view
and in the Links view has every title in its own row, its fetches overlap
at the origin over kept-alive connections, and each page is fetched once;
the same when the links are split across brigades (mod_bucketeer) and when a
<base href> turns up half way."""

import html
import re
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

import harness
from harness import Httpd

N = 100
DELAY = 0.05
# A row: the link named by its text, its URL, the title of what it leads to.
ROW = re.compile(r'<tr><td><a href="[^"]*">(.*?)</a></td><td>([^<]*)</td><td>([^<]*)</td></tr>\n', re.S)
# mod_bucketeer passes the brigade on at each ^P (and drops the byte).
PASS = b"\x10"

CONF = r"""
<Directory "{root}/plain">
    SetOutputFilter quendra
    QuendraToolbarPos OFF
    QuendraHTTPTimeout 5000
</Directory>
<Directory "{root}/split">
    SetOutputFilter BUCKETEER;quendra
    QuendraToolbarPos OFF
    QuendraHTTPTimeout 5000
</Directory>
"""


class SlowOrigin:
    """HTTP/1.1 with keep-alive; every GET answers after DELAY with the title
    "Title of " + path. Records each request's start and end times and the
    connection it came on."""

    def __init__(self):
        self.log = []
        self.lock = threading.Lock()
        origin = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def setup(self):
                super().setup()
                # Head and body are two sends: without this each waits for
                # the client's delayed acknowledgement.
                self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

            def do_GET(self):
                start = time.monotonic()
                time.sleep(DELAY)
                body = ("<html><head><title>Title of %s</title></head><body>x</body></html>"
                        % html.escape(self.path)).encode()
                # Noted before the answer goes: the client may be done with
                # it before this thread runs again.
                with origin.lock:
                    origin.log.append((self.path, start, time.monotonic(), self.client_address[1]))
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                self.wfile.flush()

            def log_message(self, *args):
                pass

        class Server(ThreadingHTTPServer):
            # Room for every connection of a burst: past the backlog, a
            # connect waits a second for its SYN to be sent again.
            request_queue_size = 128

        self.server = Server(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.server.block_on_close = False
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05},
                                       daemon=True)
        self.thread.start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.server.server_address[1], path)

    def since(self, mark):
        with self.lock:
            return list(self.log[mark:])

    def mark(self):
        with self.lock:
            return len(self.log)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def most_at_once(entries):
    """The largest number of requests in progress at one moment."""
    events = sorted([(s, 1) for _, s, _, _ in entries] + [(e, -1) for _, _, e, _ in entries])
    now = peak = 0
    for _, step in events:
        now += step
        peak = max(peak, now)
    return peak


def links_page(origin, tag, split=False, base_at=None):
    """N links to /<tag>/p<i>.html; with split, ^P inside every link's
    markup (in the tag name, the attribute name, the URL and the text); with
    base_at, a <base href> to /<tag>/sub/ before link base_at, after which
    the links are relative."""
    cut = PASS if split else b""
    out = [b"<html><head><title>Links</title></head><body>\n"]
    for i in range(N):
        if base_at is not None and i == base_at:
            out.append(b'<base href="%s">' % origin.url("/%s/sub/" % tag).encode())
        if base_at is not None and i >= base_at:
            href = ("p%d.html" % i).encode()
        else:
            href = origin.url("/%s/p%d.html" % (tag, i)).encode()
        k = len(href) // 2
        out.append(b"<p><" + cut + b"a hr" + cut + b'ef="' + href[:k] + cut + href[k:] +
                   b'">link ' + cut + b"%d</a> text</p>\n" % i)
    out.append(b"</body></html>\n")
    return b"".join(out)


def expected_paths(tag, base_at=None):
    return ["/%s/%sp%d.html" % (tag, "sub/" if base_at is not None and i >= base_at else "", i)
            for i in range(N)]


def full_titles(body):
    return re.findall(r'<a href="[^"]*" title="([^"]*)">link (\d+)</a>', body)


@pytest.fixture(scope="module")
def origin():
    yield from harness.serving(SlowOrigin())


@pytest.fixture(scope="module")
def site(server_dir, origin):
    root = server_dir / "parallel-docs"
    for d in ("plain", "split"):
        (root / d).mkdir(parents=True)
    for view in ("Full", "Medium-Links"):
        v = view.replace("-", "")
        (root / "plain" / ("cold%s.html" % v)).write_bytes(links_page(origin, "cold" + v))
        page = links_page(origin, "split" + v, split=True)
        (root / "split" / ("page%s.html" % v)).write_bytes(page)
        (root / "plain" / ("page%s.html" % v)).write_bytes(page.replace(PASS, b""))
        (root / "plain" / ("base%s.html" % v)).write_bytes(links_page(origin, "base" + v, base_at=N // 2))
    harness.make_world_readable(root)
    return root


@pytest.fixture(scope="module")
def srv(server_dir, site):
    yield from harness.serving(Httpd(
        server_dir / "parallel", harness.ALLOW_LOOPBACK_FETCHES + CONF.format(root=site), docroot=site,
        modules=("bucketeer",), threads=8))


def check_titles(view, body, paths):
    """Every link's title is its own target's, in its own row."""
    assert body.rstrip().endswith("</body></html>")
    if view == "Full":
        got = full_titles(body)
        assert [int(i) for _, i in got] == list(range(N))
        assert [html.unescape(t) for t, _ in got] == ["Title of " + p for p in paths]
    else:
        got = [(html.unescape(url), html.unescape(title), text) for text, url, title in ROW.findall(body)]
        assert [text for _, _, text in got] == ["link %d" % i for i in range(N)]
        assert [title for _, title, _ in got] == ["Title of " + p for p in paths]
        assert [url.split(":", 2)[2].split("/", 1)[1] for url, _, _ in got] == [p[1:] for p in paths]


def get_titled(srv, origin, view, target, paths):
    """The view of target, which must carry the titles of paths, each of them
    fetched once; returns the response and the origin's log of it."""
    mark = origin.mark()
    r = srv.get(target, timeout=60)
    assert r.status == 200
    check_titles(view, r.text, paths)
    log = origin.since(mark)
    assert sorted(p for p, _, _, _ in log) == sorted(paths)
    return r, log


@pytest.mark.parametrize("view", ["Full", "Medium-Links"])
def test_cold_page_of_links_fetches_in_parallel(srv, origin, view):
    v = view.replace("-", "")
    r, log = get_titled(srv, origin, view, "/view=%s/plain/cold%s.html" % (view, v),
                        expected_paths("cold" + v))
    # The fetches overlapped, over connections kept alive.
    assert most_at_once(log) > 1
    assert len({port for _, _, _, port in log}) < N
    # Again: from the cache, nothing fetched.
    mark = origin.mark()
    again = srv.get("/view=%s/plain/cold%s.html" % (view, v), timeout=60)
    assert again.text == r.text
    assert origin.since(mark) == []


@pytest.mark.parametrize("view", ["Full", "Medium-Links"])
def test_links_split_across_brigades(srv, origin, view):
    v = view.replace("-", "")
    split, log = get_titled(srv, origin, view, "/view=%s/split/page%s.html" % (view, v),
                            expected_paths("split" + v))
    assert most_at_once(log) > 1
    # The same page in one piece (its titles cached by now) reads the same.
    whole = srv.get("/view=%s/plain/page%s.html" % (view, v), timeout=60)
    assert whole.text.replace("/plain/", "/split/") == split.text


@pytest.mark.parametrize("view", ["Full", "Medium-Links"])
def test_base_href_half_way(srv, origin, view):
    v = view.replace("-", "")
    get_titled(srv, origin, view, "/view=%s/plain/base%s.html" % (view, v),
               expected_paths("base" + v, base_at=N // 2))

"""Hostile origins for frames and link titles, with each fetch client (libcurl
with a time-out and with its defaults, the socket client):
origins that stall, trickle a byte a second, reset, send endless headers or
an endless body, a Content-Length larger or smaller than the body, binary
junk, a redirect to themselves, or a page of 10,000 links.  Every page is
answered, with the frame paragraph alone or the inlined frame cut where its
fetch ended, and the title placeholder the case gives; within a generous
bound of the configured time-out; and the server answers a plain page while
the hostile requests are still in progress."""

import html
import itertools
import re
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import harness
from harness import Httpd, ScriptedServer

END = "</body></html>"
SOCK_TIMEOUT_MS = 1500
# Generous: a fetch stops after a few time-outs of waiting; the client waits
# many times that before calling the server stuck.
CLIENT_TIMEOUT = {"curl": 90, "sock": 90, "default": 120}
BACKENDS = ("curl", "sock", "default")
FRAME_VIEWS = ("Medium", "Full", "Betsie")
LINK_VIEWS = ("Full", "Links")

CONF = r"""
<Directory "{root}/curl">
    SetOutputFilter quendra
    QuendraHTTPTimeout %d
</Directory>
<Directory "{root}/sock">
    SetOutputFilter quendra
    QuendraFetchClient socket
    QuendraHTTPTimeout %d
</Directory>
<Directory "{root}/default">
    SetOutputFilter quendra
</Directory>
<Directory "{root}/fast">
    SetOutputFilter quendra
    QuendraHTTPTimeout 100
</Directory>
""" % (SOCK_TIMEOUT_MS, SOCK_TIMEOUT_MS)

MANY = 10000


def head(ctype=b"text/html", extra=b""):
    return b"HTTP/1.0 200 OK\r\nContent-Type: " + ctype + b"\r\n" + extra + b"\r\n"


def trickle(for_frame):
    # The head and the start of the document at once, then a byte a second
    # for good: every receive is well within the time-out.
    yield head() + (b"<html><body><p>Tr" if for_frame else b"<html><head><title>Tr")
    for c in itertools.cycle(b"ickle "):
        yield (bytes([c]), 1.0)


def endless_headers():
    yield b"HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n"
    for i in itertools.count():
        yield b"X-Pad-%d: %s\r\n" % (i, b"h" * 60)


def endless_body():
    yield head() + b"<html><body>"
    chunk = b"<p>spam spam spam</p>\n" * 200
    while True:
        yield chunk


def many_links():
    links = "".join('<a href="/t%d.html#%d">link %d</a>\n' % (i % 50, i, i) for i in range(MANY))
    return ("<html><head><title>Many links</title></head><body>%s<p>last line</p></body></html>"
            % links).encode()


MANY_BODY = many_links()
JUNK = bytes((i * 7919 + 13) % 256 for i in range(6000))


def script(req, idx):
    if not req:
        return [ScriptedServer.CLOSE]  # a fetch that ended before it asked
    path = req.split(b" ")[1].split(b"?")[0].decode()
    name = path.strip("/")
    if name == "stall":
        return [ScriptedServer.STALL]
    if name == "stall_close":          # a short stall, then the connection ends
        return [(b"", 3.0), ScriptedServer.CLOSE]
    if name == "trickle":
        return trickle(b"?frame=" in req.split(b"\r\n", 1)[0])
    if name == "reset":
        return [ScriptedServer.RESET]
    if name == "endless_headers":
        return endless_headers()
    if name == "endless_body":
        return endless_body()
    if name == "length_larger":
        body = b"<html><head><title>Larger</title></head><body><p>whole body</p></body></html>"
        return [head(extra=b"Content-Length: 100000\r\n") + body, ScriptedServer.CLOSE]
    if name == "length_larger_held":   # and the connection kept open
        body = b"<html><head><title>Held</title></head><body><p>held body</p></body></html>"
        return [head(extra=b"Content-Length: 100000\r\n") + body, ScriptedServer.STALL]
    if name == "length_smaller":
        body = b"<html><head><title>Cut</title></head><body><p>kept</p>"
        rest = b"<p>beyond the length</p></body></html>"
        return [head(extra=b"Content-Length: %d\r\n" % len(body)) + body + rest]
    if name == "junk":
        return [JUNK]
    if name == "junk_body":
        return [head() + JUNK]
    if name == "redirect":
        body = b"<html><head><title>Moved</title></head><body>moved</body></html>"
        port = req.split(b"Host: ", 1)[1].split(b"\r\n", 1)[0]
        return [b"HTTP/1.0 302 Found\r\nLocation: http://%s/redirect\r\nContent-Type: text/html\r\n"
                b"Content-Length: %d\r\n\r\n%s" % (port, len(body), body)]
    if name == "many":
        return [head(extra=b"Content-Length: %d\r\n" % len(MANY_BODY)) + MANY_BODY]
    m = re.match(r"t(\d+)\.html$", name)
    if m:
        return [harness.http_response("<html><head><title>T%s</title></head></html>" % m.group(1))]
    return [harness.http_response("<p>unknown</p>", status="404 Not Found")]


# What each case gives.  frame: None for the paragraph alone, else a text the
# inlined part holds; cut: the inlined frame ended by the fetch's bound.
# title: the exact title text, or a regular expression (re.Pattern).
CASES = {
    "stall": dict(frame=None, title="(unreachable)", slow=True),
    "stall_close": dict(frame=None, title="(unreachable)", slow=True),
    "trickle": dict(frame="Tr", title=re.compile(r"^Trick?l?e? ?"), slow=True, cut=True),
    "reset": dict(frame=None, title="(unreachable)"),
    "endless_headers": dict(frame="X-Pad-", title="(unreachable)", cut=True),
    "endless_body": dict(frame="spam spam", title="(unreachable)", cut=True),
    "length_larger": dict(frame="whole body", title="Larger"),
    "length_larger_held": dict(frame="held body", title="Held", slow=True),
    "length_smaller": dict(frame="kept", title="Cut", absent="beyond the length"),
    "junk": dict(frame=None, title="(error)"),
    "junk_body": dict(frame="", title="(unreachable)"),
    "redirect": dict(frame=None, title="Moved"),
    "many": dict(frame="link 9999", title="Many links"),
}

# libcurl reads the status line and headers whatever receives they come in,
# and refuses a header block without end and a reply that is not HTTP. It
# follows redirects, up to a few: one to itself ends as no response.
CURL_FRAME = {"endless_headers": None}
CURL_TITLE = {"junk": "(unreachable)", "redirect": "(unreachable)"}
# Cases libcurl with its defaults is not run against, and why.
DEFAULT_UNTESTED = {
    "stall": "the same bound as with a time-out, at 10 s (the curl case covers it)",
    "trickle": "the same bound as with a time-out, at 10 s (the curl case covers it)",
    "length_larger_held": "the same bound as with a time-out, at 10 s (the curl case covers it)",
}


@pytest.fixture(scope="module")
def origin():
    yield from harness.serving(ScriptedServer(script, stall_seconds=25))


@pytest.fixture(scope="module")
def srv(server_dir, origin, module_so):
    root = server_dir / "hostile-docs"
    for backend in BACKENDS:
        d = root / backend
        d.mkdir(parents=True)
        for case in CASES:
            for view in FRAME_VIEWS:
                (d / ("frame-%s-%s.html" % (case, view))).write_text(
                    '<html><head><title>Frame page</title></head><body><p>before</p>'
                    '<iframe src="%s" title="Hostile"></iframe><p>after the frame</p></body></html>'
                    % origin.url("/%s?frame=%s-%s" % (case, backend, view)))
            for view in LINK_VIEWS:
                # A query of its own per page: each title is fetched, not cached.
                (d / ("link-%s-%s.html" % (case, view))).write_text(
                    '<html><head><title>Link page</title></head><body><p>before</p>'
                    '<p><a href="%s">hostile link</a></p><p>after the link</p></body></html>'
                    % origin.url("/%s?link=%s-%s" % (case, backend, view)))
    (root / "plain.html").write_text("<html><body><p>plain page</p></body></html>")
    harness.make_world_readable(root)
    yield from harness.serving(Httpd(
        server_dir / "hostile", harness.ALLOW_LOOPBACK_FETCHES + CONF.format(root=root), docroot=root,
        threads=64))


def title_of_link(body, view, url):
    if view == "Links":
        m = re.search(r'<tr><td><a href="[^"]*">[^<]*</a></td><td>%s</td><td>(?:<span lang="en" dir="ltr">)?([^<]*)(?:</span>)?</td>' % re.escape(
            html.escape(url)), body)
    else:
        m = re.search(r'<a href="[^"]*" title="([^"]*)"[^>]*>hostile link</a>', body)
    assert m, body[-1500:]
    return html.unescape(m.group(1))


def check_frame_page(body, case, view, url, backend):
    want = dict(CASES[case])
    if backend != "sock" and case in CURL_FRAME:
        want["frame"] = CURL_FRAME[case]
    assert body.rstrip().endswith(END), body[-300:]
    text, link = harness.own_style(view), harness.own_style(view, True)
    assert body.count('<p class="frame"%s><strong lang="en" dir="ltr">FRAME: </strong><a href="%s" id="frame:1"%s>Hostile</a></p>'
                      % (text, html.escape(url), link)) == 1, body[:2000]
    assert body.index("before") < body.index("after the frame")
    if want["frame"] is None:
        assert '<div class="frame">' not in body
        return
    # Inlined, cut or whole: the frame block is always closed.
    block = body.split('<div class="frame">\n', 1)[1].split('"%s>End of Frame</a></p>\n</div>\n' % link, 1)
    assert len(block) == 2, body[-2000:]
    assert want["frame"] in block[0]
    assert "after the frame" in block[1]
    if want.get("absent"):
        assert want["absent"] not in body
    if case == "many":
        assert block[0].count(">link ") == MANY


def check_link_page(body, case, view, url, backend):
    want = CURL_TITLE.get(case, CASES[case]["title"]) if backend != "sock" else CASES[case]["title"]
    assert body.rstrip().endswith(END), body[-300:]
    title = title_of_link(body, view, url)
    if isinstance(want, re.Pattern):
        assert want.match(title), title
    else:
        assert title == want


@pytest.mark.parametrize("case, backend", [
    (case, backend) for backend in BACKENDS for case in sorted(CASES)
    if not (backend == "default" and case in DEFAULT_UNTESTED)])
def test_hostile_origin(srv, origin, case, backend):
    jobs = []
    for view in FRAME_VIEWS:
        jobs.append(("frame", view, "/view=%s/%s/frame-%s-%s.html" % (view, backend, case, view),
                     origin.url("/%s?frame=%s-%s" % (case, backend, view))))
    for view in LINK_VIEWS:
        seg = "Medium-Links" if view == "Links" else view
        jobs.append(("link", view, "/view=%s/%s/link-%s-%s.html" % (seg, backend, case, view),
                     origin.url("/%s?link=%s-%s" % (case, backend, view))))
    timeout = CLIENT_TIMEOUT[backend]
    with ThreadPoolExecutor(len(jobs)) as pool:
        futures = [pool.submit(srv.get, path, timeout=timeout) for _, _, path, _ in jobs]
        if CASES[case].get("slow"):
            # The hostile fetches hold their workers; others are served. Asked
            # as soon as the origin has every fetch (not after a fixed pause),
            # the plain page has the whole of their time-out to come back in.
            targets = [(" /%s " % url.split("/", 3)[3]).encode() for _, _, _, url in jobs]
            deadline = time.time() + 30
            while time.time() < deadline and not all(
                    any(t in r.split(b"\r\n", 1)[0] for r in list(origin.requests)) for t in targets):
                time.sleep(0.01)
            plain = srv.get("/plain.html", timeout=30)
            assert plain.status == 200 and "plain page" in plain.text
            assert not all(f.done() for f in futures)
        results = [f.result(timeout=timeout + 10) for f in futures]
    for (kind, view, path, url), r in zip(jobs, results):
        assert r.status == 200, (path, r.status)
        if kind == "frame":
            check_frame_page(r.text, case, view, url, backend)
        else:
            check_link_page(r.text, case, view, url, backend)
    assert srv.get("/plain.html", timeout=30).status == 200


def test_link_titles_of_the_many_links_frame(srv, origin):
    # The frame document's links lead to 50 pages, each fetched once.
    r = srv.get("/view=Full/curl/frame-many-Full.html", timeout=CLIENT_TIMEOUT["curl"])
    # (Links resolved against the frame's URL lose their fragment.)
    titles = re.findall(r'<a href="[^"]*/t(\d+)\.html" title="T(\d+)">link \d+</a>', r.text)
    assert len(titles) == MANY
    assert all(a == b for a, b in titles)
    fetched = [q.split(b" ")[1] for q in origin.requests if re.match(rb"GET /t\d+\.html ", q)]
    assert len(fetched) == 50 == len(set(fetched))


def test_many_stalling_links_share_one_budget(srv, origin, server_dir):
    # 1000 distinct links to an origin that never answers, 100 ms time-out:
    # one at a time they would take 100 s and more; the response's fetches
    # share thirty time-outs (3 s), sixteen at a time at most, after which
    # the rest are written as "(unreachable)" at once, and the server serves
    # others meanwhile.
    n = 1000
    d = server_dir / "hostile-docs" / "fast"
    d.mkdir(exist_ok=True)
    links = "".join('<p><a href="%s">stalled %d</a></p>' % (origin.url("/stall?many=%d" % i), i)
                    for i in range(n))
    (d / "stalled-links.html").write_text("<html><body>%s<p>after all links</p></body></html>" % links)
    harness.make_world_readable(d)
    before = len(origin.requests)
    r = srv.get("/view=Full-Links/fast/stalled-links.html", timeout=30)
    assert r.status == 200 and "after all links" not in r.text  # Links view: rows only
    assert r.text.rstrip().endswith("</body></html>")
    rows = re.findall(r"<tr><td><a [^>]*>stalled \d+</a></td><td>[^<]*</td><td>(?:<span lang=\"en\" dir=\"ltr\">)?([^<]*)(?:</span>)?</td></tr>", r.text)
    assert len(rows) == n and set(rows) == {"(unreachable)"}
    tried = len(origin.requests) - before
    assert 5 <= tried <= 16 * 31, tried
    assert srv.get("/plain.html", timeout=30).status == 200

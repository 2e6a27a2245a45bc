"""Scripts of inlined frame documents, run in Debian's headless chromium
(tests/browser/probe.mjs --scripts): a frame document of another origin, or
any frame whose element carries sandbox, is inlined by Medium and Full
without its active content (scripts, event handlers, script URLs, plug-ins)
and with its noscript content, its text, styles and images; a frame
document of this server without sandbox keeps its scripts. Through the
forward proxy the page's origin is that of its URL, and a frame's is that of
its URL after redirects.

Every script and handler asks for /beacon/KIND?PATH (a synchronous request,
done before the page has loaded), PATH the location it ran at: in an
inlined document that is the page's view, so a beacon there is a script run
as the page's own origin. Skips like test_browser_a11y where chromium, node
or the probe's modules are missing (fails under CI=true)."""

import re
from urllib.parse import unquote

import pytest

import harness
from harness import Httpd, Origin
from test_browser_a11y import run_probe

CONF = r"""
Alias "/plain/" "{root}/"
Alias "/q/" "{root}/"
Alias "/qx/" "{root}/"
Alias "/q5/" "{root}/"
<LocationMatch "^/q[x5]?/">
    AddOutputFilterByType quendra text/html
    QuendraFetchAllow 127.0.0.1
    QuendraHTTPTimeout 3000
</LocationMatch>
<Location "/qx/">
    QuendraDocType XHTML
</Location>
<Location "/q5/">
    QuendraDocType HTML5
</Location>
"""


def beacon(kind):
    return ("var x=new XMLHttpRequest();x.open('GET','/beacon/%s?'+encodeURIComponent(location.pathname),"
            "false);try{x.send()}catch(e){}" % kind)


def frame_doc(title):
    """A frame document with one of each kind of active content."""
    return ("""<html><head><title>%(t)s</title>
<meta http-equiv="refresh" content="0; url=/beacon/refresh">
<script type="text/javascript">%(head)s</script></head>
<body onload="%(onload)s"><style type="text/css">p.styled { color: #123456 }</style>
<p class="styled">STYLED-TEXT of %(t)s</p><p style="color: #654321">COLOURED-TEXT</p>
<script type="text/javascript">%(script)s</script>
<p><img src="pic.png" alt="Picture of %(t)s" width="4" height="4"></p>
<p onclick="%(onclick)s" onmouseover="%(onclick)s">HANDLED-TEXT</p>
<p><a href="javascript:%(href)s">SCRIPT-LINK</a></p>
<object data="/beacon/object" type="text/html"><param name="p" value="v"><p>OBJECT-FALLBACK</p></object>
<embed src="/beacon/embed" type="text/html">
<applet code="A.class"><p>APPLET-FALLBACK</p></applet>
<noscript><p>NOSCRIPT-TEXT</p></noscript>
</body></html>""" % {"t": title, "head": beacon("head"), "script": beacon("script"),
                     "onload": beacon("onload"), "onclick": beacon("onclick"),
                     "href": beacon("href")}).encode()


PAGE = """<html lang="en"><head><title>%s</title></head><body><h1>Frames</h1>
<iframe %s title="The frame" width="300" height="200"></iframe></body></html>"""

# page -> (the iframe's attributes, whether its scripts run in the view)
CASES = {
    "foreign.html": ('src="http://127.0.0.1:{oport}/x.html"', False),
    "foreign-sandboxed.html": ('sandbox="" src="http://127.0.0.1:{oport}/x.html"', False),
    "own.html": ('src="own-frame.html"', True),
    "own-sandboxed.html": ('sandbox="" src="own-frame.html"', False),
    "own-sandbox-scripts.html": ('sandbox="allow-scripts allow-same-origin" src="own-frame.html"', False),
}
VIEWS = ["Medium", "Full"]
OUTPUTS = ["q", "q5"]  # HTML 4.01, HTML5
KINDS = ["script", "onload", "onerror", "refresh", "object", "embed"]


def beacons(*servers):
    """(kind, path it ran at) of every beacon the servers were asked for."""
    out = set()
    for s in servers:
        for line in s.settled_access_lines():
            m = re.search(r'"GET /beacon/(\w+)(?:\?(\S*))? ', line)
            if m:
                out.add((m.group(1), unquote(m.group(2) or "")))
    return out


@pytest.fixture(scope="module")
def world(server_dir, module_so):
    oroot = server_dir / "frame-scripts-origin"
    oroot.mkdir()
    (oroot / "x.html").write_bytes(frame_doc("Foreign"))
    (oroot / "pic.png").write_bytes(b"\x89PNG\r\n\x1a\n")
    harness.make_world_readable(oroot)
    origin = Origin(server_dir / "frame-scripts-osrv", oroot)
    origin.start()
    root = server_dir / "frame-scripts"
    root.mkdir()
    (root / "own-frame.html").write_bytes(frame_doc("Own"))
    (root / "pic.png").write_bytes(b"\x89PNG\r\n\x1a\n")
    for page, (attrs, _) in CASES.items():
        (root / page).write_text(PAGE % (page, attrs.format(oport=origin.port)))
    harness.make_world_readable(root)
    s = Httpd(server_dir / "frame-scripts-srv", CONF.format(root=root), docroot=root)
    s.start()
    yield s, origin
    s.stop()
    origin.stop()


@pytest.fixture(scope="module")
def probed(world):
    s, origin = world
    paths = ["/plain/%s" % p for p in CASES]
    paths += ["/view=%s/%s/%s" % (v, o, p) for v in VIEWS for o in OUTPUTS for p in CASES]
    out = run_probe([s.url(p) for p in paths], "--scripts", "--no-axe", "--no-text")
    for page in out["pages"]:
        assert "error" not in page, page
    return beacons(s, origin)


def test_the_frames_themselves_run_their_scripts(probed):
    # The plain pages: each frame's own origin runs its scripts (the vectors
    # work); in the views, the same documents inlined are judged below.
    ran = {p for k, p in probed if k == "script"}
    assert {"/x.html", "/plain/own-frame.html"} <= ran, probed


@pytest.mark.parametrize("output", OUTPUTS)
@pytest.mark.parametrize("view", VIEWS)
@pytest.mark.parametrize("page", list(CASES))
def test_inlined_document_runs_as_the_page_only_when_same_origin_and_not_sandboxed(probed, page, view, output):
    at = "/view=%s/%s/%s" % (view, output, page)
    ran = sorted(k for k, p in probed if p == at)
    if CASES[page][1]:
        assert "script" in ran, probed
    else:
        assert ran == [], ran


@pytest.mark.parametrize("page", [p for p, c in CASES.items() if not c[1]])
@pytest.mark.parametrize("view", VIEWS)
def test_inert_document_keeps_text_styles_images_and_noscript(world, page, view):
    s, _ = world
    r = s.get("/view=%s/q/%s" % (view, page))
    assert r.status == 200
    body = r.text
    frame = body[body.index("Skip Frame"):body.index("End of Frame")]
    for gone in ("<script", "XMLHttpRequest", "onload=", "onclick=", "onmouseover=", "javascript:",
                 "<object", "<param", "<embed", "<applet", "refresh"):
        assert gone not in frame, (gone, frame)
    for kept in ("STYLED-TEXT", "NOSCRIPT-TEXT", "OBJECT-FALLBACK", "APPLET-FALLBACK", "SCRIPT-LINK",
                 "HANDLED-TEXT", 'class="styled"', "#123456", "color: #654321", "pic.png"):
        assert kept in frame, (kept, frame)


def test_same_origin_document_keeps_its_scripts(world):
    s, _ = world
    body = s.get("/view=Medium/q/own.html").text
    frame = body[body.index("Skip Frame"):body.index("End of Frame")]
    assert "<script" in frame and "onclick=" in frame and "<object" in frame, frame
    assert "NOSCRIPT-TEXT" in frame and "<noscript" in frame, frame


# Through the forward proxy: page -> (frame src at origin A, scripts kept).
# /hop.html on A redirects to B, /back.html on B to A.
PROXY_CASES = {
    "same.html": ("own-frame.html", True),
    "other.html": ("http://127.0.0.1:{b}/x.html", False),
    "away.html": ("/hop.html", False),
    "back.html": ("http://127.0.0.1:{b}/back.html", True),
    # On the proxy's own listener: read by subrequest, of the proxy's origin.
    "proxy-own.html": ("http://127.0.0.1:{p}/own-frame.html", False),
}


@pytest.fixture(scope="module")
def proxied(server_dir, module_so):
    broot = server_dir / "frame-scripts-b"
    broot.mkdir()
    (broot / "x.html").write_bytes(frame_doc("Foreign"))
    harness.make_world_readable(broot)
    b = Origin(server_dir / "frame-scripts-bsrv", broot)
    aroot = server_dir / "frame-scripts-a"
    aroot.mkdir()
    (aroot / "own-frame.html").write_bytes(frame_doc("Own"))
    harness.make_world_readable(aroot)
    a = Origin(server_dir / "frame-scripts-asrv", aroot)
    # Each redirects to the other: both ports are known before either starts.
    a.body_conf = 'Redirect "/hop.html" "http://127.0.0.1:%d/x.html"\n' % b.port
    b.body_conf = 'Redirect "/back.html" "http://127.0.0.1:%d/own-frame.html"\n' % a.port
    p = Httpd(server_dir / "frame-scripts-proxy",
              harness.forward_proxy_conf(timeout_ms=3000).replace(
                  "QuendraAddHandler proxy-server\n",
                  "QuendraAddHandler proxy-server\n    QuendraFetchAllow 127.0.0.1\n"),
              modules=harness.PROXY_MODULES)
    (p.docroot / "own-frame.html").write_bytes(frame_doc("Proxy's own"))
    harness.make_world_readable(p.docroot)
    for page, (src, _) in PROXY_CASES.items():
        (aroot / page).write_text(PAGE % (page, 'src="%s"' % src.format(b=b.port, p=p.port)))
    harness.make_world_readable(aroot)
    a.start()
    b.start()
    p.start()
    yield p, a
    p.stop()
    a.stop()
    b.stop()


@pytest.mark.parametrize("page", list(PROXY_CASES))
def test_through_the_proxy_the_final_origin_decides(proxied, page):
    p, a = proxied
    body = p.get("/view=Medium/" + page, proxy=a).text
    assert "Skip Frame" in body, (body, p.error_log_text()[-3000:])
    frame = body[body.index("Skip Frame"):body.index("End of Frame")]
    assert "NOSCRIPT-TEXT" in frame and "STYLED-TEXT" in frame, frame
    assert ("XMLHttpRequest" in frame) == PROXY_CASES[page][1], frame

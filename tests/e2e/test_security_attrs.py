"""What the browser enforces for a page survives every output: sandbox,
allow and referrerpolicy on inline frames, integrity, crossorigin, nonce and
referrerpolicy on scripts and style sheets (and the attributes of each
element that takes them) are written under every doctype. In Debian's
headless chromium (tests/browser/probe.mjs --scripts) a sandboxed frame's
script does not run in Asis, nor a script whose integrity does not match,
in any output; the same script with its right hash runs. Beacons as in
test_frame_scripts. Skips like test_browser_a11y where chromium, node or
the probe's modules are missing (fails under CI=true)."""

import base64
import hashlib
import re

import pytest

import harness
from harness import Httpd
from test_browser_a11y import run_probe
from test_frame_scripts import CONF, beacon, beacons

RIGHT_JS = ("%s\n" % beacon("right")).encode()
WRONG_JS = ("%s\n" % beacon("wrong")).encode()


def sri(data):
    return "sha256-" + base64.b64encode(hashlib.sha256(data).digest()).decode()


PAGE = """<html lang="en"><head><title>Enforced</title>
<link rel="stylesheet" href="s.css" integrity="{css}" crossorigin="anonymous" referrerpolicy="no-referrer" nonce="n1">
<style type="text/css" nonce="n2">p {{ color: #000 }}</style>
<script type="text/javascript" src="right.js" integrity="{right}" crossorigin="anonymous" nonce="n3"></script>
<script type="text/javascript" src="wrong.js" integrity="sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=" referrerpolicy="origin"></script>
</head><body><h1>Enforced</h1>
<p><a href="own-frame.html" referrerpolicy="no-referrer">link</a>
<img src="pic.png" alt="Picture" crossorigin referrerpolicy="no-referrer"></p>
<iframe sandbox src="own-frame.html" title="Sandboxed" width="300" height="200"></iframe>
<iframe sandbox="allow-forms" allow="fullscreen 'none'" referrerpolicy="no-referrer" src="own-frame.html" title="Allowing" width="300" height="200"></iframe>
</body></html>"""

FRAME = ("<html><head><title>Frame</title></head><body><p>frame</p>"
         "<script type=\"text/javascript\">%s</script></body></html>" % beacon("framed")).encode()

OUTPUTS = ["q", "qx", "q5"]  # HTML 4.01, XHTML, HTML5

# (element, attribute, value as written) that every output keeps.
KEPT = [
    ("link", "integrity", None), ("link", "crossorigin", "anonymous"),
    ("link", "referrerpolicy", "no-referrer"), ("link", "nonce", "n1"),
    ("style", "nonce", "n2"),
    ("script", "integrity", None), ("script", "crossorigin", "anonymous"), ("script", "nonce", "n3"),
    ("script", "referrerpolicy", "origin"),
    ("a", "referrerpolicy", "no-referrer"),
    ("img", "crossorigin", ""), ("img", "referrerpolicy", "no-referrer"),
    ("iframe", "sandbox", ""), ("iframe", "sandbox", "allow-forms"),
    ("iframe", "allow", "fullscreen 'none'"), ("iframe", "referrerpolicy", "no-referrer"),
]


@pytest.fixture(scope="module")
def srv(server_dir, module_so):
    root = server_dir / "security-attrs"
    root.mkdir()
    (root / "s.css").write_bytes(b"p { margin: 0 }\n")
    (root / "right.js").write_bytes(RIGHT_JS)
    (root / "wrong.js").write_bytes(WRONG_JS)
    (root / "pic.png").write_bytes(b"\x89PNG\r\n\x1a\n")
    (root / "own-frame.html").write_bytes(FRAME)
    (root / "page.html").write_text(PAGE.format(css=sri(b"p { margin: 0 }\n"), right=sri(RIGHT_JS)))
    harness.make_world_readable(root)
    s = Httpd(server_dir / "security-attrs-srv", CONF.format(root=root), docroot=root)
    s.start()
    yield s
    s.stop()


@pytest.fixture(scope="module")
def probed(srv):
    paths = ["/plain/page.html"] + ["/view=Asis/%s/page.html" % o for o in OUTPUTS]
    paths += ["/view=Medium/%s/page.html" % o for o in OUTPUTS]
    out = run_probe([srv.url(p) for p in paths], "--scripts", "--no-axe", "--no-text")
    for page in out["pages"]:
        assert "error" not in page, page
    return beacons(srv)


def test_the_page_itself(probed):
    assert ("right", "/plain/page.html") in probed, probed
    assert not {b for b in probed if b[0] in ("wrong", "framed") and b[1].startswith("/plain/")}, probed


@pytest.mark.parametrize("output", OUTPUTS)
@pytest.mark.parametrize("view", ["Asis", "Medium"])
def test_no_sandboxed_frame_script_no_script_of_a_wrong_hash(probed, view, output):
    at = "/view=%s/%s/page.html" % (view, output)
    assert ("right", at) in probed, probed
    assert ("wrong", at) not in probed, probed
    # In Asis the frames are frames, each with its own location; in Medium
    # the sandboxed frames' documents are inert.
    assert not [b for b in probed if b[0] == "framed" and b[1].startswith("/view=%s/%s/" % (view, output))], \
        probed


@pytest.mark.parametrize("output", OUTPUTS)
def test_attributes_kept_in_every_output(srv, output):
    body = srv.get("/view=Asis/%s/page.html" % output).text
    for el, attr, value in KEPT:
        tags = re.findall(r"<%s\b[^>]*>" % el, body)
        if value is None:
            hit = [t for t in tags if re.search(r' %s="sha256-' % attr, t)]
        else:
            hit = [t for t in tags if (' %s="%s"' % (attr, value.replace("'", "&#39;")) in t
                                       or ' %s="%s"' % (attr, value) in t)]
        assert hit, (el, attr, value, tags)

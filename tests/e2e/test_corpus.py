"""Every real page of the corpus through the filter, in each output: HTML,
XHTML and HTML5.

The views that fetch nothing (Asis, Noframes, Outline) read the pages as they
are.  The views that fetch frames and link titles (Medium, Full, Betsie,
Links) read a copy whose outside URLs point at a loopback origin, which
answers every /ext/ path with a small page, so nothing leaves the machine.
Each response must be complete, and every XHTML response well-formed to
xmllint; the error-log check of conftest.py catches crashes and stray log
lines.
"""

import re
import shutil
import subprocess
from concurrent.futures import ThreadPoolExecutor

import pytest

import harness
from harness import Httpd, Origin, require_corpus

# The page's own whitespace and comments after its html end tag follow in
# document order.
TRAILER = re.compile(r"</body></html>\n(?:\s|<!--(?:(?!-->).)*-->)*\Z", re.S)
MODES = {"html": "", "xhtml": "QuendraDocType XHTML", "html5": "QuendraDocType HTML5"}
DOCTYPES = {"html": '<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML+ARIA 1.0//EN"',
            "xhtml": '<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML+ARIA 1.0//EN"',
            "html5": "<!DOCTYPE html>\n"}

# view segment per view; Outline and Links are sub-views
AS_IS_VIEWS = {"Asis": "/view=Asis", "Noframes": "/view=Noframes", "Outline": "/view=Medium-Outline"}
FETCHING_VIEWS = {"Medium": "/view=Medium", "Full": "/view=Full", "Betsie": "/view=Betsie",
                  "Links": "/view=Medium-Links"}

STUB = b"<html><head><title>Outside page</title></head><body><p>stand-in</p></body></html>\n"

CONF = r"""
Alias "/asis-{mode}/" "{pages}/"
Alias "/loop-{mode}/" "{loop}/"
<Location "/asis-{mode}/">
    SetOutputFilter quendra
    {doctype}
</Location>
<Location "/loop-{mode}/">
    SetOutputFilter quendra
    QuendraHTTPTimeout 2000
    {doctype}
</Location>
"""


@pytest.fixture(scope="module")
def corpus():
    return require_corpus()


@pytest.fixture(scope="module")
def origin(server_dir, corpus, module_so):
    root = server_dir / "origin-docs"
    root.mkdir()
    (root / "stub.html").write_bytes(STUB)
    harness.make_world_readable(root)
    yield from harness.serving(Origin(
        server_dir / "origin", root, conf='AliasMatch "^/ext/" "%s/stub.html"\n' % root, threads=50))


@pytest.fixture(scope="module")
def loop_pages(server_dir, origin, corpus):
    dest = server_dir / "loop"
    harness.loopback_corpus(dest, origin.url(""), src=corpus / "pages")
    harness.make_world_readable(dest)
    return dest


@pytest.fixture(scope="module")
def pages(server_dir, corpus):
    """The pages as they are, in a copy the server's children can read
    wherever the corpus lies (a private directory above it stops them)."""
    dest = harness.copy_tree(corpus / "pages", server_dir / "pages")
    harness.make_world_readable(dest)
    return dest


@pytest.fixture(scope="module")
def srv(server_dir, pages, loop_pages):
    conf = "".join(CONF.format(mode=m, doctype=d, pages=pages, loop=loop_pages)
                   for m, d in MODES.items())
    yield from harness.serving(Httpd(
        server_dir / "quendra", harness.ALLOW_LOOPBACK_FETCHES + conf, threads=64))


def page_names(corpus):
    return sorted(p.name for p in (corpus / "pages").glob("*.html"))


SCRIPT = re.compile(r"<script\b[^>]*>.*?</script>", re.S | re.I)
XHTML_ROOT = re.compile(r'\A<!DOCTYPE[^>]*>\n(?:\s|<!--(?:(?!-->).)*-->)*'
                        r'<html xmlns="http://www.w3.org/1999/xhtml"[ >]', re.S)


def markup_faults(text, xhtml):
    """What no output may hold, whatever its page: a bare meta element or
    the page's own charset declaration (the output declares its own, once);
    in XHTML a root outside the XHTML namespace, or a script in the empty
    form, which no end tag can follow."""
    faults = []
    markup = SCRIPT.sub("<script></script>", text)
    if re.search(r"<meta\s*/?>", markup):
        faults.append("a bare meta element")
    if re.search(r"<meta[^>]*\scharset\s*=", markup, re.I) or markup.count("charset=utf-8\"") != 1:
        faults.append("a charset declaration not the module's")
    if xhtml and not XHTML_ROOT.match(text):
        faults.append("root not in the XHTML namespace: %r" % text[:200])
    if xhtml and "/></script>" in text:
        faults.append("an empty script in the empty-element form")
    return faults


def not_well_formed(text):
    """xmllint's first complaint about an XHTML response, or None."""
    p = subprocess.run(["xmllint", "--noout", "--nonet", "-"], input=text.encode(),
                       capture_output=True, timeout=120)
    if p.returncode == 0:
        return None
    return (p.stderr.decode(errors="replace").strip().splitlines() or ["exit %d" % p.returncode])[0]


def sweep(srv, corpus, prefix, segment):
    mode = prefix.strip("/").split("-")[1]
    xhtml = mode == "xhtml"
    if xhtml and not shutil.which("xmllint"):
        pytest.skip("xmllint not found (Debian's libxml2-utils; scripts/install-deps.sh installs it)")

    def one(name):
        try:
            r = srv.get(segment + prefix + name, timeout=120)
        except Exception as e:  # a reset or a hang is a finding, not a test error
            return "%s: %r" % (name, e)
        if r.status != 200:
            return "%s: status %d" % (name, r.status)
        if not TRAILER.search(r.text[-20000:]):
            return "%s: ends with %r" % (name, r.text[-60:])
        if r.text.count("<!DOCTYPE") != 1 or not r.text.startswith(DOCTYPES[mode]):
            return "%s: %d doctypes, starts %r" % (name, r.text.count("<!DOCTYPE"), r.text[:60])
        faults = markup_faults(r.text, xhtml)
        if xhtml:
            complaint = not_well_formed(r.text)
            if complaint:
                faults.append("not well-formed: %s" % complaint)
        if faults:
            return "%s: %s" % (name, "; ".join(faults))
        return None
    with ThreadPoolExecutor(max_workers=6) as pool:
        return [f for f in pool.map(one, page_names(corpus)) if f]


def test_corpus_is_there(corpus):
    assert len(page_names(corpus)) >= 100


@pytest.mark.parametrize("mode", sorted(MODES))
@pytest.mark.parametrize("view", sorted(AS_IS_VIEWS))
def test_pages_as_they_are(srv, corpus, view, mode):
    failures = sweep(srv, corpus, "/asis-%s/" % mode, AS_IS_VIEWS[view])
    assert not failures, "\n".join(failures)


# The error log stays quiet here too: the pages of this server that links
# lead to are read by subrequests, which log nothing of their own.
@pytest.mark.parametrize("mode", sorted(MODES))
@pytest.mark.parametrize("view", sorted(FETCHING_VIEWS))
def test_loopback_pages_in_fetching_views(srv, corpus, origin, view, mode):
    failures = sweep(srv, corpus, "/loop-%s/" % mode, FETCHING_VIEWS[view])
    assert not failures, "\n".join(failures)


def test_loopback_copy_leaves_no_outside_url(loop_pages, origin):
    base = origin.url("").encode()
    pattern = re.compile(rb"""(?:\s(?:href|src|action)\s*=\s*["']?\s*)((?:https?:)?//[^"'\s>]*)""",
                         re.I)
    stray = []
    for p in sorted(loop_pages.glob("*.html")):
        for m in pattern.finditer(p.read_bytes()):
            if not m.group(1).startswith(base):
                stray.append("%s: %r" % (p.name, m.group(1)[:80]))
    assert not stray, "\n".join(stray[:20])


def test_full_view_fetches_titles_from_the_loopback_origin(srv, origin, loop_pages):
    # Otherwise the sweeps above would prove nothing about fetching.
    page = max(loop_pages.glob("*.html"), key=lambda p: p.read_bytes().count(b"/ext/"))
    before = len(origin.access_log_lines())
    r = srv.get("/view=Full/loop-html/" + page.name + "?fresh")
    assert r.status == 200
    fetched = [p for p in origin.access_paths()[before:] if p.startswith("/ext/")]
    assert fetched or "Outside page" in r.text


# The pages with formulas (MathJax's test page, Wikipedia's with MathML
# beside fallback images) keep their formulas' text in every main view and
# output (the views once kept 0.71 of the MathJax page's, Betsie 0.78 of
# Wikipedia's).
@pytest.mark.parametrize("mode", ["html", "html5"])
def test_formulas_keep_their_text_in_every_view(srv, corpus, pages, loop_pages, mode):
    from text_share_sweep import share  # tools/, on the harness's path
    math_pages = [n for n in page_names(corpus) if b"<math" in (pages / n).read_bytes()]
    assert math_pages
    low = []
    for name in math_pages:
        for view, segment in list(AS_IS_VIEWS.items()) + list(FETCHING_VIEWS.items()):
            if view in ("Outline", "Links"):
                continue
            fetching = view in FETCHING_VIEWS
            original = ((loop_pages if fetching else pages) / name).read_text(errors="replace")
            r = srv.get("%s/%s-%s/%s" % (segment, "loop" if fetching else "asis", mode, name), timeout=120)
            s = share(original, r.text)
            if s < 0.95:
                low.append("%s %s: %.3f" % (name, view, s))
    assert not low, "\n".join(low)

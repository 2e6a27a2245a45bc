"""The Article sub-view through a real httpd: the article of a page in each
main view and output mode, a valid document of its doctype with the
toolbar and the link to the whole page; the options header and QuendraView
Article OFF; a page that is no article; the forward proxy; the decision in
the debug log; what a text browser reads first."""

import json
import re
import shutil
import subprocess

import pytest

import harness
import page_checks
from harness import Httpd

NAV = "".join('<li><a href="/a/s%d.html">Section %d</a></li>' % (i, i) for i in range(12))
PARA = ("<p>Paragraph %d of the report tells how the river rose, which streets it reached first, "
        "and what the people who stayed there did, hour by hour, through the night.</p>")

STORY = ("""<!DOCTYPE html>
<html lang="en"><head><title>The river rises | Valley Times</title>
<meta property="og:title" content="The river rises">
<meta name="author" content="Ruth Okafor">
<meta property="article:published_time" content="2024-03-09T06:00:00Z">
<script src="/track.js"></script></head>
<body><header><div class="masthead"><a href="/">Valley Times</a></div>
<nav aria-label="Sections"><ul>""" + NAV + """</ul></nav></header>
<main><article><h1>The river rises</h1>
<div class="share-tools"><a href="/share?f">Share on Facebook</a></div>
""" + "".join(PARA % i for i in range(3)) + """
<div class="advert">Insurance for every flood</div>
<figure><img src="/a/map.png" alt="Map of the flooded streets"><figcaption>The streets under water at dawn.</figcaption></figure>
<table><caption>Water levels</caption><tr><th>Hour</th><th>Level</th></tr><tr><td>02:00</td><td>3.1 m</td></tr></table>
""" + "".join(PARA % i for i in range(3, 6)) + """
<blockquote><p>We watched it come up the steps, one by one, and then we left with what we could carry.</p></blockquote>
<p>More in <a href="/a/next.html" onclick="go()">the next report</a>.</p>
</article>
<section class="comments" id="comments"><h2>Comments</h2>""" +
         "".join('<div class="comment"><p>Reader %d: I was there that night, and the water came faster '
                 'than anyone said it would, and I still think about it.</p></div>' % i for i in range(15)) +
         """</section></main>
<footer><p>Copyright Valley Times</p></footer></body></html>""").encode()

FRONT = ("""<html><head><title>Valley Times</title></head><body><nav><ul>""" + NAV + """</ul></nav><ul>""" +
         "".join('<li><a href="/a/story%d.html">Headline %d of today</a> <span>1 hour ago</span></li>' % (i, i)
                 for i in range(30)) + "</ul></body></html>").encode()

CONF = r"""
<Directory "{root}">
    SetOutputFilter quendra
    QuendraHTTPTimeout 1000
</Directory>
<Directory "{root}/x">
    QuendraDocType XHTML
</Directory>
<Directory "{root}/h5">
    QuendraDocType HTML5
</Directory>
<Directory "{root}/off">
    QuendraView Article OFF
</Directory>
<Location "/dbg/">
    LogLevel quendra:debug
</Location>
"""

MAIN_VIEWS = ["Asis", "Noframes", "Medium", "Full", "Betsie"]
MODES = {"a": "html", "x": "xhtml", "h5": "html5"}


@pytest.fixture(scope="module")
def srv(server_dir, module_so):
    root = server_dir / "article-docs"
    for d in ("a", "x", "h5", "off", "dbg"):
        (root / d).mkdir(parents=True, exist_ok=True)
        (root / d / "story.html").write_bytes(STORY)
        (root / d / "front.html").write_bytes(FRONT)
        (root / d / "next.html").write_bytes(b"<html><head><title>Next</title></head><body><p>n</p></body></html>")
    harness.make_world_readable(root)
    s = Httpd(server_dir / "article", CONF.format(root=root), docroot=root)
    s.start()
    yield s
    s.stop()


def article_checks(body, view):
    assert '<div id="quendra-article">' in body, body
    art = body[body.index('<div id="quendra-article">'):]
    # Above the text: the link to the whole page, the title, byline and date.
    assert '<a href="/view=%s/a/story.html"' % view in art or '<a href="/view=%s/' % view in art
    assert ">The whole page</a>" in art
    assert re.search(r"<h1>The river rises</h1>", art)
    assert "Ruth Okafor, 2024-03-09" in art
    # The article with its figure, table and quotation.
    for kept in ("Paragraph 0 of", "Paragraph 5 of", "The streets under water", "Water levels",
                 "one by one", "the next report"):
        assert kept in art, kept
    # Not the page's navigation, share bar, advert, comments or footer.
    for left in ("Section 4", "Share on Facebook", "Insurance for every", "Reader 3:", "Copyright Valley"):
        assert left not in body, left
    # Nothing of the page runs.
    assert "<script" not in body and "onclick" not in body
    assert 'id="quendra"' in body and "Article</strong>: the main text (current view)" in body


VNU = harness.SOURCE_DIR / "tests" / "browser" / "node_modules" / "vnu-jar" / "build" / "dist" / "vnu.jar"


def vnu_errors(text, tmp):
    """The Nu Html Checker's errors of an HTML5 document, their quoted values aside."""
    path = tmp / "page5.html"
    path.write_text(text, encoding="utf-8")
    p = subprocess.run(["java", "-jar", str(VNU), "--format", "json", "--exit-zero-always", "--errors-only",
                        "--html", "--stdout", str(path)], capture_output=True, text=True, timeout=300)
    return [re.sub(r"\u201c[^\u201d]*\u201d", "...", m.get("message", ""))
            for m in json.loads(p.stdout).get("messages", []) if m.get("type") == "error"]


def dtd_errors(text, tmp):
    """xmllint's DTD validity errors of an XHTML document, without their places
    or elements (the module's own texts carry lang beside xml:lang, as its
    toolbar does, for browsers that read the page as text/html)."""
    env = dict(harness.os.environ)
    env.setdefault("XML_CATALOG_FILES", "/etc/xml/catalog")
    path = tmp / "valid.xhtml"
    path.write_text(text, encoding="utf-8")
    p = subprocess.run(["xmllint", "--noout", "--nonet", "--valid", str(path)], capture_output=True,
                       text=True, env=env, timeout=60)
    return [re.sub(r" of element \S+", "", l.split(" : ", 2)[-1])
            for l in p.stderr.splitlines() if "validity error" in l]


@pytest.mark.parametrize("view", MAIN_VIEWS)
@pytest.mark.parametrize("where", sorted(MODES))
def test_article_of_each_view_is_a_valid_document(srv, tmp_path, view, where):
    r = srv.get("/view=%s-Article/%s/story.html" % (view, where))
    assert r.status == 200
    assert r.headers.get("Content-Type") == "text/html;charset=utf-8"
    body = r.body.decode("utf-8")
    article_checks(body.replace("/%s/" % where, "/a/"), view)
    # The link inside the article leads on in the same view, Article included.
    assert 'href="/view=%s-Article/a/next.html"' % view in body
    mode = MODES[where]
    # Valid as its doctype is: no error that the main view's whole page
    # does not have as well.
    whole = srv.get("/view=%s/%s/story.html" % (view, where)).body.decode("utf-8")
    if mode == "html":
        assert page_checks.onsgmls_errors(body, tmp_path) == []
    elif mode == "xhtml":
        assert page_checks.xmllint_errors(body, tmp_path) == []
        assert set(dtd_errors(body, tmp_path)) <= set(dtd_errors(whole, tmp_path))
    else:
        assert body.startswith("<!DOCTYPE html>\n")
        if VNU.exists() and shutil.which("java"):
            assert set(vnu_errors(body, tmp_path)) <= set(vnu_errors(whole, tmp_path))
    assert body.count("<body") == 1 and body.rstrip().endswith("</body></html>")


def test_options_header_and_the_view_switched_off(srv):
    r = srv.get("/view=Betsie/a/story.html")
    assert r.headers.get("X-quendra-options") == "Asis,Noframes,Medium,Full,Betsie,Outline,Links,Article"
    assert '<a href="/view=Betsie-Article/a/story.html"' in r.text
    off = srv.get("/view=Betsie-Article/off/story.html")
    assert off.status == 200
    assert "Article" not in off.headers.get("X-quendra-options")
    assert "quendra-article" not in off.text and "Section 4" in off.text


def test_a_front_page_is_given_whole_with_a_sentence(srv):
    r = srv.get("/view=Betsie-Article/a/front.html")
    assert r.status == 200
    body = r.text
    assert "This page does not read as an article, so here it is whole." in body
    assert "Headline 29 of today" in body and "Section 4" in body
    assert body.index("<body") < body.index("does not read")


def test_through_the_forward_proxy(server_dir, srv):
    conf = """
ProxyRequests On
<Proxy "*">
    Require ip 127.0.0.1
    QuendraAddHandler proxy-server
    SetOutputFilter quendra
</Proxy>
"""
    p = Httpd(server_dir / "article-proxy", conf, modules=harness.PROXY_MODULES)
    with p:
        r = p.get("/view=Medium-Article/a/story.html", proxy=srv)
        assert r.status == 200, r.text
        body = r.text
        assert '<div id="quendra-article">' in body
        assert "Paragraph 4 of" in body and "Section 4" not in body
        # The link leads on in the view, through the proxy.
        assert 'href="/view=Medium-Article/a/next.html"' in body


def test_the_decision_in_the_debug_log(srv):
    before = len(srv.error_log_text())
    assert "quendra-article" in srv.get("/view=Betsie-Article/dbg/story.html").text
    assert "does not read" in srv.get("/view=Betsie-Article/dbg/front.html").text
    log = srv.error_log_text()[before:]
    assert "Article: an article" in log
    assert "Article: no article" in log


def test_a_text_browser_reads_the_title_first(srv, tmp_path):
    if not shutil.which("lynx"):
        pytest.skip("lynx not installed")
    r = srv.get("/view=Betsie-Article/a/story.html")
    out = page_checks.run_browser(page_checks.lynx_command(100), r.body, tmp_path).stdout.decode()
    lines = [l.strip() for l in out.splitlines() if l.strip()]
    # The skip block's one line, then the way to the whole page, then the title.
    assert "Skip to content" in lines[0], lines[:4]
    assert lines[1].endswith("The whole page"), lines[:4]
    assert lines[2] == "The river rises", lines[:4]
    assert "Section 4" not in out

"""The Article sub-view of corpus news pages as a screen reader gets it, in
Debian's headless chromium (tests/browser/probe.mjs, loopback only): the
article's h1 is the first heading, none of the page's navigation landmarks
is left, and axe-core finds no violation that the original lacks.

The pages come from the corpus (../shared/corpus, or $QUENDRA_CORPUS), in
the loopback copy tools/loopback_corpus.py makes of them, so that neither
the server nor the browser reaches beyond this machine; without the corpus
the tests skip.
"""

import os
import sys
import unicodedata
from pathlib import Path

import pytest

import harness
from harness import Httpd
from test_browser_a11y import run_probe

sys.path.insert(0, str(harness.SOURCE_DIR / "tools"))
import loopback_corpus  # noqa: E402

CORPUS = Path(os.environ.get("QUENDRA_CORPUS") or harness.SOURCE_DIR.parent / "shared" / "corpus")
# News pages whose article has an h1 of its own.
PAGES = ["bbc-1", "cnn", "nytimes-1", "wapo-1", "lemonde-1"]

CONF = r"""
Alias "/plain/" "{root}/"
Alias "/q/" "{root}/"
<Location "/q/">
    SetOutputFilter quendra
    QuendraHTTPTimeout 1000
</Location>
"""


def key(text):
    return " ".join(unicodedata.normalize("NFKC", text or "").casefold().split())


@pytest.fixture(scope="module")
def probed(server_dir, module_so):
    pages = CORPUS / "pages"
    if not all((pages / (p + ".html")).exists() for p in PAGES):
        pytest.skip("the corpus pages (%s) are missing: ../shared is not beside the checkout" % pages)
    root = server_dir / "article-corpus"
    src = server_dir / "article-corpus-src"
    src.mkdir(parents=True, exist_ok=True)
    for p in PAGES:
        (src / (p + ".html")).write_bytes((pages / (p + ".html")).read_bytes())
    # The copy names the server's port: the port is fixed before it starts.
    port = harness.free_port()
    loopback_corpus.rewrite_tree(src, root, "http://127.0.0.1:%d" % port)
    harness.make_world_readable(root)
    srv = Httpd(server_dir / "article-browser", CONF.format(root=root), port=port)
    with srv:
        urls = []
        for p in PAGES:
            urls += [srv.url("/plain/%s.html" % p), srv.url("/view=Betsie-Article/q/%s.html" % p)]
        out = run_probe(urls, timeout=300)
    res = out["pages"]
    return {p: (res[2 * i], res[2 * i + 1]) for i, p in enumerate(PAGES)}


@pytest.mark.parametrize("page", PAGES)
def test_the_articles_h1_comes_first(probed, page):
    orig, art = probed[page]
    assert "error" not in art, art.get("error")
    h1s = [key(h["name"]) for h in orig["headings"] if h["level"] == 1]
    first = art["headings"][0]
    assert first["level"] == 1, art["headings"][:3]
    assert key(first["name"]) in h1s, (first, h1s)


@pytest.mark.parametrize("page", PAGES)
def test_no_navigation_landmark_of_the_page(probed, page):
    orig, art = probed[page]
    # The module's own toolbar is a navigation landmark of its own name.
    roles = [l["role"] for l in art["landmark_list"] if l.get("name") != "Quendra Options"]
    assert "navigation" not in roles, art["landmark_list"]
    assert "banner" not in roles and "contentinfo" not in roles, art["landmark_list"]


@pytest.mark.parametrize("page", PAGES)
def test_no_axe_violation_the_original_lacks(probed, page):
    orig, art = probed[page]
    new = sorted(r for r in art["axe"] if r not in orig["axe"])
    assert new == [], {r: art["axe"][r] for r in new}

"""A page's module build and legacy build, run in Debian's headless chromium
with the page's own scripts on (tests/browser/probe.mjs --scripts): in every
view and output that keeps the page's scripts the browser runs the module
build once and the legacy build never, as it does with the page itself, and
an async script still does not hold up the parser (where the doctype has
no async it runs once the document is parsed).

Each script adds a button named for itself, which the probe reads from the
accessibility tree once the page has loaded.  Skips like test_browser_a11y
where chromium, node or the probe's modules are missing (fails under
CI=true)."""

import pytest

import harness
from harness import Httpd
from test_browser_a11y import probed_pages
# The page as it is, and through the module in each output.
from test_reader_browser import CONF


PAGE = b"""<html lang="en"><head><title>Builds</title>
<script>function mark(name) { var b = document.createElement('button'); b.textContent = name;
(document.body || document.documentElement).appendChild(b); }</script>
<script type="module" src="app.js"></script>
<script nomodule src="legacy.js"></script>
<script nomodule>mark('legacy inline');</script>
<script async src="stats.js"></script>
</head><body><h1>Builds</h1><p>Text.</p></body></html>
"""

SCRIPTS = {
    "app.js": b"mark('module build');\n",
    "legacy.js": b"mark('legacy build');\n",
    # Parser-blocking, it would run while the document is still loading.
    "stats.js": b"mark('stats ' + document.readyState);\n",
}

VIEWS = ["Asis", "Noframes", "Medium", "Full"]
OUTPUTS = ["q", "qx", "q5"]  # HTML 4.01, XHTML, HTML5


@pytest.fixture(scope="module")
def probed(server_dir, module_so):
    root = harness.write_tree(server_dir / "browser-scripts", dict(SCRIPTS, **{"index.html": PAGE}))
    paths = ["/plain/index.html"] + ["/view=%s/%s/index.html" % (v, o) for v in VIEWS for o in OUTPUTS]
    with Httpd(server_dir / "browser-scripts-srv", CONF.format(root=root), docroot=root) as s:
        return probed_pages(s, paths, "--scripts", "--no-axe", "--no-text")


def test_the_page_itself_runs_its_module_build(probed):
    names = probed["/plain/index.html"]["buttons"]["names"]
    assert sorted(n for n in names if not n.startswith("stats")) == ["module build"], names


@pytest.mark.parametrize("output", OUTPUTS)
@pytest.mark.parametrize("view", VIEWS)
def test_module_build_once_legacy_never_async_not_blocking(probed, view, output):
    names = probed["/view=%s/%s/index.html" % (view, output)]["buttons"]["names"]
    assert names.count("module build") == 1, names
    assert not [n for n in names if n.startswith("legacy")], names
    stats = [n for n in names if n.startswith("stats")]
    # HTML5 keeps async: the script may run before the parser is done.
    if output == "q5":
        assert len(stats) == 1, names
    else:
        assert stats == ["stats interactive"], names

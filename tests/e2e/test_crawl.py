"""Following links as a reader does: a breadth-first crawl of the demo site from
its front page in the Medium view through the real httpd, and of the javadoc
frameset site through the forward proxy.  Every page reached must be a page of
the Medium view, none missing, and no link may leave the view except the
toolbar's links to the other views, mailto links and links to other sites."""

from collections import deque
from html.parser import HTMLParser
from urllib.parse import urljoin, urldefrag, urlsplit

import pytest

import harness
from harness import Httpd

MAX_PAGES = 300
VIEW = "/view=Medium"

CONF = r"""
<Directory "{root}">
    SetOutputFilter quendra
    QuendraHTTPTimeout 3000
</Directory>
"""


class Links(HTMLParser):
    """The href of every a and area, noting which ones sit in the toolbar
    (div id="quendra") and which toolbar link is labelled Medium."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.links = []          # (href, in_toolbar)
        self.toolbar_medium = None
        self._depth = 0          # open divs inside the toolbar
        self._last_href = None
        self._text = ""

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "div":
            if self._depth or a.get("id") == "quendra":
                self._depth += 1
        if tag in ("a", "area") and a.get("href") is not None:
            self.links.append((a["href"], self._depth > 0))
            if tag == "a":
                self._last_href, self._text = a["href"], ""

    def handle_data(self, data):
        if self._last_href is not None:
            self._text += data

    def handle_endtag(self, tag):
        if tag == "div" and self._depth:
            self._depth -= 1
        if tag == "a" and self._last_href is not None:
            # The entry of the view in force says so after its name.
            if self._depth and self._text.strip().split(" (")[0] in ("Medium", "Medium: frames inlined"):
                self.toolbar_medium = self._last_href
            self._last_href = None


def crawl(fetch, start, in_scope):
    """Breadth-first from `start` (an absolute URL).  `fetch(url)` gives a
    harness response; `in_scope(url)` says whether a link target belongs to
    the crawled site (else it is another site, left alone).  Returns the
    pages reached and a list of problems."""
    seen, queue, problems, pages = {start}, deque([start]), [], []
    while queue and len(pages) < MAX_PAGES:
        url = queue.popleft()
        r = fetch(url)
        pages.append(url)
        path = urlsplit(url).path
        if r.status != 200:
            problems.append("%s: status %d" % (url, r.status))
            continue
        if not path.startswith(VIEW + "/"):
            problems.append("%s: reached outside the Medium view" % url)
        p = Links()
        p.feed(r.text)
        p.close()
        if p.toolbar_medium is None:
            problems.append("%s: no Medium link in the toolbar" % url)
        elif urldefrag(urljoin(url, p.toolbar_medium))[0] != url:
            problems.append("%s: toolbar's Medium link is %s" % (url, p.toolbar_medium))
        for href, in_toolbar in p.links:
            target = urldefrag(urljoin(url, href))[0]
            if in_toolbar or href.lower().startswith("mailto:"):
                continue
            if href.lower().startswith("javascript:"):
                continue
            if not in_scope(target):
                continue
            if not urlsplit(target).path.startswith(VIEW + "/"):
                problems.append("%s: link %r leaves the view (%s)" % (url, href, target))
                continue
            if target not in seen:
                seen.add(target)
                queue.append(target)
    return pages, problems


@pytest.fixture(scope="module")
def demo_srv(server_dir, module_so):
    root = harness.copy_tree(harness.SOURCE_DIR / "demo" / "site", server_dir / "demo-site")
    harness.make_world_readable(root)
    yield from harness.serving(Httpd(server_dir / "demo", CONF.format(root=root), docroot=root))


def test_demo_site_stays_in_the_medium_view(demo_srv):
    def fetch(url):
        parts = urlsplit(url)
        return demo_srv.get(parts.path + ("?" + parts.query if parts.query else ""))

    base = demo_srv.url("")
    pages, problems = crawl(fetch, base + VIEW + "/index.html",
                            lambda u: u.startswith(base + "/"))
    assert not problems, "\n".join(problems)
    assert len(pages) < MAX_PAGES, "crawl did not end"
    print("demo pages reached:", len(pages))
    reached = {urlsplit(u).path for u in pages}
    # Every page of the site is reachable from the front page, frames included.
    for name in ("hours.html", "map.html", "directions.html", "events.html", "news.html",
                 "gallery.html", "membership.html", "frameset.html", "frame-top.html",
                 "frame-menu.html", "frame-main.html", "history.latin1.html"):
        assert VIEW + "/" + name in reached, (name, sorted(reached))


@pytest.fixture(scope="module")
def proxy(server_dir, frameset_origin):
    # Only loopback targets may be fetched, by the reader and by the module.
    yield from harness.serving(harness.forward_proxy(server_dir / "proxy", timeout_ms=3000))


def test_frameset_site_through_the_proxy_stays_in_the_medium_view(proxy, frameset_origin):
    origin = frameset_origin
    host = "127.0.0.1:%d" % origin.port

    def fetch(url):
        parts = urlsplit(url)
        assert parts.hostname == "127.0.0.1", url
        return proxy.get(parts.path + ("?" + parts.query if parts.query else ""),
                         proxy="%s:%d" % (parts.hostname, parts.port or 80))

    offsite = []

    def in_scope(url):
        if urlsplit(url).hostname in ("127.0.0.1", "localhost"):
            return True
        offsite.append(url)
        return False

    before = len(origin.access_log_lines())
    pages, problems = crawl(fetch, "http://%s%s/site/index.html" % (host, VIEW), in_scope)
    assert not problems, "\n".join(problems[:40])
    assert not offsite, offsite[:20]
    # The site has 90 files; query links (index.html?deds/Event.html) add pages.
    assert 60 < len(pages) < MAX_PAGES, len(pages)
    # The origin saw every page without the view segment, and nothing else
    # was asked of it under a view.
    paths = origin.access_paths()[before:]
    assert paths and not any("/view=" in p for p in paths), [p for p in paths if "/view=" in p]
    # The proxy was asked for loopback targets only, by the crawler and by
    # the module's own frame and title fetches.
    targets = [line.split('"')[1].split(" ")[1] for line in proxy.access_log_lines()]
    assert targets and all(t.startswith("http://127.0.0.1:") for t in targets), \
        [t for t in targets if not t.startswith("http://127.0.0.1:")][:20]

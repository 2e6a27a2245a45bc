"""make demo, end to end: demo/run.sh starts a real httpd on a free loopback
port, serves the demo site in its views, the three view stylesheets and a
forward proxy to its second server alone (never to itself, by any name),
and leaves nothing behind when it is stopped; Ctrl-C, its way to stop, is no
error (make reports none)."""

import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

import harness

RUN = harness.SOURCE_DIR / "demo" / "run.sh"
MAKE = shutil.which("make") or "make"
SITE = harness.SOURCE_DIR / "demo" / "site"
CSS = harness.SOURCE_DIR / "css"
# The demo's second server: the site as it is, for the gateway and the proxy.
ORIGIN_HOST = "127.0.0.2"
HTML401 = (b'<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML+ARIA 1.0//EN" '
           b'"http://www.w3.org/WAI/ARIA/schemata/html4-aria-1.dtd">\n')
TOOLBAR = b">Quendra Options</h2>"
LEVEL = re.compile(r"^\[[^\]]*\] \[(?:[\w.-]+:)?(emerg|alert|crit|error|warn)\]")
# What the proxy guard logs for each target it refuses.
GUARD_DENIAL = re.compile(r"AH01630: client denied by server configuration: proxy:")


def _env(tmpdir, port):
    env = {k: v for k, v in os.environ.items()
           if k.lower() not in ("http_proxy", "https_proxy", "no_proxy", "all_proxy")}
    env.update(DEMO_PORT=str(port), TMPDIR=str(tmpdir))
    return env


def _stat(pid):
    """(parent pid, start time) of a process, or None when it is gone."""
    try:
        fields = Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return int(fields[1]), fields[19]


def _descendants(root):
    """Every process below root, as (pid, start time) pairs."""
    children = {}
    for d in Path("/proc").iterdir():
        if d.name.isdigit():
            st = _stat(int(d.name))
            if st:
                children.setdefault(st[0], []).append((int(d.name), st[1]))
    found, todo = [], [root]
    while todo:
        for pid, start in children.get(todo.pop(), []):
            found.append((pid, start))
            todo.append(pid)
    return found


def _still_running(procs):
    return [pid for pid, start in procs if (_stat(pid) or (0, None))[1] == start]


class Demo:
    def __init__(self, workdir, module, through_make=False):
        self.port = harness.free_port()
        # A port comes back free once a demo before it stopped: the
        # directory is named apart from it.
        self.tmpdir = Path(tempfile.mkdtemp(prefix="tmp-%d-" % self.port, dir=workdir))
        os.chmod(self.tmpdir, 0o755)
        self.out = self.tmpdir.with_suffix(".out")
        self.err = self.tmpdir.with_suffix(".err")
        self.module = module
        # As `make demo` runs it (its package step left out: -o), building
        # the module in the build directory it comes from (a no-op there).
        self.cmd = ([MAKE, "-C", str(harness.SOURCE_DIR), "-o", "demo-deps", "demo",
                     "BUILD=%s" % Path(module).parent, "JOBS=1"]
                    if through_make else [str(RUN), str(module)])
        self.proc = None
        self.retries = 4

    def start(self, wait=True, sigint_ignored=False):
        # A shell without job control starts background commands so.
        pre = (lambda: signal.signal(signal.SIGINT, signal.SIG_IGN)) if sigint_ignored else None
        with open(self.out, "ab") as out, open(self.err, "ab") as err:
            self.proc = subprocess.Popen(harness.dies_with_this_process(self.cmd),
                                         stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=err, start_new_session=True,
                                         env=_env(self.tmpdir, self.port), preexec_fn=pre)
        if wait:
            deadline = time.monotonic() + 60
            # Its own httpd listens, not whoever else may hold the port.
            while not harness.listens([self.proc.pid] + [p for p, _ in _descendants(self.proc.pid)],
                                      self.port):
                if self.proc.poll() is not None:
                    err = self.err.read_text()
                    if self.retries and ("already in use" in err or "became busy" in err):
                        # Another process took the port after it was found
                        # free: the demo is started again on another.
                        self.retries -= 1
                        self.port = harness.free_port()
                        self.out.unlink()
                        self.err.unlink()
                        return self.start(wait, sigint_ignored)
                    pytest.fail("demo exited with %s before listening:\n%s" % (self.proc.returncode, err))
                if time.monotonic() > deadline:
                    self.stop()
                    pytest.fail("demo did not listen on port %d" % self.port)
                time.sleep(0.1)
        return self

    def request(self, target, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            conn.request("GET", target, headers=headers or {})
            r = conn.getresponse()
            return harness.Response(r.status, harness.Headers(r.getheaders()), r.read())
        finally:
            conn.close()

    def get(self, path, headers=None):
        return self.request(path, headers)

    def via_proxy(self, url):
        """The request as `curl -x http://127.0.0.1:PORT URL` sends it."""
        return self.request(url)

    def access_lines(self, target):
        """The demo's access-log lines (on its output) for requests of target."""
        text = self.out.read_text(errors="replace") if self.out.exists() else ""
        return [l for l in text.splitlines() if ('"GET %s HTTP/' % target) in l]

    def stop(self, how="ctrl-c"):
        if self.proc is None or self.proc.poll() is not None:
            return self.proc.returncode if self.proc else None
        if how == "ctrl-c":
            # A terminal's Ctrl-C reaches the whole foreground process group.
            os.killpg(self.proc.pid, signal.SIGINT)
        elif how == "sigint":
            self.proc.send_signal(signal.SIGINT)
        else:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
            pytest.fail("demo did not stop after %s" % how)

    def log_problems(self):
        text = self.err.read_text(errors="replace") if self.err.exists() else ""
        return [line for line in text.splitlines()
                if harness.CRASH.search(line)
                or (LEVEL.search(line) and not harness.KNOWN_NOTICES.search(line)
                    and not GUARD_DENIAL.search(line))]


@pytest.fixture(scope="module")
def demo(server_dir, module_so):
    d = Demo(server_dir, module_so).start()
    yield from harness.serving(d)
    assert not d.log_problems(), "\n".join(d.log_problems())


def _site(name):
    return (SITE / name).read_bytes()


# (path, request headers, what the body must hold, whether the toolbar is there)
VIEW_CASES = [
    ("/view=Medium/index.html", {}, [b"Millbrook Town Library"], True),
    ("/view=Betsie/index.html", {}, [b'href="/betsie.css"'], True),
    ("/view=Full-Links/index.html", {}, [b'href="/links.css"'], True),
    ("/view=Medium-Outline/hours.html", {}, [b'href="/outline.css"',
                                             b"Opening and closing times of the library"], True),
    ("/view=Medium/frameset.html", {}, [b"New fiction"], True),
    # Latin-1 bytes on disk, announced by AddCharset and the meta element.
    ("/view=Medium/history.latin1.html", {}, ["M\u00fcller's caf\u00e9".encode(),
                                              "\u00a3400".encode()], True),
    ("/index.html", {"X-quendra-view": "Betsie"}, [b'href="/betsie.css"'], False),
]


@pytest.mark.parametrize("path,headers,needles,toolbar", VIEW_CASES,
                         ids=[c[0] + (" +header" if c[1] else "") for c in VIEW_CASES])
def test_views_of_the_site(demo, path, headers, needles, toolbar):
    r = demo.get(path, headers)
    assert r.status == 200, r
    assert r.headers.get("Content-Type", "").lower().replace(" ", "") == "text/html;charset=utf-8"
    assert r.body.startswith(HTML401), r.body[:200]
    assert r.body.count(b"<!DOCTYPE") == 1
    for n in needles:
        assert n in r.body, n
    assert (TOOLBAR in r.body) == toolbar
    assert r.body.rstrip().endswith(b"</html>"), r.body[-200:]


@pytest.mark.parametrize("path,source", [
    ("/index.html", SITE / "index.html"),                    # no view asked: the original
    ("/view=Medium/images/logo.png", SITE / "images/logo.png"),
    ("/view=Betsie/images/map.gif", SITE / "images/map.gif"),
    ("/outline.css", CSS / "outline.css"),
    ("/betsie.css", CSS / "betsie.css"),
    ("/links.css", CSS / "links.css"),
])
def test_untouched_resources(demo, path, source):
    r = demo.get(path)
    assert r.status == 200, r
    assert r.body == source.read_bytes()


@pytest.mark.parametrize("host", ["127.0.0.1", ORIGIN_HOST])
def test_through_the_proxy(demo, host):
    # For 127.0.0.1 httpd sees a request for itself and answers it directly;
    # for the second server the proxy fetches its plain page (that server
    # has no module): either way the page is transformed exactly once.
    url = "http://%s:%d" % (host, demo.port)
    r = demo.via_proxy(url + "/view=Medium/index.html")
    assert r.status == 200, r
    assert r.body.startswith(HTML401), r.body[:200]
    assert r.body.count(b"<!DOCTYPE") == 1
    assert r.body.count(TOOLBAR) == 1
    # Through the proxy the toolbar's links name the host.
    full = "/view=Full/index.html" if host == "127.0.0.1" else url + "/view=Full/index.html"
    assert ('href="%s"' % full).encode() in r.body
    img = demo.via_proxy(url + "/view=Medium/images/logo.png")
    assert img.status == 200 and img.body == _site("images/logo.png")


@pytest.mark.parametrize("target", [
    "http://0.0.0.0:{port}/index.html",
    "http://127.0.0.1@0.0.0.0:{port}/index.html",
    "http://127.0.0.1:{port}@0.0.0.0:{port}/index.html",
])
def test_proxy_refuses_targets_off_loopback(demo, target):
    # Each target still lands on this machine should the guard ever fail.
    # httpd itself rejects user information in a target (400); the guard
    # refuses the rest (403).
    r = demo.via_proxy(target.format(port=demo.port))
    assert r.status in (400, 403), r
    assert b"Millbrook" not in r.body


# Other names of the demo server itself than its own 127.0.0.1:PORT (which
# httpd answers directly, with the client's own rights): mod_proxy would
# fetch the target from this server, from loopback, and hand its local-only
# pages to any proxy client. The guard lists the second server alone.
SELF_NAMES = harness.LOOPBACK_SPELLINGS + [(n, (403,)) for n in harness.loopback_names() or [None]]


@pytest.mark.parametrize("path", ["/server-status", "/index.html", "/view=Medium/index.html"])
@pytest.mark.parametrize("name,statuses", SELF_NAMES)
def test_proxy_refuses_the_demo_server_itself(demo, name, statuses, path):
    if name is None:
        pytest.skip("no name other than localhost resolves to 127.0.0.1 on this machine")
    plain = path.replace("/view=Medium", "")
    tag = "self=" + re.sub(r"\W", "_", name + path)
    probe = "%s?%s" % (plain, tag)
    r = demo.via_proxy("http://%s:%d%s?%s" % (name, demo.port, path, tag))
    assert r.status in statuses, (name, path, r)
    assert b"Millbrook" not in r.body and TOOLBAR not in r.body
    # Nothing was asked of the server by the proxy: a direct request for the
    # same target, made after it, is the only one the access log has.
    demo.get(probe)
    deadline = time.monotonic() + 5
    while not demo.access_lines(probe) and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.2)
    assert len(demo.access_lines(probe)) == 1, demo.access_lines(probe)


# Ctrl-C is how the demo ends: status 0, after its clean-up; a SIGTERM
# from elsewhere is not (128 + 15). Under make, make itself ends by the
# signal, as make does, and prints no error line.
MAKE_ERROR = re.compile(r"(?m)^make(\[\d+\])?: \*\*\*|Error 130")


@pytest.mark.parametrize("how,sigint_ignored,through_make,status", [
    ("ctrl-c", False, False, 0),
    ("sigterm", False, False, 143),
    ("sigint", True, False, 0),     # started in the background by a script, then interrupted
    ("ctrl-c", False, True, -signal.SIGINT),
])
def test_stop_leaves_nothing_running(server_dir, module_so, how, sigint_ignored, through_make,
                                     status):
    d = Demo(server_dir, module_so, through_make).start(sigint_ignored=sigint_ignored)
    assert d.get("/view=Asis/index.html").status == 200
    # httpd, its children and its log pipes
    procs = _descendants(d.proc.pid)
    assert len(procs) >= 3, procs
    rc = d.stop(how)
    assert rc == status, d.err.read_text()
    assert "Press Ctrl-C to stop." in d.out.read_text()
    assert not MAKE_ERROR.search(d.err.read_text()), d.err.read_text()
    if how != "sigterm":
        assert "demo: stopped" in d.out.read_text()
    deadline = time.monotonic() + 10
    while _still_running(procs) and time.monotonic() < deadline:
        time.sleep(0.1)  # orphaned log pipes see their end of file
    assert _still_running(procs) == []
    assert list(d.tmpdir.iterdir()) == []
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", d.port))
    assert not d.log_problems(), "\n".join(d.log_problems())


def test_busy_port_is_reported(server_dir, module_so):
    d = Demo(server_dir, module_so)
    with socket.socket() as s:
        s.bind(("127.0.0.1", d.port))
        s.listen(1)
        d.start(wait=False)
        rc = d.proc.wait(timeout=60)
    assert rc != 0
    err = d.err.read_text()
    assert "port %d" % d.port in err and "already in use" in err and "DEMO_PORT" in err, err
    assert list(d.tmpdir.iterdir()) == []


def _printed(demo):
    """What the demo told its user to try: (how, target, headers), how being
    "get" or "proxy", read from its own output."""
    # Its notice ends there; the access log follows on the same output.
    text = demo.out.read_text().split("Press Ctrl-C to stop.")[0]
    base = "http://127.0.0.1:%d" % demo.port
    tries, pages = [], []
    for line in text.splitlines():
        proxy = re.search(r"curl -x (\S+) (\S+)", line)
        header = re.search(r"curl -H '([^:]+): ([^']*)' (\S+)", line)
        if proxy:
            assert proxy.group(1) == base, line
            tries.append(("proxy", proxy.group(2), {}))
        elif header:
            tries.append(("get", header.group(3), {header.group(1): header.group(2)}))
        else:
            tries += [("get", u, {}) for u in re.findall(re.escape(base) + r"/\S*", line)]
        if line.startswith("More pages:") or (pages and line.startswith("  news.html")):
            pages += re.findall(r"\b([\w.-]+\.html)\b", line.split("e.g.")[0])
    return base, tries, pages


# Inlined in the views that inline frames: what each frame document says.
FRAME_TEXTS = {"frameset.html": [b"Skip Frame", b"New fiction"],
               "map.html": [b"Skip Frame", b"Directions to the library"]}


def test_every_url_the_demo_prints(demo):
    base, tries, pages = _printed(demo)
    assert len(tries) >= 15 and len(pages) >= 6, (tries, pages)
    tries += [("get", "%s/view=Medium/%s" % (base, p), {}) for p in pages]
    failures = []
    for how, url, headers in tries:
        if how == "proxy":
            r = demo.via_proxy(url)
        else:
            assert url.startswith(base), url
            r = demo.get(url[len(base):] or "/", headers)
        what = "%s %s %s" % (how, url, headers or "")
        view = re.search(r"/view=(\w+)(?:-(\w+))?/([^?]*)", url)
        if r.status != 200:
            failures.append("%s: status %d" % (what, r.status))
            continue
        if not view and not headers:
            continue  # a plain URL: the original page
        body = r.body
        if not (body.startswith(HTML401) and body.count(b"<!DOCTYPE") == 1
                and body.rstrip().endswith(b"</html>")):
            failures.append("%s: not one whole page: %r" % (what, body[:120]))
        if (TOOLBAR in body) != (not headers):
            failures.append("%s: toolbar %s" % (what, "missing" if not headers else "there"))
        name, sub, page = view.groups() if view else ("", None, "")
        if name in ("Medium", "Full", "Betsie") and not sub:
            for needle in FRAME_TEXTS.get(page, []):
                if needle not in body:
                    failures.append("%s: frame not inlined (%r)" % (what, needle))
        if name == "Noframes" and page in FRAME_TEXTS and b"Skip Frame" in body:
            failures.append("%s: frames inlined" % what)
        # The demo's own pages are never out of reach of its fetches.
        if name == "Full" or sub == "Links":
            stray = re.findall(rb'<a href="((?!mailto:)[^"]*)"[^>]*title="\(unreachable\)"', body)
            stray += re.findall(rb'<td><a href="((?!mailto:)[^"]*)">[^<]*</a></td><td>\(unreachable\)',
                                body)
            if stray:
                failures.append("%s: unreachable titles %r" % (what, stray))
    assert not failures, "\n".join(failures)


def test_front_page_says_how_to_reach_the_views(demo):
    # The original front page (no toolbar there) names the view addresses;
    # each one it names is that view of a page of the site.
    r = demo.get("/")
    assert r.status == 200 and r.body == _site("index.html")
    named = re.findall(rb"<code>(/view=[^<]*)</code>", r.body)
    assert b"/view=" in named and len(named) >= 4, named
    for path in named:
        if path == b"/view=":
            continue
        path = path.decode() + ("index.html" if path.endswith(b"/") else "")
        v = demo.get(path)
        assert v.status == 200, path
        assert v.body.count(TOOLBAR) == 1, path
        current = re.search(rb'<a href="([^"]*)"[^>]*><strong[^>]*>[^<]*</strong>[^<(]* \(current view\)',
                            v.body)
        assert current and current.group(1).decode() == path, (path, current)

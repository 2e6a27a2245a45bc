#!/usr/bin/python3
"""Concurrent Links-view and Full-view load over overlapping links.

    links_load.py [--requests 600] [--concurrency 48] [--children 2] [--threads 32]
                  [--targets 300] [--hubs 40] [--links 120] [--delay 0.05]
                  [--http-timeout MS] [--budget 600]

An event-MPM httpd with the module (a private copy of build/mod_quendra.so)
serves --hubs pages of --links links each; the links point at a loopback
origin of --targets pages with distinct titles, and the hubs overlap, so many
requests miss the same title at the same time.  The origin is a Python server
of the e2e harness: every third page answers after --delay seconds, others
arrive in pieces with the title cut between them or straddling the 4096-byte
read block, some without a Content-Length.

Every response must be complete (ends with "</body></html>"), every row and
every link must carry the title of its own target (no torn or mixed-up
title), and the error log must hold no crash.  Prints requests, errors,
duration and how often the origin was asked for each page (about once per
server child: simultaneous misses of one key may each fetch it).  Exits 1 on
any failure.  Loopback only; every loop is bounded in count and in time.
"""

import argparse
import html
import os
import random
import re
import shutil
import statistics
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests" / "e2e"))
import harness  # noqa: E402
from harness import Httpd, ScriptedServer  # noqa: E402

END = "</body></html>"
ROW = re.compile(r'<tr><td><a href="([^"]*)">([^<]*)</a></td><td>([^<]*)</td><td>(.*?)</td></tr>\n',
                 re.S)
ANCHOR = re.compile(r'<a href="([^"]*)" title="([^"]*)">([^<]*)</a>')
TARGET = re.compile(r"/t/(\d+)\.html")
# The server saying it is busy (more clients than workers), not a fault.
BUSY = r"AH00484|AH00485|AH03490"


def log(msg):
    print("links_load: " + msg, flush=True)


def title_source(n):
    """The title as the origin writes it (entities included)."""
    return "Target %d &amp; caf&eacute; &lt;%d&gt; &quot;q%d&quot;" % (n, n * 7, n)


def title_text(n):
    return html.unescape(title_source(n))


class Server(Httpd):
    """The harness's httpd with a fixed number of children, all started at once."""

    def __init__(self, *a, children=2, **kw):
        self.children_wanted = children
        super().__init__(*a, **kw)

    def _mpm_conf(self):
        c, t = self.children_wanted, self.threads
        return ("StartServers %d\nServerLimit %d\nThreadLimit %d\nThreadsPerChild %d\n"
                "MinSpareThreads 1\nMaxSpareThreads %d\nMaxRequestWorkers %d\n"
                "MaxConnectionsPerChild 0\n" % (c, 2 * c, t, t, (c + 1) * t, c * t))

    def child_pids(self):
        return harness.child_pids(self.proc.pid) if self.proc else []


class TitledOrigin:
    """Pages /t/<n>.html with distinct titles, in a few delivery shapes."""

    def __init__(self, targets, delay):
        self.targets = targets
        self.delay = delay
        self.hits = {}
        self.lock = threading.Lock()
        self.server = ScriptedServer(self.script, stall_seconds=5).start()
        self.port = self.server.port

    def script(self, req, idx):
        try:
            path = req.split(b" ")[1].decode("latin-1")
        except IndexError:
            return [harness.ScriptedServer.CLOSE]
        with self.lock:
            self.hits[path] = self.hits.get(path, 0) + 1
        m = re.fullmatch(r"/t/(\d+)\.html", path)
        if not m or int(m.group(1)) >= self.targets:
            return [harness.http_response("<html><head><title>Not here</title></head></html>",
                                          status="404 Not Found")]
        n = int(m.group(1))
        head = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
        if n % 5 == 1:
            # The title straddles the end of the first 4096-byte read.
            head += "<!-- %s -->" % ("p" * (4096 - len(head) - 12))
        doc = (head + "<title>" + title_source(n) + "</title></head><body><p>" +
               "body %d " % n * 40 + "</p></body></html>\n").encode()
        cut = doc.index(b"<title>") + 14
        if n % 4 == 3:
            # No Content-Length: the body ends when the connection closes.
            resp = b"HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + doc
        else:
            resp = harness.http_response(doc, content_type="text/html; charset=utf-8")
        cut += len(resp) - len(doc)
        pieces = []
        if n % 3 == 0:
            pieces.append((b"", self.delay))
        if n % 7 == 2 or n % 5 == 1:
            # The title arrives in two sends with a pause between them.
            pieces += [(resp[:cut], 0.005), resp[cut:]]
        else:
            pieces.append(resp)
        return pieces

    def url(self, path):
        return self.server.url(path)

    def counts(self):
        with self.lock:
            return dict(self.hits)


def hub_links(p, a):
    """(target number, href suffix) of each link of hub p."""
    out = []
    for i in range(a.links):
        n = (p * 23 + i * 3) % a.targets
        out.append((n, i % 4))
    return out


def hub_page(p, a, origin):
    parts = ["<!DOCTYPE html>\n<html><head><title>Hub %d</title></head><body>\n<h1>Hub %d</h1>\n"
             % (p, p)]
    for i, (n, variant) in enumerate(hub_links(p, a)):
        path = "/t/%d.html" % n
        if variant == 1:
            href = origin.url(path) + "#s%d" % i
        elif variant == 2:
            href = origin.url("/view=Full" + path)
        else:
            href = origin.url(path)
        parts.append('<p>Link <a href="%s">L%d-%d</a> in a paragraph.</p>\n' % (href, p, i))
    parts.append("</body></html>\n")
    return "".join(parts).encode()


def check(p, view, r, a):
    """Problems of one response, as texts."""
    if r.status != 200:
        return ["status %d" % r.status]
    body = r.text
    if not body.rstrip().endswith(END):
        return ["incomplete: ends %r" % body[-60:]]
    want = hub_links(p, a)
    if view == "Full":
        got = [(html.unescape(h), html.unescape(t), x) for h, t, x in ANCHOR.findall(body)]
    else:
        got = [(html.unescape(u), html.unescape(t), x) for _, u, t, x in ROW.findall(body)]
    if len(got) != len(want):
        return ["%d links, expected %d" % (len(got), len(want))]
    bad = []
    for i, ((n, _), (url, title, text)) in enumerate(zip(want, got)):
        m = TARGET.search(url)
        if text != "L%d-%d" % (p, i) or not m or int(m.group(1)) != n:
            bad.append("link %d out of order: %r %r" % (i, url, text))
        elif title != title_text(n):
            bad.append("link %d to /t/%d.html: title %r, expected %r" % (
                i, n, title, title_text(n)))
    return bad


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--requests", type=int, default=600)
    ap.add_argument("--concurrency", type=int, default=48)
    ap.add_argument("--children", type=int, default=2)
    ap.add_argument("--threads", type=int, default=32, help="ThreadsPerChild")
    ap.add_argument("--targets", type=int, default=300)
    ap.add_argument("--hubs", type=int, default=40)
    ap.add_argument("--links", type=int, default=120)
    ap.add_argument("--delay", type=float, default=0.05, help="pause of the slow origin pages")
    ap.add_argument("--http-timeout", type=int, default=5000,
                    help="QuendraHTTPTimeout (0: the fetch client's own defaults)")
    ap.add_argument("--budget", type=float, default=600, help="seconds for the whole load")
    ap.add_argument("--module", default=str(REPO / "build" / "mod_quendra.so"))
    ap.add_argument("--out", default=str(REPO / "bench" / "out" / "links_load.txt"))
    a = ap.parse_args()

    if not Path(a.module).exists():
        sys.exit("links_load: module %s not built (make module)" % a.module)
    work = Path(tempfile.mkdtemp(prefix="quendra-links-"))
    os.chmod(work, 0o755)
    # A copy of its own: a rebuild during the run changes nothing.
    shutil.copy2(a.module, work / "mod_quendra.so")
    os.environ["QUENDRA_MODULE"] = str(work / "mod_quendra.so")

    origin = TitledOrigin(a.targets, a.delay)
    root = work / "docs"
    (root / "hub").mkdir(parents=True)
    for p in range(a.hubs):
        (root / "hub" / ("h%d.html" % p)).write_bytes(hub_page(p, a, origin))
    harness.make_world_readable(work)
    srv = Server(work / "httpd", """
QuendraFetchAllow 127.0.0.0/8
<Directory "%s/hub">
    SetOutputFilter quendra
    QuendraHTTPTimeout %d
</Directory>
""" % (root, a.http_timeout), docroot=root, threads=a.threads, children=a.children)
    failures = []
    results = []
    repeat_fetches = 0
    busy = []
    try:
        srv.start()
        deadline = time.time() + 30
        while len(srv.child_pids()) < a.children and time.time() < deadline:
            time.sleep(0.1)
        pids0 = srv.child_pids()
        log("httpd :%d (%d children x %d threads), origin :%d, %d hubs x %d links over %d "
            "targets, %d requests at concurrency %d" % (srv.port, len(pids0), a.threads,
                                                        origin.port, a.hubs, a.links,
                                                        a.targets, a.requests, a.concurrency))
        rng = random.Random(9)
        jobs = [(rng.randrange(a.hubs), "Full" if k % 3 == 2 else "Medium-Links")
                for k in range(a.requests)]
        lock = threading.Lock()
        stop_at = time.time() + a.budget

        def one(job):
            p, view = job
            if time.time() > stop_at:
                return p, view, None, ["not run: budget of %.0f s spent" % a.budget]
            try:
                r = srv.get("/view=%s/hub/h%d.html" % (view, p),
                            timeout=max(5, min(120, stop_at - time.time())))
            except OSError as e:
                return p, view, None, ["%s: %s" % (type(e).__name__, e)]
            except Exception as e:  # http.client errors: count them, go on
                return p, view, None, ["%s: %s" % (type(e).__name__, e)]
            probs = check(p, view, r, a)
            with lock:
                results.append(len(r.body))
            return p, view, r.status, probs

        t0 = time.time()
        with ThreadPoolExecutor(max_workers=a.concurrency) as ex:
            done = list(ex.map(one, jobs))
        dur = time.time() - t0
        for p, view, status, probs in done:
            if probs:
                failures.append((p, view, probs))
        # Every hub once more in both views: the titles are cached by now, so
        # this should reach the origin hardly at all (a child that never saw
        # a page fetches it once).
        before = sum(origin.counts().values())
        for p in range(a.hubs):
            for view in ("Medium-Links", "Full"):
                if time.time() > stop_at:
                    break
                job = one((p, view))
                if job[3]:
                    failures.append((p, view + " (repeat)", job[3]))
        repeat_fetches = sum(origin.counts().values()) - before
        pids1 = srv.child_pids()
        time.sleep(0.5)
        log_lines = srv.log_problems(allow=(BUSY,))
        busy = [l for l in srv.error_log_lines("warn") if re.search(BUSY, l)]
        crashes = srv.crash_lines()  # httpd logs a child's death at notice level
    finally:
        srv.stop()
        origin.server.stop()

    hits = origin.counts()
    per = [hits.get("/t/%d.html" % n, 0) for n in range(a.targets)]
    stray = {k: v for k, v in hits.items() if not re.fullmatch(r"/t/\d+\.html", k)}
    children = len(set(pids0) | set(pids1))
    over = sum(1 for v in per if v > children)
    L = []
    L.append("mod_quendra Links/Full load  %s" % time.strftime("%Y-%m-%d %H:%M:%S"))
    L.append("server: event MPM, %d children x %d threads; origin: %d pages, every third after "
             "%.0f ms" % (a.children, a.threads, a.targets, a.delay * 1000))
    L.append("fetch client: libcurl, %s" % ("default time-outs" if a.http_timeout == 0 else
                                            "time-out %d ms" % a.http_timeout))
    L.append("hubs: %d pages x %d links (fragment, view segment and plain variants of one key)"
             % (a.hubs, a.links))
    L.append("")
    L.append("%-34s %s" % ("requests (Medium-Links / Full)", "%d (%d / %d)" % (
        len(jobs), sum(1 for j in jobs if j[1] != "Full"), sum(1 for j in jobs if j[1] == "Full"))))
    L.append("%-34s %d" % ("failed requests", len(failures)))
    L.append("%-34s %.1f s (%.1f req/s)" % ("duration", dur, len(jobs) / dur if dur else 0))
    L.append("%-34s %.1f KB" % ("mean response", statistics.mean(results) / 1000 if results else 0))
    L.append("%-34s %s -> %s" % ("server children (pids)", pids0, pids1))
    L.append("%-34s %d" % ("error-log lines at warn or above", len(log_lines)))
    L.append("%-34s %d" % ("'server busy' lines", len(busy)))
    L.append("%-34s %d" % ("crashes in the error log", len(crashes)))
    L.append("%-34s %d for %d pages (%.2f per page, %d children)" % (
        "origin fetches", sum(per), a.targets, sum(per) / a.targets, children))
    L.append("%-34s min %d, median %d, max %d; %d pages fetched more than once per child" % (
        "fetches per page", min(per), statistics.median(per), max(per), over))
    L.append("%-34s %d origin fetches for %d requests" % ("repeat pass, one by one",
                                                          repeat_fetches, 2 * a.hubs))
    if stray:
        L.append("%-34s %s" % ("unexpected origin paths", sorted(stray)[:10]))
    for p, view, probs in failures[:20]:
        L.append("  ! hub %d %s: %s" % (p, view, "; ".join(probs[:3])))
    for l in (log_lines + crashes)[:10]:
        L.append("  ! log: %s" % l[:200])
    ok = not failures and not crashes and not log_lines and not stray and min(per) >= 1
    L.append("")
    L.append("verdict: %s" % ("ok" if ok else "FAILED"))
    text = "\n".join(L) + "\n"
    print(text, end="")
    out = Path(a.out)
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(text)
    if os.environ.get("QUENDRA_KEEP_TMP") is None:
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()

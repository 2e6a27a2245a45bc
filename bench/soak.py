#!/usr/bin/python3
"""Soak: minutes of mixed views, local and through the forward proxy, with a
graceful restart in the middle.

    soak.py [--seconds 180] [--concurrency 32] [--children 2] [--threads 8]
            [--restart-at SECONDS] [--sample 10] [--out bench/out/soak.txt]

Two httpd servers on free loopback ports, built from the e2e harness:

  origin  plain Apache serving a loopback copy of the corpus pages (outside
          URLs pointed at it, tools/loopback_corpus.py); every /ext/... URL
          answers with a small page titled after its own path (mod_include),
          so every link target has a title of its own
  module  event MPM, --children children x --threads threads, a private copy
          of the module: /view=<View>/q/pages/... transformed locally, and a
          second port that is a forward proxy with the module's filter over
          the origin (absolute-form requests)

--concurrency client threads (above the worker count) rotate over the pages,
the views Asis, Noframes, Medium, Full, Betsie, Outline and Links sub-views,
local and proxied, on keep-alive connections.  At --restart-at (default half
way) `apache2 -k graceful` restarts the server.  Reported: failed requests
(status other than 200, a body that does not end as a page must, time-outs,
connection errors), apart from connection errors without any response inside
the restart window (the signal up to the last old child gone, plus 2 s),
which are counted separately (a reused keep-alive connection that the
server closed is sent again once, as browsers do, and counted apart); crashes
in the error log; every child's resident memory, sampled every --sample
seconds, per minute and its growth from one minute to the next (judged from
the child's second minute on), beside the distinct URLs that the module
fetched in that minute (per generation: a bound of the entries one child's
title cache can have gained), the module's own fetches (found in the
servers' logs by their User-Agent), and the "(unreachable)" titles of the
views that show titles (dead links of the copy, links of this server that
it refuses, links past QuendraFetchLimit; all of them when the fetches are
refused).  Prints the summary and writes it to --out
(raw samples beside it, *-rss.txt).  Exits 1 on a failed request, a crash,
an unexpected error-log line or unexplained growth.
Loopback only; every loop is bounded in count and in time.
"""

import argparse
import http.client
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests" / "e2e"))
sys.path.insert(0, str(REPO / "tools"))
import harness  # noqa: E402
import processes  # noqa: E402
from harness import Httpd, Origin  # noqa: E402

VIEWS = ["Asis", "Noframes", "Medium", "Full", "Betsie", "Medium-Outline", "Betsie-Outline",
         "Medium-Links", "Full-Links", "Noframes-Links"]
# A page ends with the html end tag; the page's own white space and comments
# after it follow.
TRAILER = re.compile(r"</html>\s*(?:<!--(?:(?!-->).)*-->\s*)*\Z", re.S)
# Lines that say the server was busy, not that anything went wrong: the
# soak runs above the worker count on purpose.
BUSY = re.compile(r"AH00484|AH00485|AH00486|AH03490")
# Per cached title: the hash's key copy and slot, the title text in the
# process pool; generous, since RSS moves in pages.
ENTRY_BYTES = 2048
RSS_SLACK_KB = 512

STAND_IN = """<!DOCTYPE html>
<html><head><title>Outside <!--#echo var="DOCUMENT_URI" --></title></head>
<body><p>A stand-in for <!--#echo var="DOCUMENT_URI" -->.</p></body></html>
"""


def log(msg):
    print("soak: " + msg, flush=True)


def proc_ppid(pid):
    try:
        s = open("/proc/%d/stat" % pid).read()
    except OSError:
        return None
    return int(s[s.rfind(")") + 2:].split()[1])


class Server(Httpd):
    """The harness's httpd with a fixed number of children, all started at
    once, and room in the scoreboard for the old ones during a graceful restart."""

    def __init__(self, *a, children=2, **kw):
        self.children_wanted = children
        super().__init__(*a, **kw)

    def _mpm_conf(self):
        c, t = self.children_wanted, self.threads
        return ("StartServers %d\nServerLimit %d\nThreadLimit %d\nThreadsPerChild %d\n"
                "MinSpareThreads 1\nMaxSpareThreads %d\nMaxRequestWorkers %d\n"
                "MaxConnectionsPerChild 0\n" % (c, 4 * c, t, t, (c + 1) * t, c * t))

    def child_pids(self):
        if not self.proc:
            return []
        return sorted(int(d) for d in os.listdir("/proc")
                      if d.isdigit() and proc_ppid(int(d)) == self.proc.pid)

    def graceful(self):
        return subprocess.run([harness.APACHE, "-f", str(self.conf_path), "-k", "graceful"],
                              capture_output=True, text=True, env=harness._clean_env(self.env),
                              timeout=60)


def generated_pages(dest):
    dest.mkdir(parents=True, exist_ok=True)
    for i in range(24):
        parts = ["<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Page %d</title>"
                 "</head><body>" % i]
        for j in range(5 + i * 4):
            parts.append(
                "<h2>Section %d</h2>\n<p>Text with <a href=\"https://example.org/p%d/%d.html\">a "
                "link</a>, <a href=\"page%d.html#s\">a local one</a>, <img src=\"/i.png\" "
                "alt=\"pic\">.</p>\n<table summary=\"t\"><caption>Table %d</caption><tr><td>1"
                "</td></tr></table>\n" % (j, i, j, (i + 1) % 24, j))
            if j % 7 == 3:
                parts.append("<iframe src=\"https://example.net/f%d.html\"></iframe>\n" % j)
        parts.append("</body></html>\n")
        (dest / ("page%d.html" % i)).write_text("".join(parts), encoding="utf-8")


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.count = {}          # (kind, view) -> requests
        self.failed = {}         # (kind, view) -> failed requests
        self.seconds = {}        # (kind, view) -> total seconds
        self.restart_refused = 0
        self.stale = 0
        self.t_start = time.time()
        self.examples = []
        self.bytes = 0
        self.titled = 0          # responses of the views that show link titles
        self.unreachable = 0     # "(unreachable)" placeholders in them

    def add(self, key, secs, nbytes, problem=None, refused=False):
        with self.lock:
            self.count[key] = self.count.get(key, 0) + 1
            self.seconds[key] = self.seconds.get(key, 0) + secs
            self.bytes += nbytes
            if refused:
                self.restart_refused += 1
            elif problem:
                self.failed[key] = self.failed.get(key, 0) + 1
                if len(self.examples) < 30:
                    self.examples.append("%s %s: %s" % (key[0], key[1], problem))


class RestartWindow:
    """From the signal until the last child of the old generation is gone."""

    def __init__(self):
        self.start = None
        self.end = None

    def holds(self, t0, t1):
        if self.start is None or t1 < self.start - 0.5:
            return False
        return self.end is None or t0 <= self.end + 2.0


# Errors before any response byte: what a restart may cause.
CONNECTION_ERRORS = (ConnectionError, http.client.RemoteDisconnected, http.client.BadStatusLine)


def fetch(conns, port, target, host, timeout):
    """One GET on the thread's keep-alive connection to port: (status, body)."""
    c = conns.get(port)
    if c is None:
        c = conns[port] = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        c.used = 0
    c.used += 1
    c.putrequest("GET", target, skip_host=host is not None, skip_accept_encoding=True)
    if host:
        c.putheader("Host", host)
    c.endheaders()
    r = c.getresponse()
    try:
        body = r.read()
    except ConnectionError as e:
        raise http.client.HTTPException("cut off after the status line: %s" % e) from e
    if r.will_close:
        conns.pop(port).close()
    return r.status, body


def client(idx, a, srv, fwd_port, origin_port, pages, stats, window, end_at):
    rng = random.Random(1000 + idx)
    conns = {}
    n = 0
    while time.time() < end_at and n < a.max_requests:
        n += 1
        kind = "proxy" if rng.random() < a.proxy_share else "local"
        view = VIEWS[rng.randrange(len(VIEWS))]
        page = pages[rng.randrange(len(pages))]
        if kind == "local":
            port, target, host = srv.port, "/view=%s/q/%s" % (view, page), None
        else:
            host = "127.0.0.1:%d" % origin_port
            port, target = fwd_port, "http://%s/view=%s/%s" % (host, view, page)
        key = (kind, view)
        t0 = time.time()
        status = body = None
        for attempt in (0, 1):
            reused = port in conns and conns[port].used > 0
            try:
                status, body = fetch(conns, port, target, host, a.request_timeout)
                break
            except CONNECTION_ERRORS as e:
                if port in conns:
                    conns.pop(port).close()
                if reused and attempt == 0:
                    # The server may close an idle keep-alive connection at any
                    # time (the event MPM does when its workers are all busy);
                    # a client sends the request again on a fresh one.
                    with stats.lock:
                        stats.stale += 1
                    continue
                t1 = time.time()
                refused = window.holds(t0, t1)
                stats.add(key, t1 - t0, 0, "%s: %s (%s) at %.0f s" % (
                    type(e).__name__, e, target, t1 - stats.t_start), refused)
                break
            except (OSError, http.client.HTTPException) as e:
                if port in conns:
                    conns.pop(port).close()
                stats.add(key, time.time() - t0, 0, "%s: %s (%s) at %.0f s" % (
                    type(e).__name__, e, target, time.time() - stats.t_start))
                break
        if status is None:
            continue
        problem = None
        if status != 200:
            problem = "status %d (%s)" % (status, target)
        elif not TRAILER.search(body[-4096:].decode("utf-8", "replace")):
            problem = "incomplete body, ends %r (%s)" % (body[-60:], target)
        stats.add(key, time.time() - t0, len(body), problem)
        if status == 200 and (view == "Full" or view.endswith("-Links")):
            with stats.lock:
                stats.titled += 1
                stats.unreachable += body.count(b"(unreachable)")
    for c in conns.values():
        c.close()


def sampler(srv, samples, t_start, end_at, every, stop):
    """RSS of every child, every `every` seconds, until the end."""
    while not stop.is_set() and time.time() < end_at + every:
        t = time.time() - t_start
        for pid in srv.child_pids():
            kb = processes.status_kb(pid, "VmRSS")
            if kb:
                samples.append((t, pid, kb))
        stop.wait(every)


def restarter(srv, window, at, t_start, old_pids, notes, stop):
    stop.wait(max(0, t_start + at - time.time()))
    if stop.is_set():
        return
    window.start = time.time()
    p = srv.graceful()
    notes.append("graceful restart at %.1f s: rc %d %s" % (window.start - t_start, p.returncode,
                                                         (p.stdout + p.stderr).strip()[:200]))
    deadline = time.time() + 120
    while time.time() < deadline and not stop.is_set():
        alive = set(srv.child_pids())
        if not (alive & set(old_pids)):
            break
        time.sleep(0.2)
    window.end = time.time()
    notes.append("old children gone %.1f s after the signal; children now %s" % (
        window.end - window.start, srv.child_pids()))


# One request in a fetch log: its second, User-Agent, title-fetch header, URL.
FETCH_LINE = re.compile(r'(\d+) "([^"]*)" "([^"]*)" (.*)')
FETCH_LOG = 'LogFormat "%%{%%s}t \\"%%{User-Agent}i\\" \\"%%{X-quendra-title-fetch}i\\" %%U%%q" qfetch\n' \
    'CustomLog "%s" qfetch\n'


def fetched_urls(path, t_start):
    """(second of the run, URL, is a title fetch) of the module's own fetches
    in a log: the requests its fetch clients make, which name it as their
    User-Agent (the bench's clients send none, and the proxy passes theirs)."""
    out = []
    try:
        lines = path.read_text(errors="replace").splitlines()
    except OSError:
        return out
    for line in lines:
        m = FETCH_LINE.match(line)
        if m and m.group(2).startswith("mod_quendra/"):
            out.append((int(m.group(1)) - t_start, m.group(4), m.group(3) != "-"))
    return out


def main():  # noqa: C901 (one straight run: set up, load, report)
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seconds", type=float, default=float(os.environ.get("QS_SECONDS", 180)))
    ap.add_argument("--concurrency", type=int, default=32)
    ap.add_argument("--children", type=int, default=2)
    ap.add_argument("--threads", type=int, default=8, help="ThreadsPerChild")
    ap.add_argument("--restart-at", type=float, default=None, help="default: half way")
    ap.add_argument("--sample", type=float, default=10, help="seconds between RSS samples")
    ap.add_argument("--max-mem-free", type=int, default=None,
                    help="MaxMemFree of the server in KB (default: httpd's own, 2048 per thread)")
    ap.add_argument("--proxy-share", type=float, default=0.4)
    ap.add_argument("--request-timeout", type=float, default=120)
    ap.add_argument("--max-requests", type=int, default=200000, help="per client thread")
    ap.add_argument("--module", default=str(REPO / "build" / "mod_quendra.so"))
    ap.add_argument("--out", default=str(REPO / "bench" / "out" / "soak.txt"))
    a = ap.parse_args()
    restart_at = a.seconds / 2 if a.restart_at is None else a.restart_at

    if not Path(a.module).exists():
        sys.exit("soak: module %s not built (make module)" % a.module)
    work = Path(tempfile.mkdtemp(prefix="quendra-soak-"))
    os.chmod(work, 0o755)
    # A copy of its own: a rebuild during the run changes nothing, and the
    # graceful restart reloads the same module.
    shutil.copy2(a.module, work / "mod_quendra.so")
    os.environ["QUENDRA_MODULE"] = str(work / "mod_quendra.so")

    site = work / "site"
    (site / "pages").mkdir(parents=True)
    (site / "stand-in.shtml").write_text(STAND_IN)
    fetch_log = FETCH_LOG
    origin = Origin(work / "origin", site, modules=("include",), conf=fetch_log % (
        work / "origin" / "fetch.log") + """
AliasMatch "^/ext/" "%s/stand-in.shtml"
<Directory "%s">
    Options +Includes
    AddType text/html .shtml
    AddOutputFilter INCLUDES .shtml
</Directory>
""" % (site, site), threads=32)
    srv = None
    stats = Stats()
    samples = []
    notes = []
    window = RestartWindow()
    stop = threading.Event()
    try:
        origin.start()
        base = "http://127.0.0.1:%d" % origin.port
        corpus = harness.corpus_dir()
        if (corpus / "pages").is_dir():
            src = corpus / "pages"
            log("corpus: %s" % corpus)
        else:
            src = work / "generated"
            generated_pages(src)
            log("corpus not found (%s): using %d generated pages instead" % (
                corpus, len(list(src.iterdir()))))
        harness.loopback_corpus(site / "pages", base, src=src)
        if (corpus / "frameset-site").is_dir():
            harness.loopback_corpus(site / "frames", base, src=corpus / "frameset-site")
        pages = sorted(str(p.relative_to(site)) for p in site.glob("pages/*.htm*"))
        pages += sorted(str(p.relative_to(site)) for p in site.glob("frames/*.html"))
        harness.make_world_readable(work)
        fwd = harness.free_port()
        srv = Server(work / "module", fetch_log % (work / "module" / "fetch.log") + f"""
# The origin lies on loopback, which the module never fetches from unless
# told: allowed as a site behind the server would be.
QuendraFetchAllow 127.0.0.1
QuendraHTTPTimeout 2000
Alias /q/ "{site}/"
<Location /q/>
    SetOutputFilter quendra
</Location>
<VirtualHost 127.0.0.1:{fwd}>
    ServerName 127.0.0.1
    QuendraHTTPTimeout 2000
    ProxyRequests On
    ProxyVia Off
    <Proxy "*">
        Require all denied
    </Proxy>
    <Proxy "{base}/*">
        Require all granted
        SetOutputFilter quendra
        QuendraAddHandler proxy-server
    </Proxy>
</VirtualHost>
""", docroot=site, modules=("proxy", "proxy_http"), threads=a.threads, children=a.children,
                     extra_global="Listen 127.0.0.1:%d\n%s" % (
                         fwd, "" if a.max_mem_free is None else "MaxMemFree %d" % a.max_mem_free))
        srv.start()
        deadline = time.time() + 30
        while len(srv.child_pids()) < a.children and time.time() < deadline:
            time.sleep(0.1)
        old_pids = srv.child_pids()
        log("origin :%d, module :%d (forward proxy :%d), %d children x %d threads, %d pages, "
            "%d clients, %.0f s, graceful restart at %.0f s" % (
                origin.port, srv.port, fwd, len(old_pids), a.threads, len(pages),
                a.concurrency, a.seconds, restart_at))

        t_start = stats.t_start = time.time()
        end_at = t_start + a.seconds
        threads = [threading.Thread(target=sampler, daemon=True,
                                    args=(srv, samples, t_start, end_at, a.sample, stop)),
                   threading.Thread(target=restarter, daemon=True,
                                    args=(srv, window, restart_at, t_start, old_pids, notes, stop))]
        threads += [threading.Thread(target=client, daemon=True,
                                     args=(i, a, srv, fwd, origin.port, pages, stats, window,
                                           end_at))
                    for i in range(a.concurrency)]
        for t in threads:
            t.start()
        progress = t_start
        for t in threads[2:]:
            while t.is_alive() and time.time() < end_at + a.request_timeout + 10:
                t.join(1)
                if time.time() - progress >= 30:
                    progress = time.time()
                    log("%.0f s: %d requests, %d failed, %d refused by the restart" % (
                        progress - t_start, sum(stats.count.values()),
                        sum(stats.failed.values()), stats.restart_refused))
        wall = time.time() - t_start
        stop.set()
        for t in threads[:2]:
            t.join(10)
        final_pids = srv.child_pids()
        srv.stop()
        srv_log = srv.log_problems(allow=(BUSY.pattern,))
        busy = [l for l in srv.error_log_lines("warn") if BUSY.search(l)]
        crashes = srv.crash_lines()  # httpd logs a child's death at notice level
        origin_log = origin.log_problems()
    finally:
        stop.set()
        if srv:
            srv.stop()
        origin.stop()

    # URLs fetched by the module (frames and titles), per minute and per
    # generation of children.  A child fetches a title only while its own
    # cache lacks it, so the distinct URLs of a minute bound the entries any
    # one child can have added in it; new children start with empty caches.
    fetches = fetched_urls(work / "origin" / "fetch.log", int(t_start)) + \
        fetched_urls(work / "module" / "fetch.log", int(t_start))
    fetched = [(t, u) for t, u, _ in fetches]
    title_fetches = sum(1 for _, _, title in fetches if title)
    restart_t = window.start - t_start if window.start else None
    minutes = int(max([a.seconds] + [t for t, _, _ in samples]) // 60) + 1
    first_seen = [{}, {}]
    in_minute = [[set() for _ in range(minutes + 1)] for _ in range(2)]
    for t, u in sorted(fetched):
        g = 0 if restart_t is None or t < restart_t else 1
        first_seen[g].setdefault(u, t)
        if 0 <= t < (minutes + 1) * 60:
            in_minute[g][int(t // 60)].add(u)
    new_per_min = [[sum(1 for t in fs.values() if m * 60 <= t < (m + 1) * 60)
                    for m in range(minutes + 1)] for fs in first_seen]
    per_min = [[len(x) for x in g] for g in in_minute]
    distinct = len(set(first_seen[0]) | set(first_seen[1]))

    L = []
    L.append("mod_quendra soak  %s" % time.strftime("%Y-%m-%d %H:%M:%S"))
    L.append("%.0f s (ran %.0f s), %d clients, event MPM %d children x %d threads (%d workers), "
             "%d pages, views %s, %.0f%% through the forward proxy" % (
                 a.seconds, wall, a.concurrency, a.children, a.threads, a.children * a.threads,
                 len(pages), ",".join(VIEWS), a.proxy_share * 100))
    for n in notes:
        L.append("  " + n)
    L.append("")
    total = sum(stats.count.values())
    failed = sum(stats.failed.values())
    L.append("%-9s %-16s %9s %7s %9s" % ("kind", "view", "requests", "failed", "mean ms"))
    for key in sorted(stats.count):
        c = stats.count[key]
        L.append("%-9s %-16s %9d %7d %9.0f" % (key[0], key[1], c, stats.failed.get(key, 0),
                                             stats.seconds[key] / c * 1000))
    L.append("%-26s %9d %7d   (%.1f req/s, %.0f MB out)" % ("all", total, failed,
                                                             total / wall if wall else 0,
                                                             stats.bytes / 1e6))
    L.append("")
    L.append("%-44s %d" % ("failed requests", failed))
    L.append("%-44s %d" % ("connections refused/reset by the restart", stats.restart_refused))
    L.append("%-44s %d" % ("idle keep-alive connections closed, resent", stats.stale))
    L.append("%-44s %d" % ("crashes in the error log (exit signal...)", len(crashes)))
    L.append("%-44s %d" % ("other error-log lines at warn or above", len(srv_log) - len(crashes)))
    L.append("%-44s %d" % ("'server busy' lines (above the worker count)", len(busy)))
    L.append("%-44s %d" % ("origin error-log lines", len(origin_log)))
    L.append("%-44s %d (%d for titles, %d for frames)" % (
        "module's own fetches over the network", len(fetches), title_fetches,
        len(fetches) - title_fetches))
    L.append("%-44s %d" % ("distinct URLs fetched by the module", distinct))
    L.append("%-44s %d in %d responses" % ("titles shown as \"(unreachable)\"",
                                           stats.unreachable, stats.titled))
    for g, name in ((0, "before the restart"), (1, "after the restart")):
        L.append("%-44s %s" % ("  per minute, " + name + ": distinct",
                               " ".join(str(x) for x in per_min[g])))
        L.append("%-44s %s" % ("    of them new since the start/restart",
                               " ".join(str(x) for x in new_per_min[g])))
    L.append("")
    L.append("Children's resident memory (MB, last sample of each minute of the run; growth to "
             "the next minute in KB; w: from the child's first minute, its warm-up)")
    by_pid = {}
    for t, pid, kb in samples:
        by_pid.setdefault(pid, {})[int(t // 60)] = kb
    unexplained = []
    for pid in sorted(by_pid, key=lambda p: min(by_pid[p])):
        mins = by_pid[pid]
        gen = 0 if pid in old_pids else 1
        cells = ["m%d %.1f" % (m, mins[m] / 1024) for m in sorted(mins)]
        grow = []
        ms = sorted(mins)
        for m0, m1 in zip(ms, ms[1:]):
            d = mins[m1] - mins[m0]
            allow = sum(per_min[gen][m0 + 1:m1 + 1]) * ENTRY_BYTES / 1024 + RSS_SLACK_KB
            if m0 == ms[0]:
                mark = "w"
            elif d > allow:
                mark = "!"
                unexplained.append((pid, m0, m1, d, allow))
            else:
                mark = ""
            grow.append("%+d%s" % (d, mark))
        L.append("  pid %-7d %s  %s  growth %s" % (pid, ("old", "new")[gen], ", ".join(cells),
                                                   " ".join(grow) or "-"))
    L.append("  (allowed after the warm-up: the generation's distinct URLs of the minute x "
             "%d bytes + %d KB)" % (ENTRY_BYTES, RSS_SLACK_KB))
    L.append("%-44s %d" % ("minute-to-minute growth beyond that", len(unexplained)))
    L.append("children at the start %s, at the end %s" % (old_pids, final_pids))
    for e in stats.examples[:15]:
        L.append("  ! " + e[:220])
    for l in (crashes + srv_log + origin_log)[:15]:
        L.append("  ! log: " + l[:220])
    ok = failed == 0 and not crashes and not (set(srv_log) - set(crashes)) and not unexplained \
        and total > 0
    L.append("")
    L.append("verdict: %s" % ("ok" if ok else "FAILED"))
    text = "\n".join(L) + "\n"
    print(text, end="")
    out = Path(a.out)
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(text)
    with open(out.with_name(out.stem + "-rss.txt"), "w") as f:
        f.write("# seconds pid rss_kb (generation 0: %s)\n" % " ".join(map(str, old_pids)))
        for t, pid, kb in samples:
            f.write("%.1f %d %d\n" % (t, pid, kb))
    if os.environ.get("QUENDRA_KEEP_TMP") is None:
        shutil.rmtree(work, ignore_errors=True)
    else:
        log("kept %s" % work)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()

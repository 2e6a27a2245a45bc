#!/usr/bin/python3
"""Link titles: memory of the title cache, and the time of pages that fetch.

    title_cache.py [all|memory|latency] [--module SO] [--out DIR]
                   [--links 60000] [--rounds 3] [--ceilings default,16M]
                   [--latency-links 100,1000] [--delay 0.05] [--caches ...]

memory   A Links page of --links distinct links whose targets have long
         titles (~1000 bytes), requested --rounds times with new links each
         time, on a server of one child, for each ceiling (QuendraTitleCacheSize;
         "default": no directive), the first also through the forward proxy:
         the child's resident memory before, after each round and at its
         peak, against the ceiling.
latency  The Full view of a page of N uncached links (--latency-links) to an
         origin that answers each after --delay seconds: the cold request
         (every title fetched, sixteen at a time), then warm requests on new
         connections (which child answers is the server's choice), and as
         many of the Medium view of the same page (which fetches nothing),
         and --compare of each, one at a time and in turn (the warm view's
         own cost against Medium's), with 1 and 4 server processes, for each cache: in-process, shmcb,
         memcache, redis (memcached and redis-server on free loopback ports;
         skipped where not installed).  --socket adds the socket client,
         which fetches one title at a time: the cold figure before titles
         were fetched together, about N x delay.

Nothing is asserted: the figures go to OUT/title_cache.txt (and stdout).
Loopback only; every loop is bounded in count and time.
"""

import argparse
import os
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
sys.path.insert(0, str(REPO / "tools"))
import harness  # noqa: E402
from harness import Httpd, Origin, ScriptedServer, http_response  # noqa: E402
from cache_daemons import DAEMONS  # noqa: E402
from processes import reset_peak, status_kb  # noqa: E402

END = "</body></html>"
LONG = ("A rather long title for a page among many, so that each cached entry weighs "
        "what real titles of news and shop pages weigh; " * 8)[:1000]


def log(msg):
    print("title_cache: " + msg, flush=True)


class Server(Httpd):
    """The harness's httpd with a fixed number of processes."""

    def __init__(self, *a, processes=1, **kw):
        self.processes = processes
        super().__init__(*a, **kw)

    def _mpm_conf(self):
        n, t = self.processes, self.threads
        if self.mpm == "prefork":
            return ("StartServers %d\nMinSpareServers %d\nMaxSpareServers %d\nServerLimit %d\n"
                    "MaxRequestWorkers %d\nMaxConnectionsPerChild 0\n" % (n, n, n, n, n))
        return ("StartServers %d\nServerLimit %d\nThreadLimit %d\nThreadsPerChild %d\n"
                "MinSpareThreads 1\nMaxSpareThreads %d\nMaxRequestWorkers %d\n"
                "MaxConnectionsPerChild 0\n" % (n, n, t, t, n * t, n * t))

    def child_pids(self):
        return harness.child_pids(self.proc.pid) if self.proc else []


def parse_size(text):
    text = text.strip().upper()
    mult = 1 << 20 if text.endswith("M") else 1 << 10 if text.endswith("K") else 1
    return int(text.rstrip("MK")) * mult


def fetch_limit(links):
    """The titles one response may fetch: every link of the page (the
    directive takes at most 100000), never below the default of 300."""
    return min(max(links, 300), 100000)


# -- memory ------------------------------------------------------------------

def memory(a, work, out):
    """Rounds of a page of a.links new links each; RSS of the one child."""
    odocs = work / "origin-docs"
    odocs.mkdir(parents=True, exist_ok=True)
    (odocs / "titled.html").write_text(
        "<html><head><title>%s</title></head><body><p>x</p></body></html>\n" % LONG)
    harness.make_world_readable(odocs)
    # Every /t/<n>.html is the same page (distinct keys, titles of one length).
    origin = Origin(work / "origin", odocs, threads=64, modules=("deflate", "setenvif"),
                    conf='AliasMatch "^/t/" "%s/titled.html"\n' % odocs)
    origin.start()
    rows = []
    try:
        # Every ceiling on the site, the first also through the forward proxy.
        ceilings = [c.strip() for c in a.ceilings.split(",") if c.strip()]
        for i, ceiling in enumerate(ceilings):
            for via in ("site", "proxy") if i == 0 else ("site",):
                rows.append(memory_run(a, work, origin, ceiling, via))
    finally:
        origin.stop()
    out.append("Memory: a Links page of %d distinct links (titles of %d bytes), %d rounds of new "
               "links, one child (event MPM, 4 threads), QuendraFetchLimit %d: every title fetched"
               % (a.links, len(LONG), a.rounds, fetch_limit(a.links)))
    out.append("  %-8s %-6s %9s %s %9s %9s %8s" % (
        "ceiling", "via", "RSS0 MB", " ".join("%8s" % ("r%d MB" % (i + 1)) for i in range(a.rounds)),
        "peak MB", "growth", "s/round"))
    for r in rows:
        out.append("  %-8s %-6s %9.1f %s %9.1f %9.1f %8.1f%s" % (
            r["ceiling"], r["via"], r["rss0"], " ".join("%8.1f" % x for x in r["rss"]),
            r["peak"], r["peak"] - r["rss0"], r["secs"], "" if r["ok"] else
            "  (incomplete responses: at least %d of %d rows titled)" % (r.get("titled", 0), a.links)))
    out.append("  growth: peak resident memory of the child minus before the first round; the "
               "cache's ceiling is the first column")


def memory_run(a, work, origin, ceiling, via):
    name = "mem-%s-%s" % (ceiling, via)
    docs = work / (name + "-docs")
    docs.mkdir(parents=True, exist_ok=True)
    base = origin.url("")
    for r in range(a.rounds):
        links = "\n".join('<a href="%s/t/%d-%d.html">link %d</a>' % (base, r, i, i)
                          for i in range(a.links))
        (docs / ("round%d.html" % r)).write_text(
            "<html><head><title>Many links</title></head><body>\n%s\n</body></html>\n" % links)
    harness.make_world_readable(docs)
    # "default": no directive (the default ceiling, or a build without one).
    # The fetch limit lets one response fetch every link's title (past it the
    # row would measure a page of 300 titles); 30 time-outs of 10 s bound it.
    conf = ("QuendraTitleCacheSize %s\n" % ceiling if ceiling != "default" else "") + """
QuendraFetchAllow 127.0.0.0/8
QuendraFetchLimit %d 30
<Directory "%s">
    SetOutputFilter quendra
    QuendraHTTPTimeout 10000
</Directory>
""" % (fetch_limit(a.links), docs)
    modules = ()
    if via == "proxy":
        # The same pages through the forward proxy from a plain origin.
        modules = harness.PROXY_MODULES
        conf += harness.forward_proxy_conf(timeout_ms=10000)
        page_origin = Origin(work / (name + "-pages"), docs, threads=8)
        page_origin.start()
    else:
        page_origin = None
    s = Server(work / name, conf, docroot=docs, processes=1, threads=4, modules=modules)
    s.start()
    row = {"ceiling": ceiling, "via": via, "rss": [], "ok": True}
    try:
        s.get("/missing.html")
        pid = s.child_pids()[0]
        row["rss0"] = status_kb(pid, "VmRSS", 0) / 1024
        reset_peak(pid)
        t0 = time.time()
        for r in range(a.rounds):
            if page_origin:
                resp = s.get("/view=Medium-Links/round%d.html" % r, proxy=page_origin, timeout=900)
            else:
                resp = s.get("/view=Medium-Links/round%d.html" % r, timeout=900)
            body = resp.text
            titled = body.count(LONG[:60])
            row["titled"] = min(row.get("titled", titled), titled)
            if resp.status != 200 or not body.rstrip().endswith("</html>") or \
                    body.count("<tr><td>") < a.links or titled < a.links * 0.99:
                row["ok"] = False
            row["rss"].append(status_kb(pid, "VmRSS", 0) / 1024)
        row["secs"] = (time.time() - t0) / a.rounds
        row["peak"] = status_kb(pid, "VmHWM", 0) / 1024
        log("%s via %s: %s" % (ceiling, via, row))
    finally:
        s.stop()
        if page_origin:
            page_origin.stop()
    return row


# -- latency -----------------------------------------------------------------

class SlowOrigin:
    """Every /<tag>/p<n>.html answers after `delay` seconds with its own title."""

    def __init__(self, delay):
        self.delay = delay
        self.count = 0
        self.lock = threading.Lock()
        self.server = ScriptedServer(self.script).start()

    def script(self, req, idx):
        with self.lock:
            self.count += 1
        path = req.split(b" ")[1].decode("latin-1")
        return [(b"", self.delay),
                http_response("<html><head><title>Title of %s</title></head><body>x</body></html>" % path)]

    def fetches(self):
        with self.lock:
            return self.count


def latency(a, work, out):
    origin = SlowOrigin(a.delay)
    rows = []
    try:
        for kind in a.caches.split(","):
            kind = kind.strip()
            daemon = None
            if kind in DAEMONS:
                reason = DAEMONS[kind].missing()
                if reason:
                    log("skipping %s: %s" % (kind, reason))
                    rows.append({"cache": kind, "skipped": reason})
                    continue
            for processes in (1, 4):
                for n in [int(x) for x in a.latency_links.split(",")]:
                    for client in (("curl", "socket") if a.socket and kind == "in-process" and processes == 1
                                   else ("curl",)):
                        if kind in DAEMONS:
                            daemon = DAEMONS[kind](work / ("%s-%d-%d" % (kind, processes, n))).start()
                        try:
                            rows.append(latency_run(a, work, origin, kind, daemon, processes, n, client))
                        finally:
                            if daemon:
                                daemon.stop()
    finally:
        origin.server.stop()
    out.append("")
    out.append("Full view of a page of N uncached links to an origin %d ms away (event MPM, "
               "8 threads per process), QuendraFetchLimit N: every title fetched; warm: %d "
               "requests on new connections, 4 at a time; Medium: the same for the Medium view"
               % (a.delay * 1000, a.warm))
    out.append("  %-10s %-6s %5s %6s %9s %10s %10s %10s %10s %10s %10s %s" % (
        "cache", "client", "procs", "links", "cold s", "warm med s", "warm max s", "Medium s",
        "warm fetch", "seq warm", "seq Medium", "note"))
    for r in rows:
        if "skipped" in r:
            out.append("  %-10s skipped: %s" % (r["cache"], r["skipped"]))
            continue
        out.append("  %-10s %-6s %5d %6d %9.2f %10.4f %10.4f %10.4f %10d %10.4f %10.4f %s" % (
            r["cache"], r["client"], r["procs"], r["links"], r["cold"], r["warm_med"], r["warm_max"],
            r["medium_med"], r["warm_fetches"], r["seq_full"], r["seq_medium"],
            "" if r["ok"] else "(incomplete or wrong titles)"))
    out.append("  warm fetch: titles the origin served during the warm requests (a child "
               "without a shared cache fetches them again); Medium s: median of the Medium "
               "view's requests, which fetch nothing; seq warm, seq Medium: medians of "
               "--compare requests of each, one at a time and in turn (the target for warm: "
               "within 10% of Medium)")


def latency_run(a, work, origin, kind, daemon, processes, n, client="curl"):
    name = "lat-%s-%s-%d-%d" % (kind, client, processes, n)
    tag = re.sub(r"\W", "", name)
    docs = work / (name + "-docs")
    docs.mkdir(parents=True, exist_ok=True)
    links = "\n".join('<p><a href="%s">link %d</a></p>' % (origin.server.url("/%s/p%d.html" % (tag, i)), i)
                      for i in range(n))
    (docs / "links.html").write_text(
        "<html><head><title>Links</title></head><body>\n%s\n</body></html>\n" % links)
    harness.make_world_readable(docs)
    cache, modules = "", ()
    if kind == "shmcb":
        cache, modules = "QuendraTitleCache shmcb:%s/titles(4194304)" % (work / name), ("socache_shmcb",)
    elif kind in DAEMONS:
        cache, modules = "QuendraTitleCache %s" % daemon.setting, ("socache_%s" % kind,)
    # Every link's title is fetched (QuendraFetchLimit); the socket client
    # takes about n x delay, within the response's 30 time-outs of 5 s.
    conf = """
%s
QuendraFetchAllow 127.0.0.0/8
QuendraFetchLimit %d 30
<Directory "%s">
    SetOutputFilter quendra
    QuendraHTTPTimeout 5000
    QuendraFetchClient %s
</Directory>
""" % (cache, fetch_limit(n), docs, client)
    s = Server(work / name, conf, docroot=docs, processes=processes, threads=8, modules=modules)
    s.start()
    row = {"cache": kind, "client": client, "procs": processes, "links": n, "ok": True}
    try:
        def get(view="Full"):
            t0 = time.time()
            r = s.get("/view=%s/links.html" % view, timeout=900)
            took = time.time() - t0
            ok = r.status == 200 and (view != "Full" or r.text.count('title="Title of /%s/' % tag) == n)
            return took, ok
        took, ok = get()
        row["cold"] = took
        row["ok"] &= ok
        before = origin.fetches()
        with ThreadPoolExecutor(4) as pool:
            results = list(pool.map(lambda _: get(), range(a.warm)))
        row["warm_fetches"] = origin.fetches() - before
        times = [t for t, _ in results]
        row["ok"] &= all(ok for _, ok in results)
        row["warm_med"] = statistics.median(times)
        row["warm_max"] = max(times)
        with ThreadPoolExecutor(4) as pool:
            medium = list(pool.map(lambda _: get("Medium"), range(a.warm)))
        row["ok"] &= all(ok for _, ok in medium)
        row["medium_med"] = statistics.median(t for t, _ in medium)
        # Warm against Medium, one request at a time, the two views in turn,
        # on one connection each: the view's own cost, not the server's.
        full_t, medium_t = [], []
        for _ in range(a.compare):
            full_t.append(get()[0])
            medium_t.append(get("Medium")[0])
        row["seq_full"] = statistics.median(full_t)
        row["seq_medium"] = statistics.median(medium_t)
        log("%s" % row)
    finally:
        s.stop()
    return row


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("mode", nargs="?", default="all", choices=["all", "memory", "latency"])
    ap.add_argument("--module", default=str(REPO / "build" / "mod_quendra.so"))
    ap.add_argument("--out", default=str(REPO / "bench" / "out"))
    ap.add_argument("--links", type=int, default=int(os.environ.get("QB_TITLE_LINKS", "60000")))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--ceilings", default=os.environ.get("QB_TITLE_CEILINGS", "default,16M"))
    ap.add_argument("--latency-links", default=os.environ.get("QB_TITLE_LATENCY_LINKS", "100,1000"))
    ap.add_argument("--delay", type=float, default=0.05)
    ap.add_argument("--warm", type=int, default=8)
    ap.add_argument("--compare", type=int, default=40)
    ap.add_argument("--caches", default="in-process,shmcb,memcache,redis")
    ap.add_argument("--socket", action="store_true", default=os.environ.get("QB_TITLE_SOCKET") == "1",
                    help="also the socket client (titles one at a time) with the in-process cache")
    ap.add_argument("--keep", action="store_true", help="keep the work directory")
    a = ap.parse_args()

    work = Path(tempfile.mkdtemp(prefix="quendra-titles-"))
    os.chmod(work, 0o755)
    # A copy of its own: a rebuild during the run changes nothing.
    shutil.copy2(a.module, work / "mod_quendra.so")
    os.environ["QUENDRA_MODULE"] = str(work / "mod_quendra.so")
    out = ["mod_quendra title cache benchmark, %s, %d cores" % (time.strftime("%Y-%m-%d %H:%M"),
                                                                 os.cpu_count() or 0)]
    try:
        if a.mode in ("all", "memory"):
            memory(a, work, out)
        if a.mode in ("all", "latency"):
            latency(a, work, out)
    finally:
        for srv in list(harness._RUNNING):
            srv.stop()
        if not a.keep:
            shutil.rmtree(work, ignore_errors=True)
    text = "\n".join(out) + "\n"
    Path(a.out).mkdir(parents=True, exist_ok=True)
    (Path(a.out) / "title_cache.txt").write_text(text)
    print(text)


if __name__ == "__main__":
    main()

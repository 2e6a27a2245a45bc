#!/usr/bin/python3
"""The benchmark run behind `make bench` (started by bench/run.sh).

    bench.py [all|memory] --module SO --floor BIN [--out DIR] [--seconds S]
    bench.py all --module SO --compare-module SO2 --compare-label REV [--repeat N]

Starts three httpd servers of its own on free loopback ports (event MPM, one
child each, so that the child's own CPU and memory accounting is the server's):

  origin  plain Apache serving the loopback copy of the corpus; every outside
          URL of the pages leads to /ext/..., answered with a small titled page
  module  the built module: /view=<View>/q/... transformed, /plain/... the same
          files without the filter, and a second port that is a forward proxy
          with the Medium view over the origin
  peer    Debian's mod_proxy_html + mod_xml2enc as a reverse proxy over the
          origin with a URL map

and measures the floor, every view, the baseline, the peer and the forward
proxy with wrk, the memory of a 200 MB page, and the latency of a 1 MB page.
Everything is bounded in count and time.  Results: OUT/results.txt and
OUT/results.png.  With --compare-module, a second module server runs the
other module, and every run is measured --repeat times for each module, the
two in turn: OUT/compare.txt.
"""

import argparse
import html.parser
import http.client
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tools"))
import processes  # noqa: E402
APACHE = "/usr/sbin/apache2"
MODDIR = "/usr/lib/apache2/modules"
CLK = os.sysconf("SC_CLK_TCK")
NPROC = os.cpu_count() or 2

# Targets of the benchmark: per-core rate of a view against the floor.
FLOOR_TARGETS = {"Asis": 0.8, "Medium": 0.8, "Betsie": 0.7, "Outline": 0.7}
HALF_OF_MEDIUM = ("Full", "Links")
PROXY_TARGET = 1.5
MEMORY_TARGET_MB = 8.0

# View name -> the view segment that selects it.
VIEWS = [("Asis", "Asis"), ("Noframes", "Noframes"), ("Medium", "Medium"), ("Full", "Full"),
         ("Betsie", "Betsie"), ("Outline", "Medium-Outline"), ("Links", "Medium-Links")]

TITLE_PAGE = (b"<!DOCTYPE html>\n<html><head><title>Linked page</title></head>"
              b"<body><p>A page behind a link.</p></body></html>\n")


def log(msg):
    print("bench: " + msg, flush=True)


# ---------------------------------------------------------------------------
# Pages

def corpus_pages_dir():
    """The corpus's pages: $QUENDRA_CORPUS/pages (as in the e2e tests; a
    directory of pages itself also does), else ../shared/corpus/pages beside
    the checkout."""
    env = os.environ.get("QUENDRA_CORPUS")
    if env:
        return Path(env) / "pages" if (Path(env) / "pages").is_dir() else Path(env)
    return REPO.parent / "shared" / "corpus" / "pages"


def find_corpus():
    c = corpus_pages_dir()
    return c if c.is_dir() and any(c.glob("*.htm*")) else None


def generated_pages(dest):
    """A small page set of our own, for machines without the corpus."""
    dest.mkdir(parents=True, exist_ok=True)
    for i in range(24):
        parts = ["<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Page %d</title>"
                 "<style>p{color:red}</style><script>var x = 1 < 2;</script></head><body>" % i]
        for j in range(5 + i * 8):
            parts.append(
                "<h2 id=\"s%d\">Section %d &amp; more</h2>\n<p class=\"c\" style=\"x\">Some "
                "text with <a href=\"https://example.org/p%d/%d.html\">a link</a>, "
                "<a href=\"page%d.html#s1\">a local one</a>, <img src=\"/i%d.png\" alt=\"pic\">"
                " and <b>bold</b> words, caf\u00e9 \u2026 &lt;tag&gt;.</p>\n"
                "<table summary=\"t\"><caption>Table %d</caption><tr><th>a</th><td>1</td></tr>"
                "<tr><td>b</td><td><input type=\"checkbox\" checked name=\"n\"></td></tr></table>\n"
                % (j, j, i, j, (i + 1) % 24, j, j))
            if j % 10 == 3:
                parts.append("<iframe src=\"https://example.net/frame%d.html\" title=\"f\">"
                             "</iframe>\n" % j)
        parts.append("</body></html>\n")
        (dest / ("page%d.html" % i)).write_text("".join(parts), encoding="utf-8")


def loopback_copy(src, dest, origin_base):
    try:
        import loopback_corpus  # the project's own copier, shared with the e2e tests
    except ImportError:
        loopback_corpus = None
    if loopback_corpus is not None:
        loopback_corpus.rewrite_tree(src, dest, origin_base)
        return
    # Fallback: every absolute or scheme-relative URL to <origin>/ext/<host>/...
    absolute = re.compile(rb"(?:https?:)?//([A-Za-z0-9][A-Za-z0-9._-]*\.[A-Za-z]{2,}(?::\d+)?)",
                          re.I)
    ext = origin_base.encode() + b"/ext/"
    dest.mkdir(parents=True, exist_ok=True)
    for p in sorted(src.iterdir()):
        if p.is_file():
            data = p.read_bytes()
            if p.suffix.lower() in (".html", ".htm", ".xhtml"):
                data = absolute.sub(lambda m: ext + m.group(1).replace(b":", b"_"), data)
            (dest / p.name).write_bytes(data)


class _Depth(html.parser.HTMLParser):
    VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta",
            "param", "source", "track", "wbr", "frame", "basefont", "isindex"}

    def __init__(self):
        super().__init__(convert_charrefs=False)
        self.depth = self.max = 0

    def handle_starttag(self, tag, attrs):
        if tag not in self.VOID:
            self.depth += 1
            self.max = max(self.max, self.depth)

    def handle_endtag(self, tag):
        if tag not in self.VOID:
            self.depth -= 1


def body_blocks(pages, want=3_000_000):
    """Body content of corpus pages whose markup nests and closes, so that
    repeating it makes a long page, not a deeply nested one."""
    blocks, total = [], 0
    for p in sorted(pages, key=lambda p: p.stat().st_size):
        raw = p.read_bytes()
        text = raw.decode("utf-8", "replace")
        m = re.search(r"<body[^>]*>(.*)</body>", text, re.S | re.I)
        if not m:
            continue
        body = re.sub(r"<script.*?</script>", "", m.group(1), flags=re.S | re.I)
        d = _Depth()
        try:
            d.feed(body)
            d.close()
        except Exception:  # html.parser can raise on odd markup; skip that page
            continue
        if d.depth != 0 or d.max > 60 or len(body) < 2000:
            continue
        b = ("<div class=\"block\">\n" + body + "\n</div>\n").encode("utf-8")
        blocks.append(b)
        total += len(b)
        if total >= want:
            break
    if not blocks:
        blocks = [("<div><h2>Block</h2><p>" + "Text with <a href=\"x.html\">links</a> and "
                   "<b>markup</b>. " * 200 + "</p></div>\n").encode()]
    return blocks


def write_big_page(path, blocks, size):
    head = (b"<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Generated page"
            b"</title></head><body>\n")
    tail = b"</body></html>\n"
    with open(path, "wb") as f:
        f.write(head)
        n, i = len(head), 0
        while n < size:
            b = blocks[i % len(blocks)]
            f.write(b)
            n += len(b)
            i += 1
        f.write(tail)


# ---------------------------------------------------------------------------
# Servers

def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def clean_env():
    env = {k: v for k, v in os.environ.items()
           if k.lower() not in ("http_proxy", "https_proxy", "no_proxy", "all_proxy")
           and not k.startswith("APACHE_")}
    env.setdefault("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")
    env["LANG"] = "C"
    return env


class Httpd:
    def __init__(self, work, name, body, modules, ports, module_so=None):
        self.dir = work / name
        self.dir.mkdir(parents=True, exist_ok=True)
        self.name = name
        self.made = (work, body, list(modules), module_so)
        self.ports = list(ports)
        self.port = self.ports[0]
        self.error_log = self.dir / "error.log"
        self.proc = None
        mods = ["mpm_event", "authz_core", "authz_host", "mime", "dir", "alias", "unixd"]
        mods += [m for m in modules if m not in mods]
        loads = ["LoadModule %s_module %s/mod_%s.so" % (m, MODDIR, m) for m in mods
                 if Path("%s/mod_%s.so" % (MODDIR, m)).exists()]
        if module_so:
            loads.append('LoadModule quendra_module "%s"' % module_so)
        user = "User www-data\nGroup www-data\n" if os.getuid() == 0 else ""
        listens = "\n".join("Listen 127.0.0.1:%d" % p for p in self.ports)
        threads = max(32, 4 * NPROC)
        conf = f"""# generated by bench/bench.py
ServerRoot "{self.dir}"
DefaultRuntimeDir "{self.dir}"
PidFile "{self.dir}/httpd.pid"
{listens}
ServerName 127.0.0.1
{user}{chr(10).join(loads)}
StartServers 1
ServerLimit 1
ThreadLimit {threads}
ThreadsPerChild {threads}
MinSpareThreads 1
MaxSpareThreads {threads}
MaxRequestWorkers {threads}
MaxConnectionsPerChild 0
ErrorLog "{self.error_log}"
LogLevel warn
TypesConfig /etc/mime.types
AddType text/html .html .htm
Timeout 60
KeepAlive On
MaxKeepAliveRequests 0
KeepAliveTimeout 30
<Directory />
    AllowOverride None
    Require all granted
</Directory>
{body}
"""
        self.conf = self.dir / "httpd.conf"
        self.conf.write_text(conf)

    def start(self):
        t = subprocess.run([APACHE, "-t", "-f", str(self.conf)], capture_output=True, text=True,
                           env=clean_env(), timeout=60)
        if t.returncode != 0:
            raise RuntimeError("%s: apache2 -t failed:\n%s" % (self.name, t.stdout + t.stderr))
        self.proc = subprocess.Popen([APACHE, "-f", str(self.conf), "-DFOREGROUND"],
                                     env=clean_env(), stdin=subprocess.DEVNULL,
                                     stdout=open(self.dir / "stdout.log", "ab"),
                                     stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.time() + 30
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("%s exited at start:\n%s" % (self.name, self.log_text()))
            try:
                for p in self.ports:
                    socket.create_connection(("127.0.0.1", p), timeout=1).close()
                if self.children():
                    return self
            except OSError:
                pass
            time.sleep(0.05)
        raise RuntimeError("%s did not start" % self.name)

    def stop(self):
        if self.proc is None:
            return
        processes.stop_session(self.proc, timeout=20)
        self.proc = None

    def log_text(self):
        try:
            return self.error_log.read_text(errors="replace")
        except OSError:
            return ""

    def log_lines(self):
        return [l for l in self.log_text().splitlines() if l.strip()]

    def children(self):
        """Pids of the master's children (the worker processes)."""
        out = []
        for d in os.listdir("/proc"):
            if not d.isdigit():
                continue
            st = proc_stat(int(d))
            if st and int(st[1]) == self.proc.pid:
                out.append(int(d))
        return sorted(out)

    def cpu(self):
        """CPU seconds of the children (utime + stime from their own accounting)."""
        pids = self.children()
        total = 0.0
        for p in pids:
            st = proc_stat(p)
            if st:
                total += (int(st[11]) + int(st[12])) / CLK
        return total, pids


def proc_stat(pid):
    try:
        s = open("/proc/%d/stat" % pid).read()
    except OSError:
        return None
    return s[s.rfind(")") + 2:].split()


def http_get(port, target, timeout=120, headers=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        c.request("GET", target, headers=headers or {})
        r = c.getresponse()
        return r.status, dict(r.getheaders()), r.read()
    finally:
        c.close()


# ---------------------------------------------------------------------------
# Measurements

def run_floor(floor, files, seconds, jobs):
    out = {}
    for label, extra in (("floor", ["--jobs", str(jobs)]), ("floor_1", []),
                         ("floor_noreset", ["--no-reset"])):
        p = subprocess.run([floor, "--seconds", str(seconds)] + extra + [str(f) for f in files],
                           capture_output=True, text=True, timeout=600)
        m = re.search(r"mb_per_cpu_s=([\d.]+)", p.stdout)
        if p.returncode != 0 or not m:
            log("floor failed: %s %s" % (p.stdout, p.stderr))
            out[label] = None
        else:
            out[label] = float(m.group(1))
            log(p.stdout.strip())
    return out


WRK_LUA = """-- generated by bench/bench.py: rotates over the pages
paths = {%(paths)s}
sizes = {%(sizes)s}
sent = 0
bytes = 0
pos = 1
local threads = {}
function setup(thread)
  thread:set("tid", #threads)
  table.insert(threads, thread)
end
function init(args)
  pos = (tid * math.floor(#paths / %(nthreads)d)) %% #paths + 1
end
function request()
  local i = pos
  pos = pos %% #paths + 1
  sent = sent + 1
  bytes = bytes + sizes[i]
  return wrk.format(nil, paths[i])
end
function done(summary, latency, requests)
  local s, b = 0, 0
  for _, t in ipairs(threads) do
    s = s + t:get("sent")
    b = b + t:get("bytes")
  end
  local e = summary.errors
  io.write(string.format("QBENCH sent=%%d bytes=%%d done=%%d us=%%d errors=%%d status=%%d timeout=%%d\\n",
    s, b, summary.requests, summary.duration, e.connect + e.read + e.write, e.status, e.timeout))
end
"""


def wrk_threads(conns):
    for t in (4, 3, 2):
        if t <= conns and conns % t == 0:
            return t
    return 1


def profile_wanted(run):
    return run in [x for x in os.environ.get("QB_PROFILE", "").split(",") if x]


_PERF_STATE = []


def perf_state():
    """(usable, note): whether perf can sample the server's child here. A
    machine without hardware counters (`perf stat -e instructions` says "not
    supported", as in most virtual machines) still samples the cpu-clock, so
    the test is a short record, and the missing counters are only noted."""
    if _PERF_STATE:
        return _PERF_STATE[0]
    if os.environ.get("QB_PROFILE_TOOL") == "callgrind":
        state = (False, "QB_PROFILE_TOOL=callgrind")
    elif not shutil.which("perf"):
        state = (False, "perf is not installed")
    else:
        data = Path(tempfile.mkdtemp(prefix="quendra-perf-")) / "probe.data"
        try:
            p = subprocess.run(["perf", "record", "-F", "499", "-o", str(data), "--", "true"],
                               capture_output=True, text=True, timeout=60)
            if p.returncode != 0:
                lines = [l for l in p.stderr.splitlines() if l.strip()]
                state = (False, "perf record fails here: %s" % (lines[-1] if lines else
                                                                "exit %d" % p.returncode))
            else:
                st = subprocess.run(["perf", "stat", "-x,", "-e", "instructions", "true"],
                                    capture_output=True, text=True, timeout=60)
                counters = st.returncode == 0 and "not supported" not in st.stderr
                state = (True, "" if counters else
                         "no hardware counters here (perf stat -e instructions: not supported); "
                         "the samples are of the cpu-clock")
        except (OSError, subprocess.TimeoutExpired) as e:
            state = (False, "perf failed: %s" % e)
        finally:
            shutil.rmtree(data.parent, ignore_errors=True)
    _PERF_STATE.append(state)
    return state


def start_profile(server, label, out_dir, run=None):
    """perf over the server's child for one run (QB_PROFILE names the runs;
    run: the name to look for when the label is not the run's name)."""
    if not profile_wanted(run or label) or not perf_state()[0]:
        return None
    pids = server.children()
    out_dir.mkdir(parents=True, exist_ok=True)
    data = out_dir / ("perf-%s.data" % label)
    graph = ["--call-graph", "dwarf,16384"] if os.environ.get("QB_PERF_DWARF") else ["-g"]
    p = subprocess.Popen(["perf", "record", "-F", "499"] + graph + ["-o", str(data), "-p",
                          ",".join(map(str, pids))], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    return p, data


def stop_profile(prof, label, out_dir):
    if not prof:
        return
    p, data = prof
    p.send_signal(signal.SIGINT)
    try:
        p.wait(timeout=60)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    txt = out_dir / ("profile-%s.txt" % label)
    base = ["perf", "report", "-i", str(data), "--stdio", "--no-children", "-g", "none"]
    with open(txt, "w") as f:
        for extra in (["--sort", "dso"],
                      ["--sort", "symbol", "--dsos", "mod_quendra.so", "--percent-limit", "0.2"],
                      ["--sort", "dso,symbol", "--percent-limit", "0.5"]):
            f.flush()
            subprocess.run(base + extra, stdout=f, stderr=subprocess.DEVNULL, timeout=300)
    write_perf_top(data, out_dir / ("profile-%s-top.txt" % label), label)
    log("profile of %s: %s" % (label, txt))


TOP = 25


def write_perf_top(data, path, label):
    """The functions of most self time, and the share of each library."""
    base = ["perf", "report", "-i", str(data), "--stdio", "--no-children", "-g", "none"]

    def rows(sort):
        p = subprocess.run(base + ["--sort", sort], capture_output=True, text=True, timeout=300)
        head = [l for l in p.stdout.splitlines() if l.startswith("# Samples")]
        # Without the IPC columns, empty where there are no hardware counters.
        return head, [re.sub(r"\s+-\s+-\s*$", "", l.rstrip()) for l in p.stdout.splitlines()
                      if l.strip() and not l.startswith("#")]
    head, dsos = rows("dso")
    _, syms = rows("dso,symbol")
    note = perf_state()[1]
    L = ["Profile of the %s run: the server's child, self time (perf report --no-children)" % label]
    L += ["  " + h.lstrip("# ") for h in head]
    if note:
        L.append("  note: " + note)
    L += ["", "By library:"] + ["  " + l.strip() for l in dsos[:10]]
    L += ["", "Top %d functions by self time:" % TOP] + ["  " + l.strip() for l in syms[:TOP]]
    path.write_text("\n".join(L) + "\n")


def callgrind_profile(server, port, targets, label, out_dir, why, pages=None):
    """Where perf cannot sample: a copy of the server as one process under
    valgrind's callgrind, a few pages of the run through it (instructions,
    not time), the functions of most instructions in profile-<label>-top.txt."""
    path = out_dir / ("profile-%s-top.txt" % label)
    out_dir.mkdir(parents=True, exist_ok=True)
    if not shutil.which("valgrind") or not shutil.which("callgrind_annotate"):
        path.write_text("No profile of the %s run: %s, and valgrind (callgrind) is not installed.\n"
                        % (label, why))
        return
    pages = pages or int(os.environ.get("QB_CALLGRIND_PAGES", "12"))
    work, body, modules, module_so = server.made
    name = "callgrind-" + re.sub(r"[^\w.-]", "_", label)
    ports = [free_port() for _ in server.ports]
    for old, new in zip(server.ports, ports):
        body = body.replace("127.0.0.1:%d>" % old, "127.0.0.1:%d>" % new)
    copy = Httpd(work, name, body, modules, ports, module_so=module_so)
    port = ports[server.ports.index(port)]
    # The server drops to www-data before callgrind writes its file at exit.
    cg_dir = copy.dir / "cg"
    cg_dir.mkdir(exist_ok=True)
    os.chmod(cg_dir, 0o777)
    cg_out = cg_dir / "callgrind.out"
    step = max(1, len(targets) // pages)
    chosen = targets[::step][:pages]
    # Only what the connections cost, not the server's start.
    proc = subprocess.Popen(["valgrind", "--tool=callgrind", "--callgrind-out-file=%s" % cg_out,
                             "--toggle-collect=ap_run_process_connection",
                             APACHE, "-X", "-f", str(copy.conf)], env=clean_env(),
                            stdin=subprocess.DEVNULL, stdout=open(copy.dir / "stdout.log", "ab"),
                            stderr=subprocess.STDOUT, start_new_session=True)
    failed = 0
    try:
        deadline = time.time() + 120
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                # Made by root at the start, written by www-data at the end.
                if cg_out.exists():
                    os.chmod(cg_out, 0o666)
                break
            except OSError:
                if proc.poll() is not None:
                    break
                time.sleep(0.2)
        for t in chosen:
            try:
                http_get(port, t, timeout=300)
            except (OSError, http.client.HTTPException):
                failed += 1
    finally:
        processes.stop_session(proc, timeout=120)
    if not cg_out.exists():
        path.write_text("No profile of the %s run: %s, and callgrind wrote nothing (see %s).\n"
                        % (label, why, copy.dir / "stdout.log"))
        return
    p = subprocess.run(["callgrind_annotate", "--inclusive=no", "--threshold=100", str(cg_out)],
                       capture_output=True, text=True, timeout=300)
    lines = p.stdout.splitlines()
    total = next((l for l in lines if "PROGRAM TOTALS" in l), "")
    # Function rows follow the dashed line after the totals.
    fn = [l.strip() for l in lines if re.match(r"^\s*[\d,]+ \(\s*[\d.]+%\)\s+\S", l)
          and "PROGRAM TOTALS" not in l]
    L = ["Profile of the %s run: %s; instead, callgrind over %d of its pages (%d failed) "
         "through one process of the same server, counted inside its connections "
         "(instructions per function, self, callgrind_annotate --inclusive=no)"
         % (label, why, len(chosen), failed)]
    if total:
        L.append("  " + total.strip())
    L += ["", "Top %d functions by self instructions:" % TOP] + ["  " + l for l in fn[:TOP]]
    path.write_text("\n".join(L) + "\n")
    log("callgrind profile of %s: %s" % (label, path))


def profile_fallback(server, port, targets, label, out_dir, run=None):
    """After a run that QB_PROFILE names, when perf cannot sample here."""
    if not profile_wanted(run or label):
        return
    usable, why = perf_state()
    if not usable:
        callgrind_profile(server, port, targets, label, out_dir, why)


def run_wrk(work, label, server, port, targets, sizes, seconds, conns, profile=None):
    """Load with wrk; returns requests/s, MB of input/s, server CPU s per MB.
    profile: the run's name in QB_PROFILE, to profile this run."""
    nthreads = wrk_threads(conns)
    out_dir = Path(os.environ.get("QB_OUT", str(REPO / "bench" / "out")))
    lua = work / ("wrk-%s.lua" % label)
    lua.write_text(WRK_LUA % {
        "paths": ",".join('"%s"' % t.replace("\\", "\\\\").replace('"', '\\"') for t in targets),
        "sizes": ",".join(str(s) for s in sizes), "nthreads": nthreads})
    log_before = len(server.log_lines())
    prof = start_profile(server, label, out_dir, profile) if profile else None
    cpu0, pids0 = server.cpu()
    t0 = time.time()
    p = subprocess.run(["wrk", "-t", str(nthreads), "-c", str(conns), "-d", "%ds" % seconds,
                        "--timeout", "20s", "-s", str(lua), "http://127.0.0.1:%d/" % port],
                       capture_output=True, text=True, timeout=seconds + 120)
    wall = time.time() - t0
    cpu1, pids1 = server.cpu()
    stop_profile(prof, label, out_dir)
    if profile:
        profile_fallback(server, port, targets, label, out_dir, profile)
    m = re.search(r"QBENCH sent=(\d+) bytes=(\d+) done=(\d+) us=(\d+) errors=(\d+) status=(\d+) "
                  r"timeout=(\d+)", p.stdout)
    res = {"label": label, "ok": False, "note": ""}
    if not m:
        res["note"] = "wrk failed: " + (p.stderr or p.stdout)[-300:]
        return res
    sent, nbytes, done, us, errs, status, tmo = (int(x) for x in m.groups())
    dur = us / 1e6 if us else wall
    mean_in = nbytes / sent if sent else 0
    mb_in = done * mean_in / 1e6
    cpu = cpu1 - cpu0
    new_log = server.log_lines()[log_before:]
    res.update(ok=done > 0, rps=done / dur, mbps=mb_in / dur, cpu=cpu,
               cpu_per_mb=cpu / mb_in if mb_in else None,
               per_core=mb_in / cpu if cpu > 0 else None,
               errors=errs + status + tmo, requests=done, log_lines=len(new_log))
    notes = []
    if errs + status + tmo:
        notes.append("%d failed (socket %d, non-2xx %d, time-out %d)" % (errs + status + tmo,
                                                                          errs, status, tmo))
    if pids0 != pids1:
        notes.append("server child changed %s -> %s (crash?)" % (pids0, pids1))
    if new_log:
        notes.append("%d error-log lines, first: %s" % (len(new_log), new_log[0][:160]))
    res["note"] = "; ".join(notes)
    log("%-14s %8.1f req/s %8.2f MB/s in  cpu %.2fs  %s" % (
        label, res["rps"], res["mbps"], cpu, res["note"]))
    return res


def warm(port, targets, budget, conns):
    """Every page once through a view, concurrently, within a time budget."""
    deadline = time.time() + budget
    todo = list(targets)
    lock = threading.Lock()
    failures = [0]

    def worker():
        while time.time() < deadline:
            with lock:
                if not todo:
                    return
                t = todo.pop()
            try:
                http_get(port, t, timeout=max(5, deadline - time.time()))
            except (OSError, http.client.HTTPException):
                failures[0] += 1

    ths = [threading.Thread(target=worker, daemon=True) for _ in range(conns)]
    for t in ths:
        t.start()
    for t in ths:
        t.join(max(0, deadline - time.time()) + 5)
    return len(todo), failures[0]


class RssSampler(threading.Thread):
    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self.stop_flag = pid, 0, False

    def run(self):
        while not self.stop_flag:
            v = processes.status_kb(self.pid, "VmRSS")
            if v:
                self.peak = max(self.peak, v)
            time.sleep(0.005)


def measure_memory(server, port, target, label):
    """Peak resident memory of the one child while it streams one big page."""
    pids = server.children()
    if len(pids) != 1:
        return {"label": label, "note": "expected one child, found %s" % pids}
    pid = pids[0]
    before = processes.status_kb(pid, "VmRSS")
    reset = processes.reset_peak(pid)
    sampler = RssSampler(pid)
    sampler.start()
    t0 = time.time()
    nbytes, tail, status, err = 0, b"", None, ""
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        c.request("GET", target)
        r = c.getresponse()
        status = r.status
        while time.time() - t0 < 600:
            b = r.read(1 << 16)
            if not b:
                break
            nbytes += len(b)
            tail = (tail + b)[-200:]
        c.close()
    except (OSError, http.client.HTTPException) as e:
        err = str(e)
    wall = time.time() - t0
    sampler.stop_flag = True
    sampler.join()
    hwm = processes.status_kb(pid, "VmHWM") if reset else None
    peak = max(sampler.peak, hwm or 0)
    res = {"label": label, "before_mb": before / 1024, "peak_mb": peak / 1024,
           "growth_mb": (peak - before) / 1024, "out_mb": nbytes / 1e6, "seconds": wall,
           "status": status, "complete": b"</html>" in tail.lower() or b"</body>" in tail.lower(),
           "note": err}
    if server.children() != pids:
        res["note"] += " server child changed (crash?)"
    log("memory %-8s before %.1f MB peak %.1f MB growth %.1f MB, %d bytes out in %.1fs, "
        "status %s, ends %s %s" % (label, res["before_mb"], res["peak_mb"], res["growth_mb"],
                                   nbytes, wall, status, "complete" if res["complete"] else
                                   "INCOMPLETE", res["note"]))
    return res


def timed_get(port, target, timeout=60):
    """Time to first byte and to last byte of one HTTP/1.0 request."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        t0 = time.perf_counter()
        s.sendall(("GET %s HTTP/1.0\r\nHost: 127.0.0.1:%d\r\n\r\n" % (target, port)).encode())
        first = None
        n = 0
        while True:
            b = s.recv(1 << 16)
            if not b:
                break
            if first is None:
                first = time.perf_counter()
            n += len(b)
        last = time.perf_counter()
    finally:
        s.close()
    return (first or last) - t0, last - t0, n


def measure_latency(port, target, label, count=100, budget=60):
    ttfb, ttlb = [], []
    deadline = time.time() + budget
    timed_get(port, target)  # warm-up
    while len(ttfb) < count and time.time() < deadline:
        a, b, _ = timed_get(port, target)
        ttfb.append(a * 1000)
        ttlb.append(b * 1000)

    def pct(v, q):
        v = sorted(v)
        return v[min(len(v) - 1, int(round(q * (len(v) - 1))))]
    res = {"label": label, "n": len(ttfb), "ttfb_med": statistics.median(ttfb),
           "ttfb_p99": pct(ttfb, 0.99), "ttlb_med": statistics.median(ttlb),
           "ttlb_p99": pct(ttlb, 0.99)}
    log("latency %-8s n=%d TTFB median %.2f ms p99 %.2f ms, TTLB median %.2f ms p99 %.2f ms" % (
        label, res["n"], res["ttfb_med"], res["ttfb_p99"], res["ttlb_med"], res["ttlb_p99"]))
    return res


# ---------------------------------------------------------------------------
# Report

def fmt(v, form="%.2f"):
    return "-" if v is None else form % v


def verdict(value, target, higher=True):
    if value is None:
        return "n/a"
    return "ok" if (value >= target if higher else value < target) else "MISSED"


def report(out_dir, meta, floor, runs, checks, mem, lat):
    L = []
    L.append("mod_quendra benchmark  %s" % time.strftime("%Y-%m-%d %H:%M:%S"))
    L.append(meta)
    L.append("")
    fl = floor.get("floor")
    L.append("Floor (libxml2 push parser, empty callbacks, 8000-byte chunks, stall fix):")
    L.append("  %s MB/s per core with %d parsing processes at once (the reference below)"
             % (fmt(fl, "%.1f"), meta_conns))
    L.append("  %s MB/s per core with one process alone"
             % fmt(floor.get("floor_1"), "%.1f"))
    L.append("  %s MB/s per core with one process without the stall fix (reference only)"
             % fmt(floor.get("floor_noreset"), "%.1f"))
    L.append("")
    hdr = "%-16s %9s %9s %9s %10s %8s  %-20s %s" % (
        "run", "req/s", "MB/s in", "CPUs/MB", "MB/CPU-s", "ratio", "reference / target", "")
    L.append("Throughput, concurrency %d, pages in rotation (ratio: per-core rate)" % meta_conns)
    L.append(hdr)
    L.append("-" * len(hdr))
    medium = runs.get("Medium", {}).get("per_core")
    peer = runs.get("peer", {})
    bars = []
    for key, _ in [("baseline", 0)] + VIEWS + [("fwd-Medium", 0), ("peer", 0)]:
        r = runs.get(key)
        if not r:
            continue
        ratio, ref, ok = None, "", ""
        pc = r.get("per_core")
        if key in FLOOR_TARGETS or key in ("Noframes", "Full", "Links"):
            ratio = pc / fl if pc and fl else None
            ref = "/ floor"
            if key in FLOOR_TARGETS:
                ref += " >= %.1f" % FLOOR_TARGETS[key]
                ok = verdict(ratio, FLOOR_TARGETS[key])
            bars.append((key, ratio or 0, FLOOR_TARGETS.get(key, 0)))
        elif key == "fwd-Medium":
            ratio = r["mbps"] / peer["mbps"] if peer.get("mbps") and r.get("mbps") else None
            ref = "/ peer (MB/s) >= %.1f" % PROXY_TARGET
            ok = verdict(ratio, PROXY_TARGET)
        elif key == "peer":
            ratio = pc / fl if pc and fl else None
            ref = "/ floor"
            bars.append(("peer", ratio or 0, 0))
        elif key == "baseline":
            ref = "no filter"
        chk = checks.get(key, "")
        if ok and chk:
            ok = "n/a (see below)"
        L.append("%-16s %9s %9s %9s %10s %8s  %-20s %s" % (
            key, fmt(r.get("rps"), "%.1f"), fmt(r.get("mbps")), fmt(r.get("cpu_per_mb"), "%.4f"),
            fmt(pc, "%.1f"), fmt(ratio), ref, ok))
        for note in (chk, r.get("note")):
            if note:
                L.append("%16s   ! %s" % ("", note))
    L.append("")
    L.append("Full and Links with warm titles against Medium (per-core rate, target >= 0.5):")
    for key in HALF_OF_MEDIUM:
        pc = runs.get(key, {}).get("per_core")
        ratio = pc / medium if pc and medium else None
        ok = verdict(ratio, 0.5)
        if checks.get(key) or checks.get("Medium"):
            ok = "n/a (view not working)"
        L.append("  %-8s / Medium = %s  %s" % (key, fmt(ratio), ok))
        bars.append((key + "/Med", ratio or 0, 0.5))
    fwd = runs.get("fwd-Medium", {})
    if fwd.get("mbps") and peer.get("mbps"):
        bars.append(("fwd/peer", fwd["mbps"] / peer["mbps"], PROXY_TARGET))
    L.append("")
    L.append("Memory, one generated page of %.0f MB streamed through one child "
             "(peak resident minus resident before):" % (meta_big / 1e6))
    for m in mem:
        if "growth_mb" in m:
            tgt = verdict(m["growth_mb"], MEMORY_TARGET_MB, higher=False) \
                if m["label"] == "Medium" else "(peer, for comparison)"
            L.append("  %-8s before %7.1f MB  peak %7.1f MB  growth %7.1f MB  %s  [%.0f MB out "
                     "in %.1f s, status %s, %s]" % (
                         m["label"], m["before_mb"], m["peak_mb"], m["growth_mb"],
                         tgt if m["label"] != "Medium" else "target < %.0f MB: %s" % (
                             MEMORY_TARGET_MB, tgt),
                         m["out_mb"], m["seconds"], m["status"],
                         "complete" if m["complete"] else "INCOMPLETE"))
        else:
            L.append("  %-8s %s" % (m["label"], m.get("note")))
        if m.get("note") and "growth_mb" in m:
            L.append("           ! %s" % m["note"])
    L.append("")
    if lat:
        L.append("Latency, one %.1f MB page, sequential HTTP/1.0 requests (ms):" % (meta_one / 1e6))
        base = next((x for x in lat if x["label"] == "baseline"), None)
        for x in lat:
            L.append("  %-9s n=%-4d TTFB median %8.2f  p99 %8.2f   TTLB median %8.2f  p99 %8.2f"
                     % (x["label"], x["n"], x["ttfb_med"], x["ttfb_p99"], x["ttlb_med"],
                        x["ttlb_p99"]))
        med = next((x for x in lat if x["label"] == "Medium"), None)
        if base and med:
            L.append("  Medium / baseline: TTFB median %.1fx, TTLB median %.1fx" % (
                med["ttfb_med"] / base["ttfb_med"], med["ttlb_med"] / base["ttlb_med"]))
    text = "\n".join(L) + "\n"
    out_dir.mkdir(parents=True, exist_ok=True)
    (out_dir / "results.txt").write_text(text)
    print()
    print(text)
    chart(out_dir, bars, mem)


def chart(out_dir, bars, mem):
    big = meta_big / 1e6
    if not shutil.which("gnuplot"):
        log("gnuplot missing: no chart")
        return
    dat = out_dir / "ratios.dat"
    with open(dat, "w") as f:
        for i, (name, v, t) in enumerate(bars):
            f.write('%d "%s" %.4f %s\n' % (i, name, v, ("%.3f" % t) if t else "NaN"))
    mdat = out_dir / "memory.dat"
    with open(mdat, "w") as f:
        for i, m in enumerate(x for x in mem if "growth_mb" in x):
            f.write('%d "%s" %.2f\n' % (i, m["label"], max(m["growth_mb"], 0)))
    gp = out_dir / "results.gp"
    gp.write_text(f"""set terminal pngcairo size 1200,520 font ",10" noenhanced
set output "{out_dir / 'results.png'}"
set multiplot
set style fill solid 0.7 border -1
set boxwidth 0.6
set key top left
set grid ytics
set yrange [0:*]
set xtics rotate by -35
set size 0.72,1
set origin 0,0
set title "mod_quendra: ratio to reference (view / floor per core, X / Medium, forward proxy / peer); dots: target"
plot "{dat}" using 1:3:xtic(2) with boxes lc rgb "#4a7ebb" title "measured", \\
     "" using 1:4 with points pt 7 ps 1.6 lc rgb "#c0392b" title "target"
set size 0.28,1
set origin 0.72,0
set title "Memory growth, {big:.0f} MB page (MB)"
set xtics norotate
unset key
plot "{mdat}" using 1:3:xtic(2) with boxes lc rgb "#5b9e5b", {MEMORY_TARGET_MB} with lines lw 2 lc rgb "#c0392b"
unset multiplot
""")
    p = subprocess.run(["gnuplot", str(gp)], capture_output=True, text=True, timeout=60)
    if p.returncode != 0:
        log("gnuplot failed: " + p.stderr[-400:])
    else:
        log("chart: %s" % (out_dir / "results.png"))


# ---------------------------------------------------------------------------

meta_conns = NPROC
meta_big = 200 * 1024 * 1024
meta_one = 1024 * 1024


def module_server(work, name, site, origin_base, module_so):
    """The module's server: filtered views, the unfiltered baseline and a
    forward proxy with the Medium view on a second port (the second of its
    ports)."""
    fwd_port = free_port()
    # A module of an older commit (--compare) may not know every directive.
    return Httpd(work, name, os.environ.get("QB_MODULE_CONF", "") + f"""
<IfDirective QuendraFetchAllow>
    QuendraFetchAllow 127.0.0.0/8
</IfDirective>
QuendraHTTPTimeout 2000
DocumentRoot "{site}"
Alias /q/ "{site}/"
Alias /plain/ "{site}/"
<Directory "{site}">
    FallbackResource /title.html
</Directory>
<Location /q/>
    SetOutputFilter quendra
</Location>
<VirtualHost 127.0.0.1:{fwd_port}>
    ServerName 127.0.0.1
    QuendraHTTPTimeout 2000
    ProxyRequests On
    ProxyVia Off
    <Proxy "*">
        Require all denied
    </Proxy>
    <Proxy "{origin_base}/*">
        Require all granted
        SetOutputFilter quendra
        QuendraAddHandler proxy-server
    </Proxy>
</VirtualHost>
""", ["proxy", "proxy_http"],
                 [free_port(), fwd_port], module_so=module_so)


def main():
    global meta_conns, meta_big
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", nargs="?", default="all", choices=["all", "memory"])
    ap.add_argument("--module", default=str(REPO / "build" / "mod_quendra.so"))
    ap.add_argument("--floor", default=str(REPO / "build" / "bench" / "floor"))
    ap.add_argument("--out", default=str(REPO / "bench" / "out"))
    ap.add_argument("--seconds", type=int, default=int(os.environ.get("QB_SECONDS", "6")))
    ap.add_argument("--conns", type=int, default=int(os.environ.get("QB_CONNS", str(NPROC))))
    ap.add_argument("--big-mb", type=int, default=int(os.environ.get("QB_BIG_MB", "200")))
    ap.add_argument("--warm-budget", type=int, default=150)
    ap.add_argument("--keep", action="store_true", help="keep the work directory")
    ap.add_argument("--compare-module", help="the module of another commit: both in one run")
    ap.add_argument("--compare-label", default="other", help="that commit's name in the table")
    ap.add_argument("--compare-tag", help="that commit in file names (profiles)")
    ap.add_argument("--compare-desc", default="", help="a line that says what that commit is")
    ap.add_argument("--tree-label", default="tree", help="the name of --module there")
    ap.add_argument("--tree-desc", default="", help="a line that says what --module is")
    ap.add_argument("--latency-count", type=int, default=50,
                    help="with --compare-module: requests of the 1 MB page per measurement")
    ap.add_argument("--repeat", type=int, default=int(os.environ.get("QB_REPEAT", "3")),
                    help="with --compare-module: measurements of each run per module")
    a = ap.parse_args()
    a.compare_tag = re.sub(r"[^\w.-]", "_", a.compare_tag or a.compare_label)
    a.compare_desc = a.compare_desc or "%s: %s" % (a.compare_label, a.compare_module)
    a.tree_desc = a.tree_desc or "%s: %s" % (a.tree_label, a.module)
    meta_conns = a.conns
    meta_big = a.big_mb * 1024 * 1024
    out_dir = Path(a.out)
    os.environ["QB_OUT"] = str(out_dir.resolve())
    module_so = Path(a.module).resolve()
    if not module_so.exists():
        sys.exit("bench: module %s not built" % module_so)
    if a.compare_module and not Path(a.compare_module).exists():
        sys.exit("bench: module %s not built" % a.compare_module)
    if a.compare_module and a.mode != "all":
        sys.exit("bench: --compare-module runs the full comparison only")

    work = Path(tempfile.mkdtemp(prefix="quendra-bench-"))
    os.chmod(work, 0o755)
    # A copy of its own: a rebuild during the run changes nothing, and the
    # profiler still finds the module's symbols.
    shutil.copy2(module_so, work / "mod_quendra.so")
    module_so = work / "mod_quendra.so"
    other_so = None
    if a.compare_module:
        (work / "rev").mkdir()
        shutil.copy2(a.compare_module, work / "rev" / "mod_quendra.so")
        other_so = work / "rev" / "mod_quendra.so"
    servers = []
    try:
        site = work / "site"
        (site / "gen").mkdir(parents=True)
        corpus = find_corpus()
        origin_port = free_port()
        origin_base = "http://127.0.0.1:%d" % origin_port
        if corpus is None:
            log("corpus not found at %s ($QUENDRA_CORPUS, else ../shared/corpus beside the "
                "checkout): using a small generated page set instead" % corpus_pages_dir())
            src = work / "generated"
            generated_pages(src)
        else:
            src = corpus
            log("corpus: %s" % corpus)
        loopback_copy(src, site / "pages", origin_base)
        (site / "title.html").write_bytes(TITLE_PAGE)
        pages = sorted(p for p in (site / "pages").iterdir()
                       if p.is_file() and p.suffix.lower() in (".html", ".htm", ".xhtml"))
        sizes = [p.stat().st_size for p in pages]
        log("%d pages, %.1f MB, outside URLs pointed at %s/ext/" % (len(pages), sum(sizes) / 1e6,
                                                                 origin_base))
        blocks = body_blocks(pages)
        big = site / "gen" / "big.html"
        write_big_page(big, blocks, meta_big)
        write_big_page(site / "gen" / "one.html", blocks, meta_one)
        log("generated %s (%.1f MB) from %d corpus bodies" % (big, big.stat().st_size / 1e6,
                                                              len(blocks)))
        for dp, dn, fn in os.walk(work):
            os.chmod(dp, 0o755)
            for f in fn:
                os.chmod(os.path.join(dp, f), 0o644)

        # The origin: the pages, and a titled page behind every outside URL.
        origin = Httpd(work, "origin", f"""
DocumentRoot "{site}"
AliasMatch "^/ext/" "{site}/title.html"
""", [], [origin_port])
        module = module_server(work, "module", site, origin_base, module_so)
        fwd_port = module.ports[1]
        other = None
        if a.compare_module:
            other = module_server(work, "module-rev", site, origin_base, other_so)
        # The peer: Apache's own streaming HTML rewriter as a reverse proxy.
        peer = Httpd(work, "peer", f"""
Include /etc/apache2/mods-available/proxy_html.conf
ProxyPass /peer/ {origin_base}/
ProxyPassReverse /peer/ {origin_base}/
<Location /peer/>
    ProxyHTMLEnable On
    ProxyHTMLURLMap {origin_base}/ /peer/
</Location>
""", ["proxy", "proxy_http", "xml2enc", "proxy_html"], [free_port()])
        for s in (origin, module, peer) + ((other,) if other else ()):
            s.start()
            servers.append(s)
        log("origin :%d  module :%d (forward proxy :%d)  peer :%d" % (
            origin.port, module.port, fwd_port, peer.port))
        if other:
            log("module of %s :%d (forward proxy :%d)" % (a.compare_label, other.port,
                                                          other.ports[1]))
            return run_compare(a, work, out_dir, {"rev": other, "tree": module}, peer,
                               origin_base, pages, sizes, corpus)

        # Memory first, on fresh children, each after one small request.
        mem = []
        mem_views = [v for v in os.environ.get("QB_MEM_VIEWS", "Medium").split(",") if v]
        for i, view in enumerate(mem_views):
            if i:
                module.stop()
                module.start()
            seg = dict(VIEWS).get(view, view)
            http_get(module.port, "/view=%s/q/pages/%s" % (seg, pages[0].name))
            mem.append(measure_memory(module, module.port, "/view=%s/q/gen/big.html" % seg,
                                      view))
        http_get(peer.port, "/peer/pages/" + pages[0].name)
        mem.append(measure_memory(peer, peer.port, "/peer/gen/big.html", "peer"))
        if a.mode == "memory":
            report_memory(out_dir, mem)
            return 0

        floor = run_floor(a.floor, pages, 3, a.conns)
        checks = check_views(module, fwd_port, origin_base, pages)
        runs = {}
        names = [p.name for p in pages]
        only = [x for x in os.environ.get("QB_RUNS", "").split(",") if x]
        wanted = lambda name: not only or name in only  # noqa: E731
        if wanted("baseline"):
            runs["baseline"] = run_wrk(work, "baseline", module, module.port,
                                       ["/plain/pages/" + n for n in names], sizes, a.seconds,
                                       a.conns, profile="baseline")
        for view, seg in VIEWS:
            if not wanted(view):
                continue
            targets = ["/view=%s/q/pages/%s" % (seg, n) for n in names]
            if view in ("Full", "Links"):
                t0 = time.time()
                left, fails = warm(module.port, targets, a.warm_budget, a.conns)
                log("warmed %s titles in %.1fs (%d pages left, %d failures)" % (
                    view, time.time() - t0, left, fails))
                if left:
                    checks[view] = (checks.get(view, "") + " titles not fully warm: %d pages "
                                    "not reached in %ds" % (left, a.warm_budget)).strip()
            runs[view] = run_wrk(work, view, module, module.port, targets, sizes, a.seconds,
                                 a.conns, profile=view)
        if wanted("fwd-Medium"):
            runs["fwd-Medium"] = run_wrk(
                work, "fwd-Medium", module, fwd_port,
                ["%s/view=Medium/pages/%s" % (origin_base, n) for n in names], sizes, a.seconds,
                a.conns, profile="fwd-Medium")
        if wanted("peer"):
            runs["peer"] = run_wrk(work, "peer", peer, peer.port,
                                   ["/peer/pages/" + n for n in names], sizes, a.seconds, a.conns,
                                   profile="peer")
        lat = [measure_latency(module.port, "/view=Medium/q/gen/one.html", "Medium"),
               measure_latency(module.port, "/plain/gen/one.html", "baseline")]
        meta = ("%d pages (%.1f MB) from %s; %d cores, wrk concurrency %d, %d s per run; "
                "httpd event MPM, one child per server" % (
                    len(pages), sum(sizes) / 1e6, corpus or "a generated set", NPROC, a.conns,
                    a.seconds))
        report(out_dir, meta, floor, runs, checks, mem, lat)
        return 0
    finally:
        for s in servers:
            s.stop()
        if a.keep:
            log("work directory kept: %s" % work)
        else:
            shutil.rmtree(work, ignore_errors=True)


# ---------------------------------------------------------------------------
# Two modules in one run

SIDES = ("rev", "tree")  # the other commit first, as the "before" column


def side_order(i):
    """Which module is measured first in repeat i: in turn, so that a drift
    of the machine over the run falls on both alike."""
    return SIDES if i % 2 == 0 else SIDES[::-1]


def restart(server):
    server.stop()
    server.start()


def run_compare(a, work, out_dir, mods, peer, origin_base, pages, sizes, corpus):
    """Every wanted run for both modules, repeat by repeat, the two in turn;
    the table goes to OUT/compare.txt."""
    only = [x for x in os.environ.get("QB_RUNS", "").split(",") if x]
    wanted = lambda name: not only or name in only  # noqa: E731
    names = [p.name for p in pages]
    rep = max(1, a.repeat)
    # run -> {"figure", "higher", side -> [values]}, and notes per run.
    rows, notes, order = {}, {}, []

    def add(run, figure, higher, side, value, note=""):
        if run not in rows:
            rows[run] = {"figure": figure, "higher": higher, "rev": [], "tree": [], "ref": []}
            order.append(run)
        if value is not None:
            rows[run][side].append(value)
        if note:
            notes.setdefault(run, []).append("%s: %s" % (label_of(side), note))

    def label_of(side):
        return {"rev": a.compare_label, "tree": a.tree_label, "ref": "reference"}[side]

    checks = {side: check_views(mods[side], mods[side].ports[1], origin_base, pages)
              for side in SIDES}
    for side in SIDES:
        for view, why in checks[side].items():
            notes.setdefault(view, []).append("%s: %s" % (label_of(side), why))

    # Memory first, each on a fresh child after one small request.
    if wanted("memory"):
        for i in range(rep):
            for side in side_order(i):
                restart(mods[side])
                http_get(mods[side].port, "/view=Medium/q/pages/%s" % names[0])
                m = measure_memory(mods[side], mods[side].port, "/view=Medium/q/gen/big.html",
                                   "Medium@" + side)
                bad = m.get("note", "").strip() or ("" if m.get("complete") else
                                                    "output incomplete")
                add("memory Medium", "growth MB", False, side,
                    m.get("growth_mb") if "growth_mb" in m else None, bad)

    views = [(v, seg) for v, seg in VIEWS if wanted(v)]
    if wanted("fwd-Medium"):
        views.append(("fwd-Medium", None))
    for view, seg in views:
        if seg is None:
            targets = ["%s/view=Medium/pages/%s" % (origin_base, n) for n in names]
        else:
            targets = ["/view=%s/q/pages/%s" % (seg, n) for n in names]
        port = {side: mods[side].ports[0 if seg else 1] for side in SIDES}
        if view in ("Full", "Links"):
            for side in SIDES:
                left, fails = warm(port[side], targets, a.warm_budget, a.conns)
                if left:
                    notes.setdefault(view, []).append(
                        "%s: titles not fully warm: %d pages not reached in %ds" % (
                            label_of(side), left, a.warm_budget))
        for i in range(rep):
            for side in side_order(i):
                r = run_wrk(work, "%s@%s" % (view, side), mods[side], port[side], targets, sizes,
                            a.seconds, a.conns)
                add(view, "MB/CPU-s", True, side, r.get("per_core") if r.get("ok") else None,
                    r.get("note", ""))
        if profile_wanted(view):
            # Unmeasured runs of their own: the profiler's cost stays out of the figures.
            for side in SIDES:
                tag = view if side == "tree" else "%s-%s" % (view, a.compare_tag)
                run_wrk(work, tag, mods[side], port[side], targets, sizes, a.seconds, a.conns,
                        profile=view)

    # The same for both: httpd without the filter, and the peer.
    for i in range(rep):
        if wanted("baseline"):
            r = run_wrk(work, "baseline", mods["tree"], mods["tree"].port,
                        ["/plain/pages/" + n for n in names], sizes, a.seconds, a.conns)
            add("baseline", "MB/CPU-s", True, "ref", r.get("per_core") if r.get("ok") else None,
                r.get("note", ""))
        if wanted("peer"):
            r = run_wrk(work, "peer", peer, peer.port, ["/peer/pages/" + n for n in names],
                        sizes, a.seconds, a.conns)
            add("peer", "MB/CPU-s", True, "ref", r.get("per_core") if r.get("ok") else None,
                r.get("note", ""))

    if wanted("latency"):
        for i in range(rep):
            for side in side_order(i):
                x = measure_latency(mods[side].port, "/view=Medium/q/gen/one.html",
                                    "Medium@" + side, count=a.latency_count, budget=30)
                add("latency Medium", "TTLB ms", False, side, x["ttlb_med"])
            x = measure_latency(mods["tree"].port, "/plain/gen/one.html", "baseline",
                                count=a.latency_count, budget=30)
            add("latency baseline", "TTLB ms", False, "ref", x["ttlb_med"])

    meta = ("%d pages (%.1f MB) from %s; %d cores, wrk concurrency %d, %d s per run; "
            "httpd event MPM, one child per server; %d measurements of each run per module, "
            "the two in turn (%s first in odd repeats)" % (
                len(pages), sum(sizes) / 1e6, corpus or "a generated set", NPROC, a.conns,
                a.seconds, rep, a.compare_label))
    report_compare(out_dir, a, meta, rows, order, notes)
    return 0


def spread(values):
    """(max - min) / median of the repeats, in %."""
    if len(values) < 2:
        return None
    med = statistics.median(values)
    return (max(values) - min(values)) / med * 100 if med else None


def change_verdict(row):
    """The change from the other commit to the working tree, and whether it
    is beyond the spread: every repeat of one side better than every repeat
    of the other, and the change larger than either side's spread (with two
    or three repeats, ranges that merely miss each other are common noise)."""
    old, new = row["rev"], row["tree"]
    if not old or not new:
        return None, "n/a"
    mo, mn = statistics.median(old), statistics.median(new)
    if not mo:
        return None, "n/a"
    change = (mn - mo) / mo * 100
    if len(old) < 2 or len(new) < 2:
        return change, "(one repeat: no spread)"
    if min(new) > max(old):
        better = row["higher"]
    elif max(new) < min(old):
        better = not row["higher"]
    else:
        return change, "within spread"
    if abs(change) <= max(spread(old), spread(new)):
        return change, "within spread"
    return change, "beyond spread: " + ("better" if better else "WORSE")


def distinct(notes):
    """Notes that differ only in their numbers (times, pids, counts) once,
    with how many times they came."""
    seen = {}
    for n in notes:
        key = re.sub(r"\d+", "#", n)
        if key in seen:
            seen[key][1] += 1
        else:
            seen[key] = [n, 1]
    return [n if k == 1 else "%s (and %d more like it)" % (n, k - 1) for n, k in seen.values()]


def report_compare(out_dir, a, meta, rows, order, notes):
    rev, tree = a.compare_label, a.tree_label
    w = max(12, len(rev), len(tree))
    L = ["mod_quendra benchmark comparison  %s" % time.strftime("%Y-%m-%d %H:%M:%S"),
         "before: %s" % a.compare_desc, "after:  %s" % a.tree_desc, meta, ""]
    hdr = "%-17s %-10s %*s %7s %*s %7s %8s  %s" % ("run", "figure", w, rev, "spread", w, tree,
                                                 "spread", "change", "")
    L += [hdr, "-" * len(hdr)]

    def med(v):
        return statistics.median(v) if v else None
    for run in order:
        r = rows[run]
        if r["ref"]:
            continue
        change, word = change_verdict(r)
        L.append("%-17s %-10s %*s %7s %*s %7s %8s  %s" % (
            run, r["figure"], w, fmt(med(r["rev"]), "%.2f"), fmt(spread(r["rev"]), "%.1f%%"),
            w, fmt(med(r["tree"]), "%.2f"), fmt(spread(r["tree"]), "%.1f%%"),
            fmt(change, "%+.1f%%"), word))
        for n in distinct(notes.get(run, [])):
            L.append("%17s   ! %s" % ("", n[:200]))
    refs = [run for run in order if rows[run]["ref"]]
    if refs:
        L += ["", "The same for both (no module, or the peer), measured in the same run:"]
        for run in refs:
            r = rows[run]
            L.append("%-17s %-10s %*s %7s" % (run, r["figure"], w, fmt(med(r["ref"]), "%.2f"),
                                              fmt(spread(r["ref"]), "%.1f%%")))
            for n in distinct(notes.get(run, [])):
                L.append("%17s   ! %s" % ("", n[:200]))
    peer = med(rows["peer"]["ref"]) if "peer" in rows else None
    if peer:
        L += ["", "Per-core rate / the peer's:"]
        for run in order:
            r = rows[run]
            if r["ref"] or r["figure"] != "MB/CPU-s":
                continue
            L.append("  %-15s %s %s, %s %s" % (
                run, rev, fmt(med(r["rev"]) / peer if r["rev"] else None),
                tree, fmt(med(r["tree"]) / peer if r["tree"] else None)))
    L += ["", "Figures are medians of the repeats; spread: (max - min) / median of one "
          "module's repeats; change: after against before; \"beyond spread\": every repeat "
          "of one module better than every repeat of the other, by more than either spread. MB/CPU-s: MB of input "
          "pages per CPU-second of the server's child (higher is better); TTLB ms: median "
          "time to the last byte of a 1 MB page, one request at a time; growth MB: peak "
          "resident memory of the child minus before, a %.0f MB page streamed (lower is "
          "better for both)." % (meta_big / 1e6), "", "Repeats, in the order measured:"]
    for run in order:
        r = rows[run]
        for side in ("ref",) if r["ref"] else SIDES:
            L.append("  %-17s %-*s %s" % (run, w, {"rev": rev, "tree": tree, "ref": ""}[side],
                                          " ".join("%.2f" % v for v in r[side])))
    text = "\n".join(L) + "\n"
    out_dir.mkdir(parents=True, exist_ok=True)
    (out_dir / "compare.txt").write_text(text)
    print()
    print(text)


def check_views(module, fwd_port, origin_base, pages):
    """One page through each view: a view that passes the page unchanged is
    not working yet, and its figures mean nothing."""
    sample = max(pages, key=lambda p: p.stat().st_size if p.stat().st_size < 400_000 else 0)
    orig = sample.read_bytes()
    checks = {}
    cases = [(v, module.port, "/view=%s/q/pages/%s" % (seg, sample.name)) for v, seg in VIEWS]
    cases.append(("fwd-Medium", fwd_port, "%s/view=Medium/pages/%s" % (origin_base, sample.name)))
    for name, port, target in cases:
        try:
            status, headers, body = http_get(port, target, timeout=60)
        except (OSError, http.client.HTTPException) as e:
            checks[name] = "request failed: %s" % e
            continue
        if status != 200:
            checks[name] = "status %d for %s" % (status, sample.name)
        elif body == orig:
            checks[name] = "page passed unchanged: view not working (yet) in this build"
        elif not body.rstrip().lower().endswith(b"</html>"):
            checks[name] = "output of %s does not end with </html>" % sample.name
    return checks


def report_memory(out_dir, mem):
    L = ["mod_quendra streaming memory  %s" % time.strftime("%Y-%m-%d %H:%M:%S")]
    for m in mem:
        if "growth_mb" in m:
            L.append("  %-8s before %7.1f MB  peak %7.1f MB  growth %7.1f MB  [%.0f MB out in "
                     "%.1f s, status %s, %s] %s" % (
                         m["label"], m["before_mb"], m["peak_mb"], m["growth_mb"], m["out_mb"],
                         m["seconds"], m["status"], "complete" if m["complete"] else
                         "INCOMPLETE", m["note"]))
        else:
            L.append("  %-8s %s" % (m["label"], m.get("note")))
    med = next((m for m in mem if m["label"] == "Medium" and "growth_mb" in m), None)
    if med:
        L.append("  target: growth < %.0f MB: %s" % (
            MEMORY_TARGET_MB, verdict(med["growth_mb"], MEMORY_TARGET_MB, higher=False)))
    text = "\n".join(L) + "\n"
    out_dir.mkdir(parents=True, exist_ok=True)
    (out_dir / "memory.txt").write_text(text)
    print()
    print(text)


if __name__ == "__main__":
    sys.exit(main())

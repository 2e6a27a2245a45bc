#!/usr/bin/python3
"""What the Article sub-view costs beside Betsie: CPU per byte of page and
the memory a server process takes, over the corpus pages (the loopback copy,
as tools/sweep_outputs.py serves it) through one httpd child.

    bench/article_bench.py [--module build/mod_quendra.so] [--rounds 3]

Each page is read --rounds times in Betsie, then in Betsie-Article, one
request at a time; the child's user and system time (from /proc) over each
run, divided by the bytes of the pages, gives the CPU per byte. The child's
peak resident set (VmHWM) is read after each run: the Article run's rise over
the Betsie run's, beside the largest page, says how many times a page's size
a build holds; but the child's threads each keep some freed memory, so that
figure moves by a megabyte or two from run to run. The figure per build is
the engine's alone (build/bench/engine_pages, one thread, one page): for the
pages whose held copy (what Betsie writes) is largest, the peak resident set
of Betsie-Article over Betsie's (the least of three runs each), against that
held page. Measurements, not a test: the figures are printed.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))
import loopback_corpus  # noqa: E402
import sweep_outputs  # noqa: E402


def child_pid(parent):
    out = subprocess.run(["pgrep", "-P", str(parent)], capture_output=True, text=True).stdout.split()
    return int(out[0]) if out else None


def cpu_seconds(pid):
    fields = Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def peak_kb(pid):
    for line in Path("/proc/%d/status" % pid).read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return 0


def per_build(engine, docroot, count=3):
    """(page, held bytes, peak rise in KB) for the pages with the largest held copies."""
    held = {}
    with tempfile.TemporaryDirectory(prefix="article-held-") as out:
        subprocess.run([engine, "Betsie", str(docroot), "--out", out], stdout=subprocess.DEVNULL, check=True)
        for p in Path(out).iterdir():
            held[p.name] = p.stat().st_size
    rows = []
    for name in sorted(held, key=held.get, reverse=True)[:count]:
        with tempfile.TemporaryDirectory(prefix="article-one-") as one:
            shutil.copy(docroot / name, one)
            # Each in a process of its own: ru_maxrss of children is a maximum.
            code = ("import resource, subprocess, sys\n"
                    "subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, check=True)\n"
                    "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n")
            # The least of three runs each: a run's figure moves by a few
            # hundred kilobytes with how the allocator's blocks fall.
            peaks = [min(int(subprocess.run([sys.executable, "-c", code, engine, view, one],
                                            capture_output=True, text=True, check=True).stdout)
                         for _ in range(3))
                     for view in ("Betsie", "Betsie-Article")]
        rows.append((name, held[name], peaks[1] - peaks[0]))
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--module", default=str(ROOT / "build" / "mod_quendra.so"))
    ap.add_argument("--corpus", default=str(sweep_outputs.DEFAULT_PAGES))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--port", type=int, default=18461)
    ap.add_argument("--engine", default=None,
                    help="build/bench/engine_pages beside the module, for the figure per build")
    a = ap.parse_args()
    pages_dir = Path(a.corpus)
    if not pages_dir.is_dir():
        sys.exit("no corpus at %s" % pages_dir)
    pages = sorted(p.name for p in pages_dir.iterdir() if p.is_file())
    total = sum((pages_dir / p).stat().st_size for p in pages) * a.rounds
    largest = max((pages_dir / p).stat().st_size for p in pages)
    d = Path(tempfile.mkdtemp(prefix="article-bench-"))
    docroot = d / "htdocs"
    loopback_corpus.rewrite_tree(pages_dir, docroot, "http://127.0.0.1:%d" % a.port)
    for p in [d] + list(d.rglob("*")):
        os.chmod(p, 0o755 if p.is_dir() else 0o644)
    (d / "httpd.conf").write_text(sweep_outputs.conf_text(d, a.port, docroot, Path(a.module).resolve()))
    proc = subprocess.Popen([sweep_outputs.APACHE, "-f", str(d / "httpd.conf"), "-DFOREGROUND"],
                            stdin=subprocess.DEVNULL, start_new_session=True)
    try:
        deadline = time.time() + 20
        pid = None
        while pid is None:
            if time.time() > deadline or proc.poll() is not None:
                sys.exit("httpd did not start")
            time.sleep(0.1)
            pid = child_pid(proc.pid) if (d / "httpd.pid").exists() else None
        time.sleep(0.3)
        # One warm-up pass fills the title cache and the page cache.
        for p in pages:
            sweep_outputs.get(a.port, "/view=Betsie/%s" % p)
        figures = {}
        for view in ("Betsie", "Betsie-Article"):
            before = cpu_seconds(pid)
            for _ in range(a.rounds):
                for p in pages:
                    sweep_outputs.get(a.port, "/view=%s/%s" % (view, p))
            figures[view] = (cpu_seconds(pid) - before, peak_kb(pid))
    finally:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(timeout=20)
    engine = Path(a.engine or Path(a.module).resolve().parent / "bench" / "engine_pages")
    try:
        builds = per_build(str(engine), docroot) if engine.exists() else []
    finally:
        shutil.rmtree(d, ignore_errors=True)
    b_cpu, b_peak = figures["Betsie"]
    a_cpu, a_peak = figures["Betsie-Article"]
    print("%d pages x %d rounds, %.1f MB in all, largest page %.1f MB" % (
        len(pages), a.rounds, total / 1e6, largest / 1e6))
    for view, (cpu, peak) in figures.items():
        print("%-15s CPU %.2f s, %.1f ns per byte; child's peak resident set %.1f MB" % (
            view, cpu, 1e9 * cpu / total, peak / 1024))
    print("Article / Betsie CPU per byte: %.2f (bound: 2)" % (a_cpu / b_cpu if b_cpu else float("nan")))
    print("peak rise for Article builds: %.1f MB, %.1f times the largest page" % (
        (a_peak - b_peak) / 1024, (a_peak - b_peak) * 1024 / largest))
    for name, held, rise in builds:
        print("one build, engine alone: %s, held page %.2f MB, peak rise %.2f MB, %.1f times the held page" % (
            name, held / 1e6, rise * 1024 / 1e6, rise * 1024 / held))


if __name__ == "__main__":
    main()

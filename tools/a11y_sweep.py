#!/usr/bin/python3
"""What a screen reader gets from every corpus page, as it is and in each view.

Serves ../shared/corpus/pages from a loopback httpd with the built module,
runs tests/browser/probe.mjs (headless chromium: accessibility tree and
axe-core's WCAG 2.x A/AA rules) over each page as it is and through each view,
and prints totals: landmarks, named and unnamed links and buttons, required
fields, the links a keyboard reader passes before the main content (following
a skip link where there is one), the pages that scroll sideways in a window
of --width CSS pixels (320: 400% zoom), and axe violations per rule, for the
original and each view, and the violations each view adds.

The views that fetch nothing (Asis, Noframes, XHTML, HTML5) read the pages as
they are; the fetching views (Medium, Full, Betsie) read copies whose outside
URLs point at a loopback origin (tools/loopback_corpus.py), and are compared
with that copy unfiltered; so are the Outline and Links sub-views (of
Medium), which list the page's headings and links in place of its content.
HTML5 is left out when `QuendraDocType HTML5` writes no HTML5 doctype.

    tools/a11y_sweep.py [--module build/mod_quendra.so] [--limit N]
                        [--views Asis,Full] [--jobs N] [--json out.json]
"""

import argparse
import statistics
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from collections import Counter
from pathlib import Path

import corpus_views
from corpus_views import ROOT, harness, original_prefix, view_prefix

PROBE = ROOT / "tests" / "browser" / "probe.mjs"

# column: (view, output mode); each view is compared with the page as it is,
# the fetching views with its loopback copy.
VIEWS = {
    "Asis": ("Asis", "html"),
    "Noframes": ("Noframes", "html"),
    "XHTML": ("Asis", "xhtml"),
    "HTML5": ("Asis", "html5"),
    "Medium": ("Medium", "html"),
    "Full": ("Full", "html"),
    "Betsie": ("Betsie", "html"),
    "Outline": ("Medium-Outline", "html"),
    "Links": ("Medium-Links", "html"),
}


def base_of(col):
    return "loopback" if corpus_views.VIEWS[VIEWS[col][0]] else "original"


LANDMARK_ROLES = ("banner", "navigation", "main", "complementary", "contentinfo", "search",
                  "region", "form")


def run_probe(urls, jobs, timeout_ms, axe_skip, log, width=320):
    node = shutil.which("node")
    if not node:
        sys.exit("a11y_sweep: node not found (scripts/install-deps.sh installs it)")
    if not (PROBE.parent / "node_modules" / "puppeteer-core").is_dir():
        sys.exit("a11y_sweep: %s/node_modules missing (npm ci there)" % PROBE.parent)
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
        f.write("\n".join(urls) + "\n")
        listing = f.name
    try:
        p = subprocess.Popen([node, str(PROBE), "--jsonl", "--no-text", "--jobs", str(jobs),
                              "--timeout", str(timeout_ms), "--width", str(width), "--list", listing]
                             + (["--axe-skip", axe_skip] if axe_skip else []),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             stdin=subprocess.DEVNULL)
        out = {}
        done = 0
        for line in p.stdout:
            r = json.loads(line)
            out[r["url"]] = r
            done += 1
            if log and done % 100 == 0:
                log("  %d/%d pages probed" % (done, len(urls)))
        err = p.stderr.read()
        p.wait()
        if p.returncode not in (0, 1):
            sys.exit("a11y_sweep: probe failed (%d): %s" % (p.returncode, err))
        return out
    finally:
        os.unlink(listing)


def totals(results):
    """Sums over the pages of one view."""
    t = {"pages": 0, "errors": 0, "landmarks": Counter(), "links_named": 0, "links_unnamed": 0,
         "buttons_named": 0, "buttons_unnamed": 0, "images_unnamed": 0, "fields": 0,
         "required": 0, "headings": 0, "tables": 0, "broken_fragments": 0,
         "axe_pages": Counter(), "axe_nodes": Counter(), "pages_with_landmarks": 0,
         "to_content": [], "sideways": 0}
    for r in results:
        t["pages"] += 1
        if "error" in r:
            t["errors"] += 1
            continue
        t["landmarks"].update(r["landmarks"])
        t["pages_with_landmarks"] += bool(r["landmarks"])
        t["links_named"] += r["links"]["named"]
        t["links_unnamed"] += r["links"]["unnamed"]
        t["buttons_named"] += r["buttons"]["named"]
        t["buttons_unnamed"] += r["buttons"]["unnamed"]
        t["images_unnamed"] += r["images"]["unnamed"]
        t["fields"] += len(r["fields"])
        t["required"] += r["required"]
        t["headings"] += len(r["headings"])
        t["tables"] += r["tables"]["count"]
        t["broken_fragments"] += len(r["broken_fragments"])
        if r.get("links_to_content") is not None:
            t["to_content"].append(r["links_to_content"])
        t["sideways"] += r.get("overflow_x", 0) > 0
        for rule, n in r.get("axe", {}).items():
            t["axe_pages"][rule] += 1
            t["axe_nodes"][rule] += n
    return t


def added(base, view):
    """Violations a view adds, per rule: pages where the original has none of
    the rule, and nodes beyond the original's count on any page."""
    pages, nodes = Counter(), Counter()
    for o, v in zip(base, view):
        if "error" in o or "error" in v:
            continue
        oa, va = o.get("axe", {}), v.get("axe", {})
        for rule, n in va.items():
            if rule not in oa:
                pages[rule] += 1
            if n > oa.get(rule, 0):
                nodes[rule] += n - oa.get(rule, 0)
    return pages, nodes


def table(rows, header):
    widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]
    fmt = "  ".join("%%%s%ds" % ("-" if i == 0 else "", w) for i, w in enumerate(widths))
    lines = [fmt % tuple(header)]
    lines += [fmt % tuple(r) for r in rows]
    return "\n".join(lines)


def report(pages, cols, tot, adds, log_problems, axe_skip):
    out = []
    out.append("%d corpus pages; columns: the page as it is (original), its loopback copy "
               "(loopback: the base of Medium, Full and Betsie), and each view" % len(pages))
    header = ["figure"] + cols
    rows = []

    def row(label, f):
        rows.append([label] + [f(tot[c]) for c in cols])
    row("pages probed", lambda t: t["pages"] - t["errors"])
    row("pages failed", lambda t: t["errors"])
    row("landmarks", lambda t: sum(t["landmarks"].values()))
    for role in LANDMARK_ROLES:
        row("  " + role, lambda t, role=role: t["landmarks"][role])
    row("pages with a landmark", lambda t: t["pages_with_landmarks"])
    row("links named", lambda t: t["links_named"])
    row("links unnamed", lambda t: t["links_unnamed"])
    row("buttons named", lambda t: t["buttons_named"])
    row("buttons unnamed", lambda t: t["buttons_unnamed"])
    row("images unnamed", lambda t: t["images_unnamed"])
    row("form fields", lambda t: t["fields"])
    row("required fields", lambda t: t["required"])
    row("headings", lambda t: t["headings"])
    row("tables", lambda t: t["tables"])
    row("broken #links", lambda t: t["broken_fragments"])
    row("links before the content (median)",
        lambda t: "%g" % statistics.median(t["to_content"]) if t["to_content"] else "-")
    row("links before the content (mean)",
        lambda t: "%.1f" % statistics.mean(t["to_content"]) if t["to_content"] else "-")
    row("  most on one page", lambda t: max(t["to_content"]) if t["to_content"] else "-")
    row("  pages with main content found", lambda t: len(t["to_content"]))
    row("pages scrolling sideways", lambda t: t["sideways"])
    out.append(table(rows, header))
    rules = sorted(set().union(*(tot[c]["axe_nodes"] for c in cols)))
    out.append("")
    out.append("axe-core violations (wcag2a, wcag2aa, wcag21a, wcag21aa%s): pages/nodes"
               % ("; rules left out: " + axe_skip if axe_skip else ""))
    rows = [[rule] + ["%d/%d" % (tot[c]["axe_pages"][rule], tot[c]["axe_nodes"][rule])
                      if tot[c]["axe_pages"][rule] else "-" for c in cols] for rule in rules]
    rows.append(["all rules"] + ["%d/%d" % (sum(tot[c]["axe_pages"].values()),
                                            sum(tot[c]["axe_nodes"].values())) for c in cols])
    out.append(table(rows, header))
    views = [c for c in cols if c in adds]
    rules = sorted(set().union(*(adds[v][1] for v in views))) if views else []
    out.append("")
    out.append("violations added by the view (pages where the original has none of the rule / "
               "nodes beyond the original's, over all pages)")
    rows = [[rule] + ["%d/%d" % (adds[v][0][rule], adds[v][1][rule]) if adds[v][1][rule] else "-"
                      for v in views] for rule in rules]
    rows.append(["all rules"] + ["%d/%d" % (sum(adds[v][0].values()), sum(adds[v][1].values()))
                                 for v in views])
    out.append(table(rows, ["rule"] + views))
    out.append("")
    out.append("module's error log: %d lines at warn or above" % len(log_problems))
    out.extend("  " + l for l in log_problems[:10])
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--module", default=str(harness.module_path()))
    ap.add_argument("--corpus", default=str(harness.corpus_dir()))
    ap.add_argument("--limit", type=int, default=0, help="only the first N pages")
    ap.add_argument("--views", default=",".join(VIEWS))
    ap.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 2))
    ap.add_argument("--timeout", type=int, default=60000, help="per page, ms")
    ap.add_argument("--width", type=int, default=320, help="the window's width, CSS px")
    ap.add_argument("--json", help="write every page's probe result here")
    # link-in-text-block compares the colour of every link with the text
    # around it: 80 s on a page of 3,900 links, where the rest take 9 s.
    ap.add_argument("--axe-skip", default="link-in-text-block",
                    help="axe rules left out (comma-separated; '' for none)")
    args = ap.parse_args()

    if not Path(args.module).exists():
        sys.exit("a11y_sweep: module not built at %s" % args.module)
    pages_dir, pages = corpus_views.corpus_pages(args.corpus, args.limit)
    views = [v for v in args.views.split(",") if v]
    for v in views:
        if v not in VIEWS:
            sys.exit("a11y_sweep: no view %s (views: %s)" % (v, ", ".join(VIEWS)))

    log = lambda m: print(m, file=sys.stderr, flush=True)
    with corpus_views.CorpusViews(pages_dir, args.module) as cv:
        if "HTML5" in views and not cv.has_html5(pages[0]):
            log("a11y_sweep: QuendraDocType HTML5 writes no HTML5 doctype here: HTML5 left out")
            views.remove("HTML5")
        bases = [b for b in ("original", "loopback") if any(base_of(v) == b for v in views)]
        cols = bases + views
        prefixes = {"original": original_prefix(), "loopback": original_prefix(loop=True)}
        prefixes.update({v: view_prefix(*VIEWS[v]) for v in views})
        urls = [cv.url(prefixes[c] + p) for c in cols for p in pages]
        log("a11y_sweep: %d pages x %d = %d loads, %d tabs" % (len(pages), len(cols), len(urls),
                                                             args.jobs))
        t0 = time.time()
        res = run_probe(urls, args.jobs, args.timeout, args.axe_skip, log, args.width)
        log("a11y_sweep: probed in %.0f s" % (time.time() - t0))
        by_col = {c: [res.get(cv.url(prefixes[c] + p), {"error": "no result"}) for p in pages]
                  for c in cols}
        tot = {c: totals(by_col[c]) for c in cols}
        adds = {v: added(by_col[base_of(v)], by_col[v]) for v in views}
        print(report(pages, cols, tot, adds, cv.log_problems(), args.axe_skip))
        failed = [(c, p, r["error"]) for c in cols for p, r in zip(pages, by_col[c]) if "error" in r]
        if failed:
            print("\npages the probe could not read:")
            for c, p, e in failed[:30]:
                print("  %s %s: %s" % (c, p, e))
        if args.json:
            Path(args.json).write_text(json.dumps({c: dict(zip(pages, by_col[c])) for c in cols},
                                                  indent=1))


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""How valid the module's output is, over every corpus page and view.

Each page goes through each view in each output mode of a loopback httpd
with the built module (tools/corpus_views.py), and is checked offline:

- HTML 4.01 output: onsgmls (OpenSP) against the DTD its doctype names
  (HTML 4.01, or HTML 4.01 + ARIA), from the catalog of w3c-sgml-lib;
  errors per page;
- XHTML output: xmllint --noout --nonet, well-formed or not, and
  xmllint --valid against the DTD its doctype names (XHTML 1.0, or
  XHTML + ARIA), from the XML catalog of w3c-sgml-lib;
- every output and the pages as they are: the Nu Html Checker (vnu.jar of
  the npm package vnu-jar, on Debian's Java), which judges a page as HTML
  as browsers parse it today; HTML5 output (`QuendraDocType HTML5`) is
  included when this build writes an HTML5 doctype.

    tools/validity_sweep.py [--module build/mod_quendra.so] [--limit N]
                            [--no-vnu] [--json out.json] [--compare before.json]
                            [--keep DIR] [--compare-ignore REGEX]

--compare takes the --json file of another build (an earlier commit, say)
and shows, per view and checker, on how many pages this build has more
errors, and on which pages most.

The checkers run without a network (in a namespace of their own where
unshare allows it, and with xmllint's --nonet in any case).
"""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
from collections import Counter
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import corpus_views
from corpus_views import ROOT, original_prefix, view_prefix

SGML_CATALOG = Path(corpus_views.harness.W3C_SGML_CATALOG)
# Doctypes handed to onsgmls: the catalog has their DTDs, so nothing outside
# is read.
HTML4_DOCTYPES = ("-//W3C//DTD HTML 4.01//EN", "-//W3C//DTD HTML 4.01 Transitional//EN",
                  "-//W3C//DTD HTML 4.01 Frameset//EN", "-//W3C//DTD HTML+ARIA 1.0//EN")
VNU = ROOT / "tests" / "browser" / "node_modules" / "vnu-jar" / "build" / "dist" / "vnu.jar"

_OFFLINE = None


def offline_prefix():
    """A command prefix that takes the network away, where the system allows."""
    global _OFFLINE
    if _OFFLINE is None:
        _OFFLINE = []
        if shutil.which("unshare"):
            for cmd in (["unshare", "-n"], ["unshare", "-rn"]):
                try:
                    if subprocess.run(cmd + ["true"], capture_output=True, timeout=10).returncode == 0:
                        _OFFLINE = cmd
                        break
                except (OSError, subprocess.TimeoutExpired):
                    pass
    return _OFFLINE


def need(cmd, package):
    if not shutil.which(cmd):
        sys.exit("validity_sweep: %s not found (Debian's %s; scripts/install-deps.sh installs it)"
                 % (cmd, package))


def _message(text):
    """A message without its place, for counting kinds."""
    text = re.sub(r"\bline \d+", "line N", text)
    return re.sub(r"\s+", " ", text).strip()[:120]


def onsgmls(path):
    """(errors, messages) of one HTML 4.01 (or HTML 4.01 + ARIA) document."""
    head = path.read_bytes()[:300].decode("latin-1")
    m = re.match(r'\s*<!DOCTYPE\s+html\s+PUBLIC\s+"([^"]*)"', head, re.I)
    if not m or m.group(1) not in HTML4_DOCTYPES:
        # Any other doctype could name an outside DTD: not handed to onsgmls.
        return 1, ["no HTML 4.01 doctype"]
    env = dict(os.environ, SP_CHARSET_FIXED="YES", SP_ENCODING="UTF-8")
    p = subprocess.run(offline_prefix() + corpus_views.harness.onsgmls_command(path),
                       capture_output=True, text=True, errors="replace", env=env, timeout=300)
    msgs = []
    for line in p.stderr.splitlines():
        m = re.match(r"^onsgmls:.*?:\d+:\d+:E: (.*)$", line)
        if m:
            msgs.append(_message(m.group(1).split(";")[0]))
    return len(msgs), msgs


def xmllint(path):
    """(well-formed, parse errors, DTD validity errors, messages) of one XHTML document."""
    env = dict(os.environ)
    env.setdefault("XML_CATALOG_FILES", "/etc/xml/catalog")
    p = subprocess.run(offline_prefix() + ["xmllint", "--noout", "--nonet", str(path)],
                       capture_output=True, text=True, errors="replace", env=env, timeout=300)
    parse = [l for l in p.stderr.splitlines() if ": parser error :" in l]
    if p.returncode != 0:
        return False, max(1, len(parse)), 0, [_message(l.split(" : ", 1)[-1]) for l in parse]
    p = subprocess.run(offline_prefix() + ["xmllint", "--noout", "--nonet", "--valid", str(path)],
                       capture_output=True, text=True, errors="replace", env=env, timeout=300)
    valid = [l for l in p.stderr.splitlines() if ": validity error :" in l]
    return True, 0, len(valid), [_message(l.split(" : ", 2)[-1]) for l in valid]


def vnu(paths):
    """{path: (errors, messages)} from the Nu Html Checker, all files in one run."""
    out = {str(p): (0, []) for p in paths}
    if not paths:
        return out
    p = subprocess.run(offline_prefix() + ["java", "-Xss1m", "-jar", str(VNU), "--format", "json",
                                           "--exit-zero-always", "--errors-only", "--html", "--stdout",
                                           *map(str, paths)],
                       capture_output=True, text=True, errors="replace", timeout=3600)
    try:
        data = json.loads(p.stdout)
    except ValueError:
        raise SystemExit("validity_sweep: vnu gave no JSON: %s" % (p.stderr or p.stdout)[:500])
    for m in data.get("messages", []):
        if m.get("type") not in ("error", "non-document-error"):
            continue
        f = m.get("url", "")
        f = f[len("file:"):] if f.startswith("file:") else f
        n, msgs = out.get(f, (0, []))
        # Long quoted values (URLs, media queries) vary; names are the kind.
        text = re.sub(r"“[^”]{25,}”", "“…”", m.get("message", ""))
        out[f] = (n + 1, msgs + [_message(text)])
    return out


def summary(counts):
    """pages without errors, pages, errors in all, median and maximum per page."""
    return (sum(1 for c in counts if c == 0), len(counts), sum(counts),
            statistics.median(counts) if counts else 0, max(counts) if counts else 0)


def table(rows, header):
    widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]
    fmt = "  ".join("%%%s%ds" % ("-" if i == 0 else "", w) for i, w in enumerate(widths))
    return "\n".join([fmt % tuple(header)] + [fmt % tuple(r) for r in rows])


def top(counter, n=8):
    return "\n".join("  %6d  %s" % (k, m) for m, k in counter.most_common(n))


LOST = 10 ** 6  # a page no longer well-formed: worse than any count of errors


def page_errors(res, checker, msgs=None, ignore=None):
    """Errors per page by one checker. For xmllint the DTD errors of a
    well-formed page, or None for one that is not: its XML errors say how far
    the parser got more than how bad the page is. ignore: a pattern of
    messages not counted (msgs: the messages per page of the checker)."""
    counts = res.get("dtd_errors" if checker == "xmllint" else checker)
    if counts is None:
        return None
    if ignore is not None and msgs is not None:
        counts = [n - sum(k for m, k in page.items() if ignore.search(m))
                  for n, page in zip(counts, msgs)]
    if checker != "xmllint":
        return counts
    return [d if wf else None for wf, d in zip(res["well_formed"], counts)]


def difference(new, old):
    """How much worse a page got: for xmllint, losing well-formedness is worse
    than any count, gaining it better, and two pages that are not well-formed
    cannot be told apart."""
    if new is None or old is None:
        return 0 if new is old else LOST if new is None else -LOST
    return new - old


def compare(before, results, pages, worst=5, messages=None, ignore=None):
    """Per output and checker: pages worse, better, the same, against another
    build's counts, and the pages that got most worse; messages matching
    ignore are not counted on either side."""
    old_pages = before.get("pages", [])
    rows, worse_pages = [], []
    for key, res in results.items():
        old_res = before.get("results", {}).get(key)
        if old_res is None:
            continue
        for checker in ("onsgmls", "xmllint", "vnu"):
            msg_new = (messages or {}).get(key, {}).get(checker)
            msg_old = before.get("messages", {}).get(key, {}).get(checker)
            if ignore is not None and (msg_new is None or msg_old is None):
                continue
            new = page_errors(res, checker, msg_new, ignore)
            old = page_errors(old_res, checker, msg_old, ignore)
            if new is None or old is None:
                continue
            old_by_page = dict(zip(old_pages, old))
            diff = [(difference(n, old_by_page[p]), p) for p, n in zip(pages, new) if p in old_by_page]
            if not diff:
                continue
            rows.append([key, checker, sum(1 for d, _ in diff if d > 0),
                         sum(1 for d, _ in diff if d < 0), sum(1 for d, _ in diff if d == 0)])
            worse_pages += [(key, checker, p, "not well-formed" if d == LOST else "+%d" % d)
                            for d, p in sorted(diff, reverse=True)[:worst] if d > 0]
    return rows, worse_pages


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--module", default=str(corpus_views.harness.module_path()))
    ap.add_argument("--corpus", default=str(corpus_views.harness.corpus_dir()))
    ap.add_argument("--limit", type=int, default=0, help="only the first N pages")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    ap.add_argument("--no-vnu", action="store_true", help="leave out the Nu Html Checker")
    ap.add_argument("--json", help="write the counts per page here")
    ap.add_argument("--compare", help="another build's --json file: pages that got worse")
    ap.add_argument("--keep", help="copy the responses into this folder")
    ap.add_argument("--compare-ignore", metavar="REGEX",
                    help="with --compare, messages left out of the counts on both sides")
    args = ap.parse_args()
    if not Path(args.module).exists():
        sys.exit("validity_sweep: module not built at %s" % args.module)
    need("onsgmls", "opensp")
    need("xmllint", "libxml2-utils")
    if not SGML_CATALOG.exists():
        sys.exit("validity_sweep: %s missing (Debian's w3c-sgml-lib)" % SGML_CATALOG)
    use_vnu = not args.no_vnu
    if use_vnu:
        need("java", "default-jre-headless")
        if not VNU.exists():
            sys.exit("validity_sweep: %s missing (npm ci in tests/browser)" % VNU)
    pages_dir, pages = corpus_views.corpus_pages(args.corpus, args.limit)
    log = lambda m: print(m, file=sys.stderr, flush=True)
    if not offline_prefix():
        log("validity_sweep: no network namespace here; the checkers run with --nonet only")

    with corpus_views.CorpusViews(pages_dir, args.module) as cv:
        modes = ["html", "xhtml"] + (["html5"] if cv.has_html5(pages[0]) else [])
        if "html5" not in modes:
            log("validity_sweep: QuendraDocType HTML5 writes no HTML5 doctype here: left out")
        cols = [("original", None)] + [(v, m) for m in modes for v in corpus_views.VIEWS]
        out_dir = cv.work / "out"
        jobs = []
        for view, mode in cols:
            d = out_dir / ("%s-%s" % (view, mode) if mode else view)
            d.mkdir(parents=True)
            prefix = original_prefix() if mode is None else view_prefix(view, mode)
            jobs += [(d / p, prefix + p) for p in pages]

        def fetch(job):
            path, url = job
            r = cv.srv.get(url, timeout=300)
            path.write_bytes(r.body)
            return r.status
        with ThreadPoolExecutor(min(16, args.jobs)) as ex:
            statuses = list(ex.map(fetch, jobs))
        log("validity_sweep: %d responses fetched, %d not 200" %
            (len(jobs), sum(1 for s in statuses if s != 200)))
        log_problems = cv.log_problems()

        def col_files(view, mode):
            d = out_dir / ("%s-%s" % (view, mode) if mode else view)
            return [d / p for p in pages]

        results = {}
        per_page = {}
        msgs = {"onsgmls": Counter(), "xmllint": Counter(), "vnu": Counter()}
        with ThreadPoolExecutor(args.jobs) as ex:
            for view, mode in cols:
                files = col_files(view, mode)
                key = "%s-%s" % (view, mode) if mode else view
                if mode == "html":
                    res = list(ex.map(onsgmls, files))
                    results[key] = {"onsgmls": [n for n, _ in res]}
                    per_page[key] = {"onsgmls": [Counter(m) for _, m in res]}
                    for _, m in res:
                        msgs["onsgmls"].update(m)
                elif mode == "xhtml":
                    res = list(ex.map(xmllint, files))
                    results[key] = {"well_formed": [r[0] for r in res],
                                    "xml_errors": [r[1] for r in res],
                                    "dtd_errors": [r[2] for r in res]}
                    per_page[key] = {"xmllint": [Counter(r[3]) for r in res]}
                    for r in res:
                        msgs["xmllint"].update(r[3])
                else:
                    results[key] = {}
                    per_page[key] = {}
            if use_vnu:
                keyed = [("%s-%s" % (v, m) if m else v, col_files(v, m)) for v, m in cols]
                for key, res in zip([k for k, _ in keyed],
                                    ex.map(lambda kf: vnu(kf[1]), keyed)):
                    files = dict(keyed)[key]
                    results[key]["vnu"] = [res[str(f)][0] for f in files]
                    per_page[key]["vnu"] = [Counter(res[str(f)][1]) for f in files]
                    if key != "original":
                        for f in files:
                            msgs["vnu"].update(res[str(f)][1])

        if args.keep:
            shutil.copytree(out_dir, args.keep, dirs_exist_ok=True)

    views = list(corpus_views.VIEWS)
    print("%d corpus pages" % len(pages))
    print("\nHTML 4.01 output, onsgmls errors: valid pages/pages, errors in all, median, max per page")
    print(table([[v] + ["%d/%d" % s[:2], s[2], s[3], s[4]]
                 for v in views for s in [summary(results[v + "-html"]["onsgmls"])]],
                ["view", "valid", "errors", "median", "max"]))
    print("\nXHTML output, xmllint: well-formed pages/pages, XML errors; DTD-valid pages, DTD errors")
    rows = []
    for v in views:
        r = results[v + "-xhtml"]
        wf = sum(r["well_formed"])
        dtd_ok = sum(1 for ok, n in zip(r["well_formed"], r["dtd_errors"]) if ok and n == 0)
        rows.append([v, "%d/%d" % (wf, len(pages)), sum(r["xml_errors"]), "%d/%d" % (dtd_ok, wf),
                     sum(r["dtd_errors"])])
    print(table(rows, ["view", "well-formed", "XML errors", "DTD-valid", "DTD errors"]))
    if use_vnu:
        print("\nNu Html Checker (HTML as parsed today): pages without errors/pages, errors in all, "
              "median, max per page")
        rows = []
        for key in results:
            s = summary(results[key]["vnu"])
            rows.append([key, "%d/%d" % s[:2], s[2], s[3], s[4]])
        print(table(rows, ["page", "no errors", "errors", "median", "max"]))
    for checker, c in msgs.items():
        if c:
            print("\nmost frequent %s errors, all views together:\n%s" % (checker, top(c)))
    print("\nmodule's error log: %d lines at warn or above" % len(log_problems))
    for line in log_problems[:10]:
        print("  " + line)
    if args.json:
        Path(args.json).write_text(json.dumps({"pages": pages, "results": results,
                                               "messages": per_page}, indent=1))
    if args.compare:
        ignore = re.compile(args.compare_ignore) if args.compare_ignore else None
        rows, worse = compare(json.loads(Path(args.compare).read_text()), results, pages,
                              messages=per_page, ignore=ignore)
        print("\nagainst %s: pages with more errors, fewer, as many (xmllint: DTD errors; a "
              "page no longer well-formed is worse, one now well-formed better)%s"
              % (args.compare, "; not counted: " + args.compare_ignore if ignore else ""))
        print(table(rows, ["output", "checker", "worse", "better", "same"]))
        if worse:
            print("\npages that got most worse:")
            for key, checker, page, d in worse:
                print("  %-22s %-8s %-16s %s" % (key, checker, d, page))


if __name__ == "__main__":
    main()

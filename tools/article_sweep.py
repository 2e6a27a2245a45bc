#!/usr/bin/python3
"""How close the Article sub-view comes to a reader mode's article, over the
corpus: every page is read through Betsie-Article of a real httpd with the
module (from the loopback copy of the corpus, as tools/sweep_outputs.py
serves it, so nothing leaves the machine) and compared with
reader-expected/NAME.html and NAME.json beside the pages.

    article_sweep.py [--module build/mod_quendra.so] [--corpus DIR]
                     [--view Betsie-Article] [--json out.json] [--keep DIR]

Per page and in all: recall (the share of the reference's words that the
sub-view keeps), precision (the share of the sub-view's words that are in
the reference) and their F1, counting words as whitespace-separated tokens
after NFKC and case folding (characters for text written without spaces,
as Chinese and Japanese); whether the title matches (the same
normalisation, punctuation and spacing removed: equal, or the reference's
within the sub-view's); and the pages the sub-view calls no article. The
sub-view's words are those the reader gets, less the module's toolbar and
notes. The targets are shown, not asserted: median F1 at least 0.9 and mean
at least 0.85 over the pages the reference calls articles, titles right on
at least 90% of them, fewer than 10% of them called no article.
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import unicodedata
from collections import Counter
from html.parser import HTMLParser
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import loopback_corpus  # noqa: E402
import sweep_outputs  # noqa: E402

DEFAULT_CORPUS = Path(os.environ.get("QUENDRA_CORPUS") or HERE.parent.parent / "shared" / "corpus")
NO_ARTICLE = "does not read as an article"
# Parts of the output that are the module's own, not the page's.
OWN_IDS = {"quendra"}
OWN_CLASSES = {"quendra-whole", "quendra-note"}
SKIPPED = {"script", "style", "noscript", "template", "head"}
VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param",
        "source", "track", "wbr", "frame", "basefont", "isindex"}


class Text(HTMLParser):
    """The text a reader gets, less the module's own parts; the first h1."""

    def __init__(self, leave_out_own=True):
        super().__init__(convert_charrefs=True)
        self.parts, self.stack, self.skip_at = [], [], None
        self.leave_out_own = leave_out_own
        self.h1, self.in_h1, self.title, self.in_title = None, None, "", False

    def handle_starttag(self, tag, attrs):
        if tag == "title":
            self.in_title = True
        if tag in VOID:
            return
        self.stack.append(tag)
        a = dict(attrs)
        own = self.leave_out_own and (a.get("id") in OWN_IDS or
                                      OWN_CLASSES & set((a.get("class") or "").split()))
        if self.skip_at is None and (tag in SKIPPED or own):
            self.skip_at = len(self.stack)
        if tag == "h1" and self.h1 is None and self.skip_at is None:
            self.in_h1 = len(self.stack)
            self.h1 = ""
        if tag in ("p", "div", "li", "br", "tr", "h1", "h2", "h3", "h4", "h5", "h6"):
            self.parts.append(" ")

    def handle_endtag(self, tag):
        if tag == "title":
            self.in_title = False
        if tag not in self.stack:
            return
        while self.stack:
            t = self.stack.pop()
            if self.skip_at is not None and len(self.stack) < self.skip_at:
                self.skip_at = None
            if self.in_h1 is not None and len(self.stack) < self.in_h1:
                self.in_h1 = None
            if t == tag:
                break
        self.parts.append(" ")

    def handle_data(self, data):
        if self.in_title:
            self.title += data
        if self.skip_at is not None:
            return
        self.parts.append(data)
        if self.in_h1 is not None:
            self.h1 += data

    def text(self):
        return "".join(self.parts)


def read_text(html, leave_out_own=True):
    p = Text(leave_out_own)
    p.feed(html)
    p.close()
    return p


def is_cjk(ch):
    o = ord(ch)
    return 0x3000 <= o <= 0x9fff or 0xac00 <= o <= 0xd7af or 0xf900 <= o <= 0xfaff or 0xff00 <= o <= 0xffef


def normal(text):
    return unicodedata.normalize("NFKC", text).casefold()


def tokens(text, by_chars):
    t = normal(text)
    if by_chars:
        return Counter(ch for ch in t if not ch.isspace())
    return Counter(t.split())


def written_without_spaces(text):
    chars = [c for c in text if not c.isspace()]
    return bool(chars) and sum(map(is_cjk, chars)) > 0.3 * len(chars)


SEPARATORS = (" | ", " - ", " \u2013 ", " \u2014 ", " \u00b7 ", " :: ", " / ", " _", "_", " [")


def without_site(t):
    at = max((t.rfind(sep) for sep in SEPARATORS), default=-1)
    return t[:at] if at > 0 else t


def title_key(t):
    return "".join(c for c in normal(t or "") if c.isalnum())


def compare(out_html, ref_html, ref_meta):
    out = read_text(out_html)
    ref = read_text(ref_html, leave_out_own=False)
    by_chars = written_without_spaces(ref.text())
    a, b = tokens(out.text(), by_chars), tokens(ref.text(), by_chars)
    common = sum((a & b).values())
    recall = common / sum(b.values()) if b else (1.0 if not a else 0.0)
    precision = common / sum(a.values()) if a else 0.0
    f1 = 2 * recall * precision / (recall + precision) if recall + precision else 0.0
    no_article = NO_ARTICLE in out_html
    mine = out.h1 if (out.h1 is not None and not no_article) else out.title
    want, got = title_key(ref_meta.get("title")), title_key(mine)
    title_ok = (want == got or want in got) if want else True
    # The same with a site's name that the reference's title appends (after
    # its last separator) left aside: the sub-view leaves it out.
    bare = title_key(without_site(ref_meta.get("title") or ""))
    title_bare_ok = title_ok or (bool(bare) and (bare == got or bare in got))
    return {"recall": recall, "precision": precision, "f1": f1, "title_ok": title_ok,
            "title_bare_ok": title_bare_ok,
            "no_article": no_article, "title": (mine or "").strip()[:80],
            "ref_title": (ref_meta.get("title") or "")[:80], "by_chars": by_chars}


def serve(module, pages_dir, port):
    tmp = tempfile.mkdtemp(prefix="article-sweep-")
    d = Path(tmp)
    docroot = d / "htdocs"
    loopback_corpus.rewrite_tree(pages_dir, docroot, "http://127.0.0.1:%d" % port)
    for p in [d] + list(d.rglob("*")):
        os.chmod(p, 0o755 if p.is_dir() else 0o644)
    (d / "httpd.conf").write_text(sweep_outputs.conf_text(d, port, docroot, Path(module).resolve()))
    proc = subprocess.Popen([sweep_outputs.APACHE, "-f", str(d / "httpd.conf"), "-DFOREGROUND"],
                            stdin=subprocess.DEVNULL, start_new_session=True)
    deadline = time.time() + 20
    while not (d / "httpd.pid").exists():
        if time.time() > deadline or proc.poll() is not None:
            sys.exit("httpd did not start")
        time.sleep(0.05)
    time.sleep(0.2)
    return d, proc


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--module", default=str(HERE.parent / "build" / "mod_quendra.so"))
    ap.add_argument("--corpus", default=str(DEFAULT_CORPUS))
    ap.add_argument("--view", default="Betsie-Article")
    ap.add_argument("--port", type=int, default=18451)
    ap.add_argument("--json", default=None)
    ap.add_argument("--keep", default=None, help="write each output to this folder")
    a = ap.parse_args()
    corpus = Path(a.corpus)
    pages_dir, ref_dir = corpus / "pages", corpus / "reader-expected"
    if not pages_dir.is_dir() or not ref_dir.is_dir():
        sys.exit("no corpus with reader-expected/ at %s" % corpus)
    d, proc = serve(a.module, pages_dir, a.port)
    rows = {}
    try:
        for page in sorted(p for p in pages_dir.iterdir() if p.is_file()):
            name = page.stem
            ref_json = ref_dir / (name + ".json")
            if not ref_json.exists():
                continue
            body = sweep_outputs.get(a.port, "/view=%s/%s" % (a.view, page.name))
            status, _, html = body.split(b"\n", 2)
            html = html.decode("utf-8", "replace")
            if a.keep:
                Path(a.keep).mkdir(parents=True, exist_ok=True)
                (Path(a.keep) / page.name).write_text(html)
            meta = json.loads(ref_json.read_text())
            ref_html = (ref_dir / (name + ".html")).read_text(errors="replace")
            r = compare(html, ref_html, meta)
            r["status"] = int(status)
            r["readerable"] = bool(meta.get("readerable"))
            rows[name] = r
        log = (d / "error.log").read_text(errors="replace")
    finally:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(timeout=20)
        shutil.rmtree(d, ignore_errors=True)

    print("%-40s %6s %6s %6s %5s %3s  %s" % ("page", "recall", "prec", "F1", "title", "no", "title written"))
    for name, r in rows.items():
        print("%-40s %6.2f %6.2f %6.2f %5s %3s  %s" % (
            name[:40], r["recall"], r["precision"], r["f1"], "ok" if r["title_ok"] else "--",
            "no" if r["no_article"] else "", r["title"][:50]))
    arts = [r for r in rows.values() if r["readerable"]]
    f1s = [r["f1"] for r in arts]
    print()
    print("pages: %d, of which the reference calls %d articles" % (len(rows), len(arts)))
    if arts:
        med, mean = statistics.median(f1s), statistics.mean(f1s)
        titles = sum(r["title_ok"] for r in arts) / len(arts)
        refused = sum(r["no_article"] for r in arts) / len(arts)
        print("over those: median F1 %.3f (target >= 0.9), mean F1 %.3f (target >= 0.85)" % (med, mean))
        print("            mean recall %.3f, mean precision %.3f" % (
            statistics.mean(r["recall"] for r in arts), statistics.mean(r["precision"] for r in arts)))
        bare = sum(r["title_bare_ok"] for r in arts) / len(arts)
        print("            titles right %.1f%% (target >= 90%%), called no article %.1f%% (target < 10%%)" % (
            100 * titles, 100 * refused))
        print("            titles right with the site name the reference appends left aside: %.1f%%" % (100 * bare))
    others = [n for n, r in rows.items() if not r["readerable"]]
    print("pages the reference calls no article: %d, of which the sub-view refuses %d" % (
        len(others), sum(rows[n]["no_article"] for n in others)))
    errors = [l for l in log.splitlines() if "AH00" not in l and l.strip()]
    crashes = [l for l in log.splitlines() if "exit signal" in l]
    print("error log lines: %d; children that died: %d; responses not 200: %d" % (
        len(errors), len(crashes), sum(r["status"] != 200 for r in rows.values())))
    if a.json:
        Path(a.json).write_text(json.dumps(rows, indent=1))


if __name__ == "__main__":
    main()

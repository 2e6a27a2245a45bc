#!/usr/bin/python3
"""How much of a page's visible text each view keeps.

    text_share_sweep.py [--module MODULE.so] [--corpus DIR] [--views ...]
                        [--modes html,html5] [--min 0.95] [PAGE ...]

For each page (default: the corpus pages with MathML formulas) and each view
in each output mode, the share of the original's visible characters that are
found in the view: letters, digits and symbols counted as a multiset, spacing
left out, both sides in Unicode compatibility form (a superscript two is a
two). Visible text is what a browser shows: text outside the head, scripts,
styles and templates and outside elements hidden by `hidden` or an inline
`display: none`, and the alt text of each image (what it shows in words; a
formula's fallback image says the formula in its alt). The same measure reads
original and view, so what a view adds (its toolbar, link titles) costs
nothing and what it loses counts. The pages are served by a real httpd with
the module (tools/corpus_views.py); the views that fetch read the loopback
copies, compared with the loopback copy of the original. Exits 1 when a share
is below --min.
"""

import argparse
import os
import re
import sys
import unicodedata
from collections import Counter
from html.parser import HTMLParser
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import corpus_views  # noqa: E402

DEFAULT_CORPUS = Path(os.environ.get("QUENDRA_CORPUS") or HERE.parent.parent / "shared" / "corpus")
VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param",
        "source", "track", "wbr", "keygen", "frame"}
NOT_SHOWN = {"head", "script", "style", "template", "title", "noscript"}
DISPLAY_NONE = re.compile(r"(^|;)\s*display\s*:\s*none\s*(!\s*important\s*)?(;|$)", re.I)


class VisibleText(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.stack = []      # (name, hides)
        self.hidden = 0      # open elements that hide their content
        self.parts = []

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        hides = (tag in NOT_SHOWN or "hidden" in a or
                 bool(DISPLAY_NONE.search((a.get("style") or "").strip())))
        if tag == "img" and not hides and not self.hidden:
            self.parts.append(a.get("alt") or "")
        if tag in VOID:
            return
        self.stack.append((tag, hides))
        self.hidden += hides

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)
        if tag not in VOID and self.stack and self.stack[-1][0] == tag:
            self.handle_endtag(tag)

    def handle_endtag(self, tag):
        for i in range(len(self.stack) - 1, -1, -1):
            if self.stack[i][0] == tag:
                for _, h in self.stack[i:]:
                    self.hidden -= h
                del self.stack[i:]
                return

    def handle_data(self, data):
        if not self.hidden:
            self.parts.append(data)


def characters(html):
    p = VisibleText()
    p.feed(html)
    p.close()
    text = unicodedata.normalize("NFKC", "".join(p.parts))
    return Counter(c for c in text if not c.isspace() and unicodedata.category(c)[0] in "LNSP")


def share(original, view):
    o, v = characters(original), characters(view)
    total = sum(o.values())
    return 1.0 if not total else sum(min(n, v[c]) for c, n in o.items()) / total


def math_pages(pages_dir):
    return sorted(p.name for p in pages_dir.glob("*.html")
                  if "<math" in p.read_text(errors="replace"))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("pages", nargs="*")
    ap.add_argument("--module")
    ap.add_argument("--corpus", default=str(DEFAULT_CORPUS))
    ap.add_argument("--views", default="Asis,Noframes,Medium,Full,Betsie")
    ap.add_argument("--modes", default="html,html5")
    ap.add_argument("--min", type=float, default=0.95)
    a = ap.parse_args()
    pages_dir = Path(a.corpus) / "pages"
    if not pages_dir.is_dir():
        sys.exit("corpus not found at %s" % pages_dir)
    pages = a.pages or math_pages(pages_dir)
    views, modes = a.views.split(","), a.modes.split(",")
    low = []
    with corpus_views.CorpusViews(pages_dir, a.module) as cv:
        print("%-24s %-7s %s" % ("page", "mode", " ".join("%8s" % v for v in views)))
        for page in pages:
            for mode in modes:
                row = []
                for v in views:
                    orig = cv.srv.get(corpus_views.original_prefix(corpus_views.VIEWS[v]) + page).text
                    got = cv.srv.get(corpus_views.view_prefix(v, mode) + page).text
                    s = share(orig, got)
                    row.append("%8.3f" % s)
                    if s < a.min:
                        low.append("%s %s %s %.3f" % (page, mode, v, s))
                print("%-24s %-7s %s" % (page, mode, " ".join(row)), flush=True)
        problems = cv.log_problems()
    if problems:
        print("error log:\n" + "\n".join(problems[:20]))
    if low:
        print("below %.2f: %s" % (a.min, "; ".join(low)))
    sys.exit(1 if low else 0)


if __name__ == "__main__":
    main()

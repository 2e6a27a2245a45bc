"""The corpus pages as they are and through each view, served on loopback.

The sweeps' common ground: a plain origin answers every /ext/ path of the
loopback copies with a small page; an httpd with the built module serves

    /orig/...       the pages as they are (no filter)
    /loop-orig/...  their loopback copies, unfiltered
    /asis{m}/...    the pages through the filter       (Asis, Noframes)
    /loop{m}/...    the loopback copies through it     (Medium, Full, Betsie)

where {m} is "" for HTML 4.01, "-x" for XHTML, "-5" for `QuendraDocType
HTML5`.  The views that fetch frames and titles only ever read the copies,
so nothing leaves the machine.
"""

import os
import shutil
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import harness  # noqa: E402

STUB = b"<html><head><title>Outside page</title></head><body><p>stand-in</p></body></html>\n"

MODES = {"html": ("", ""), "xhtml": ("-x", "QuendraDocType XHTML"),
         "html5": ("-5", "QuendraDocType HTML5")}
# view (its URL segment): whether it fetches (and so reads the loopback
# copies).  The sub-views go with Medium, which inlines the frames they list.
VIEWS = {"Asis": False, "Noframes": False, "Medium": True, "Full": True, "Betsie": True,
         "Medium-Outline": True, "Medium-Links": True, "Betsie-Article": True, "Medium-Article": True}

_SECTION = r"""
Alias "/asis{sfx}/" "{pages}/"
Alias "/loop{sfx}/" "{loop}/"
<Location "/asis{sfx}/">
    SetOutputFilter quendra
    {doctype}
</Location>
<Location "/loop{sfx}/">
    SetOutputFilter quendra
    QuendraHTTPTimeout 2000
    {doctype}
</Location>
"""


def knows_fetch_policy(module):
    """Whether the module has the fetch address policy (and so must be told
    that the loopback origin may be fetched); older builds have no such
    directive and fetch from loopback anyway."""
    try:
        return b"QuendraFetchAllow" in Path(module).read_bytes()
    except OSError:
        return True


def view_prefix(view, mode="html"):
    """URL prefix of a view in an output mode."""
    sfx = MODES[mode][0]
    return "/view=%s/%s%s/" % (view, "loop" if VIEWS[view] else "asis", sfx)


def original_prefix(loop=False):
    """URL prefix of the pages as they are, or of their loopback copies."""
    return "/loop-orig/" if loop else "/orig/"


class CorpusViews:
    """Servers for the corpus; use as a context manager."""

    def __init__(self, pages_dir, module=None, threads=64):
        if module:
            os.environ["QUENDRA_MODULE"] = str(Path(module).resolve())
        self.pages_dir = Path(pages_dir)
        self.threads = threads
        self.work = None
        self.servers = []
        self.srv = None

    def __enter__(self):
        self.work = Path(tempfile.mkdtemp(prefix="quendra-sweep-"))
        os.chmod(self.work, 0o755)
        try:
            stub_root = self.work / "origin-docs"
            stub_root.mkdir()
            (stub_root / "stub.html").write_bytes(STUB)
            harness.make_world_readable(stub_root)
            origin = harness.Origin(self.work / "origin", stub_root, threads=50,
                                    conf='AliasMatch "^/ext/" "%s/stub.html"\n' % stub_root)
            origin.start()
            self.servers.append(origin)
            loop = self.work / "loop"
            harness.loopback_corpus(loop, origin.url(""), src=self.pages_dir)
            harness.make_world_readable(loop)
            allow = (harness.ALLOW_LOOPBACK_FETCHES
                     if knows_fetch_policy(harness.module_path()) else "")
            conf = (allow + 'Alias "/orig/" "%s/"\nAlias "/loop-orig/" "%s/"\n' % (self.pages_dir, loop) +
                    "".join(_SECTION.format(sfx=sfx, doctype=d, pages=self.pages_dir, loop=loop)
                            for sfx, d in MODES.values()))
            self.srv = harness.Httpd(self.work / "quendra", conf, threads=self.threads)
            self.srv.start()
            self.servers.append(self.srv)
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        for s in self.servers:
            s.stop()
        self.servers = []
        if self.work:
            shutil.rmtree(self.work, ignore_errors=True)

    def url(self, path):
        return self.srv.url(path)

    def has_html5(self, page):
        """Whether `QuendraDocType HTML5` writes an HTML5 doctype in this build."""
        head = self.srv.get(view_prefix("Asis", "html5") + page).text.lstrip()[:15].lower()
        return head == "<!doctype html>"

    def log_problems(self):
        return self.srv.log_problems()


def corpus_pages(corpus, limit=0):
    pages_dir = Path(corpus) / "pages"
    if not pages_dir.is_dir():
        sys.exit("corpus not found at %s" % pages_dir)
    pages = sorted(p.name for p in pages_dir.glob("*.html"))
    return pages_dir, (pages[:limit] if limit else pages)

#!/usr/bin/python3
"""Copy real pages with every outside URL pointed at a loopback origin.

Views that fetch frames and link titles must never leave the machine, so every
absolute http(s) URL -- and every protocol-relative one in a URL attribute or a
CSS url() -- becomes  <origin_base>/ext/<host>/<path>.  Works on bytes, so pages
in any charset come through unchanged otherwise.

    loopback_corpus.py SRC_DIR DEST_DIR http://127.0.0.1:PORT
"""

import re
import shutil
import sys
from pathlib import Path

URL_ATTRS = (rb"href|src|action|data|srcset|poster|background|cite|longdesc|usemap|codebase"
             rb"|formaction|profile|manifest|lowsrc|dynsrc|archive|classid")

# Scheme-relative URLs: //host/... in a URL attribute or a CSS url().
_PROTO_REL_ATTR = re.compile(rb"(\s(?:" + URL_ATTRS + rb")\s*=\s*[\"']?\s*)//(?=[A-Za-z0-9])", re.I)
_PROTO_REL_CSS = re.compile(rb"(url\(\s*[\"']?\s*)//(?=[A-Za-z0-9])", re.I)
# Absolute URLs anywhere (attributes, CSS, text, scripts): host with optional port.
_ABSOLUTE = re.compile(rb"https?://([A-Za-z0-9._~%-]*(?::[0-9]*)?)", re.I)


def rewrite(data, origin_base):
    """The bytes of one page with its outside URLs pointed at origin_base."""
    base = origin_base.rstrip("/").encode()
    ext = base + b"/ext/"
    data = _PROTO_REL_ATTR.sub(lambda m: m.group(1) + b"http://", data)
    data = _PROTO_REL_CSS.sub(lambda m: m.group(1) + b"http://", data)

    def absolute(m):
        host = m.group(1)
        if m.group(0).lower().startswith(base.lower()):
            return m.group(0)
        return ext + (host.replace(b":", b"_") if host else b"nohost")
    return _ABSOLUTE.sub(absolute, data)


def rewrite_tree(src, dest, origin_base):
    """Copy src to dest, rewriting .html/.htm/.css/.xhtml files; returns the copied pages."""
    src, dest = Path(src), Path(dest)
    out = []
    for p in sorted(src.rglob("*")):
        target = dest / p.relative_to(src)
        if p.is_dir():
            target.mkdir(parents=True, exist_ok=True)
            continue
        target.parent.mkdir(parents=True, exist_ok=True)
        if p.suffix.lower() in (".html", ".htm", ".xhtml", ".css"):
            target.write_bytes(rewrite(p.read_bytes(), origin_base))
            out.append(target)
        else:
            shutil.copyfile(p, target)
    return out


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit("usage: loopback_corpus.py SRC_DIR DEST_DIR http://127.0.0.1:PORT")
    n = len(rewrite_tree(sys.argv[1], sys.argv[2], sys.argv[3]))
    print("%d pages written to %s" % (n, sys.argv[2]))

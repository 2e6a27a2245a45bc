"""Bounded memory per response: the Links view of a page of 300,000
distinct links through the forward proxy (each link's target checked
against the proxy's sections) keeps what it remembers of those checks
bounded, so the server process grows by a few megabytes, not by a hundred
bytes a link. Read from the child's peak resident size (VmHWM); skipped
under AddressSanitizer, whose own bookkeeping grows with every allocation."""

import pytest

import harness
from harness import Httpd, Origin

LINKS = 300000

CONF = r"""
ProxyRequests On
ProxyVia Off
<Proxy "*">
    Require ip 127.0.0.1
    SetOutputFilter quendra
    QuendraAddHandler proxy-server
    QuendraHTTPTimeout 1000
</Proxy>
"""


def peak_kb(srv):
    out = 0
    for pid in harness.child_pids(srv.proc.pid):
        try:
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        out = max(out, int(line.split()[1]))
        except OSError:
            pass
    return out


def test_links_of_a_huge_page_through_the_proxy(server_dir, module_so):
    if harness.asan_runtime():
        pytest.skip("peak memory means nothing under AddressSanitizer")
    root = server_dir / "memory-origin"
    root.mkdir()
    # Private addresses: refused by the default policy, nothing is fetched.
    (root / "many.html").write_text("<html><head><title>Many</title></head><body>" + "".join(
        '<a href="http://10.9.%d.%d/%d">l</a>\n' % (i // 250 % 250, i % 250, i) for i in range(LINKS))
        + "</body></html>")
    (root / "small.html").write_text('<html><body><a href="http://10.9.0.1/x">l</a></body></html>')
    harness.make_world_readable(root)
    o = Origin(server_dir / "memory-osrv", root, threads=4)
    s = Httpd(server_dir / "memory-proxy", CONF, modules=harness.PROXY_MODULES, threads=4)
    o.start()
    s.start()
    try:
        assert s.get("/view=Medium-Links/small.html", proxy=o).status == 200
        before = peak_kb(s)
        r = s.get("/view=Medium-Links/many.html", proxy=o, timeout=300)
        assert r.status == 200 and r.body.count(b"<tr><td>") == LINKS
        grown = peak_kb(s) - before
        assert grown < 24 * 1024, "grew %d KB" % grown
    finally:
        s.stop()
        o.stop()

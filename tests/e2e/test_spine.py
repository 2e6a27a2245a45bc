"""The filter spine in a real httpd: loading, attaching the filter, the handler
gate, response headers, doctypes, QuendraVar, streaming over split buckets and
bad input."""

import os
import random
import subprocess
import zlib
import struct

import pytest

import harness
from harness import Httpd, configtest

HTML_DOCTYPE = ('<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML+ARIA 1.0//EN" '
                '"http://www.w3.org/WAI/ARIA/schemata/html4-aria-1.dtd">\n')
XHTML_DOCTYPE = ('<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML+ARIA 1.0//EN" '
                 '"http://www.w3.org/WAI/ARIA/schemata/xhtml-aria-1.dtd">\n')
ALL_OPTIONS = "Asis,Noframes,Medium,Full,Betsie,Outline,Links,Article"

PAGE = (b"<html><head><title>Spine page</title></head>\n<body>\n"
        b"<h1 class=\"x\" onfocus=\"evil()\">Heading</h1>\n"
        b"<p>Some <b>bold</b> text &amp; more<br>after break</p>\n"
        b"</body></html>\n")


def png_bytes():
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + \
            struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    raw = b"".join(b"\x00" + bytes([x * 7 % 256, 0x10, 0x20] * 4) for x in range(4))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 4, 4, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


PNG = png_bytes()

# Streaming: places where a bucket boundary is hostile to a push parser.
# "|" marks the split points; the page is served once with a control
# character of mod_bucketeer at each "|" and once without.
STREAM_CASES = {
    "in_tag": b"<html><body><p cl|ass=\"a\">x</p><d|iv>y</di|v></body></html>",
    "in_attribute": b"<html><body><a href=\"/a|b|c.html\" title=\"ti|tle\">link</a></body></html>",
    "in_entity": b"<html><body><p>a &am|p; b &e|acute; c &#23|3; d &#x|e9;</p></body></html>",
    "in_utf8": "<html><body><p>caf\u00e9 \u20ac \U0001F600 \u4e2d</p></body></html>"
               .encode().replace("\u00e9".encode(), b"\xc3|\xa9")
               .replace("\u20ac".encode(), b"\xe2\x82|\xac")
               .replace("\U0001F600".encode(), b"\xf0\x9f|\x98|\x80"),
    "in_comment": b"<html><body><!-- com|ment -|- x --|><p>after</p></body></html>",
    "in_script": b"<html><head><script>var a = \"</sc|ript\"; if (a <| 2) {}</scr|ipt></head>"
                 b"<body><p>after</p></body></html>",
    "in_doctype": b"<!DOC|TYPE html PUBLIC \"-//W3C//DTD HTML 4.01//EN\">"
                  b"<html><body><p>x</p></body></html>",
    "in_meta_charset": b"<html><head><meta http-equiv=\"Content-Type\" "
                       b"content=\"text/html; char|set=iso-8859-1\"></head>"
                       b"<body><p>caf\xe9 " + b"filler " * 300 + b"na\xefve</p></body></html>",
}
CONTROL = {"split": b"\x02", "flush": b"\x06", "pass": b"\x10"}


def every_byte(page, ctl):
    return ctl.join(bytes([c]) for c in page)


LATIN1_LATE_META = (b"<html><head><title>late</title>" + b"<!-- " + b"x" * 2000 + b" -->"
                    b"<meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-1\">"
                    b"</head><body><p>caf\xe9 na\xefve \xa9</p></body></html>")

BIG_PARAS = 200000


@pytest.fixture(scope="module")
def site(server_dir):
    root = server_dir / "htdocs"
    for d in ("set", "set20", "bytype", "xhtml", "cgi", "cgiok", "asis", "asisok", "vars",
              "stream", "plain", "bad", "big", "debug"):
        (root / d).mkdir(parents=True, exist_ok=True)
    for d in ("set", "set20", "bytype", "xhtml", "plain", "debug"):
        (root / d / "page.html").write_bytes(PAGE)
    for d in ("set", "bytype", "plain"):
        (root / d / "image.png").write_bytes(PNG)
        (root / d / "notes.txt").write_bytes(b"plain <b>text</b> & stays\n")
    script = b"#!/bin/sh\nprintf 'Content-Type: text/html\\r\\n\\r\\n'\n" \
             b"printf '<html><body><p>from <i>cgi</i></p></body></html>\\n'\n"
    for d in ("cgi", "cgiok"):
        p = root / d / "run.cgi"
        p.write_bytes(script)
        p.chmod(0o755)
    asis = b"Status: 200 OK\nContent-Type: text/html\n\n<html><body><p>as <i>is</i></p></body></html>\n"
    for d in ("asis", "asisok"):
        (root / d / "page.asis").write_bytes(asis)
    (root / "vars" / "page.html").write_bytes(
        b"<html><body><p>A<mybox>inner</mybox>B</p><p>C<filebox>two</filebox>D</p>"
        b"<p>E<nofile>three</nofile>F</p></body></html>")
    (server_dir / "var.inc").write_bytes(b"<div class=\"inc\">FROM FILE</div>")
    (root / "vars" / "many.html").write_bytes(
        b"<html><body><p>" + b"<filebox>n</filebox>" * MANY_VARS + b"</p></body></html>")
    # The split copies have the same file names, in a folder of their own:
    # a page without a title is named by its URL's last segment.
    for kind in list(CONTROL) + ["every"]:
        (root / "stream" / kind).mkdir()
    for name, page in STREAM_CASES.items():
        (root / "stream" / (name + ".html")).write_bytes(page.replace(b"|", b""))
        for kind, ctl in CONTROL.items():
            (root / "stream" / kind / (name + ".html")).write_bytes(page.replace(b"|", ctl))
    (root / "stream" / "latin1.html").write_bytes(LATIN1_LATE_META)
    (root / "stream" / "every" / "latin1.html").write_bytes(every_byte(LATIN1_LATE_META, b"\x02"))
    (root / "stream" / "every" / "page.html").write_bytes(every_byte(PAGE, b"\x02"))
    (root / "stream" / "page.html").write_bytes(PAGE)
    tail = b"<p id=\"last\">THE END</p></body></html>"
    (root / "bad" / "unknown.bogus").write_bytes(b"<html><body><p>unknown charset</p>" + tail)
    (root / "bad" / "mislabelled.gb").write_bytes(
        "<html><head><meta charset=\"gb2312\"></head><body><p>caf\u00e9 \u2014 "
        "na\u00efve</p>".encode() + tail)
    rnd = random.Random(1234)
    (root / "bad" / "binary.html").write_bytes(bytes(rnd.randrange(256) for _ in range(20000)))
    (root / "bad" / "cutoff.html").write_bytes(
        b"<html><body><p>before the cut</p><p>second</p><a href=\"/x.html\" tit")
    (root / "bad" / "cutoff-text.html").write_bytes(b"<html><body><p>text cut mid wo")
    with open(root / "big" / "big.html", "wb") as f:
        f.write(b"<html><head><title>big</title></head><body>\n")
        for i in range(BIG_PARAS):
            f.write(b"<p class=\"c\">paragraph %07d with some filler text to make it longer "
                    b"&amp; an entity and <b>bold</b> words</p>\n" % i)
        f.write(b"</body></html>\n")
    harness.make_world_readable(root)
    os.chmod(server_dir / "var.inc", 0o644)
    return root


SPINE_CONF = r"""
AddType text/html .html
AddCharset x-no-such-charset .bogus
AddCharset gb2312 .gb
AddHandler send-as-is .asis
<Directory "{root}/set">
    SetOutputFilter quendra
</Directory>
<Directory "{root}/set20">
    SetOutputFilter quendra20
</Directory>
<Directory "{root}/bytype">
    AddOutputFilterByType quendra text/html
</Directory>
<Directory "{root}/xhtml">
    SetOutputFilter quendra
    QuendraDocType XHTML
</Directory>
<Directory "{root}/cgi">
    Options +ExecCGI
    AddHandler cgi-script .cgi
    SetOutputFilter quendra
</Directory>
<Directory "{root}/cgiok">
    Options +ExecCGI
    AddHandler cgi-script .cgi
    SetOutputFilter quendra
    QuendraAddHandler cgi-script
</Directory>
<Directory "{root}/asis">
    SetOutputFilter quendra
</Directory>
<Directory "{root}/asisok">
    SetOutputFilter quendra
    QuendraAddHandler send-as-is
</Directory>
<Directory "{root}/vars">
    SetOutputFilter quendra
    QuendraVar mybox inline "<em class=\"var\">VAR</em>"
    QuendraVar filebox file "{dir}/var.inc"
    QuendraVar nofile file "{dir}/no-such-file.inc"
</Directory>
<Directory "{root}/stream">
    SetOutputFilter BUCKETEER;quendra
    QuendraToolbarPos OFF
</Directory>
<Directory "{root}/bad">
    SetOutputFilter quendra
</Directory>
<Directory "{root}/big">
    SetOutputFilter quendra
</Directory>
<Location "/plainstream">
    SetOutputFilter quendra
    QuendraToolbarPos OFF
</Location>
Alias /plainstream "{root}/stream"
"""


@pytest.fixture(scope="module")
def srv(site, server_dir, module_so):
    conf = SPINE_CONF.format(root=site, dir=server_dir)
    yield from harness.serving(Httpd(server_dir / "spine", conf, docroot=site,
                                     modules=("bucketeer", "cgid", "asis")))


def ends_complete(text):
    return text.rstrip().endswith("</html>")


# -- loading ------------------------------------------------------------------

def test_module_loads_in_configtest(server_dir, module_so):
    rc, out = configtest(server_dir / "ct", "<Location /x>\nSetOutputFilter quendra\n</Location>")
    assert rc == 0, out


def test_only_the_module_record_is_exported(module_so):
    out = subprocess.run(["nm", "-D", "--defined-only", str(module_so)], capture_output=True,
                         text=True, check=True).stdout
    names = [line.split()[-1] for line in out.splitlines() if line.strip()]
    assert names == ["quendra_module"], "exported besides quendra_module: %s" % names


# -- attaching the filter -------------------------------------------------------

@pytest.mark.parametrize("path", ["/set/page.html", "/set20/page.html", "/bytype/page.html"])
def test_filter_transforms_html(srv, path):
    r = srv.get(path)
    assert r.status == 200
    assert r.text.startswith(HTML_DOCTYPE)
    assert "onfocus" not in r.text and "evil" not in r.text
    assert "<b>bold</b>" in r.text and "&amp; more" in r.text
    assert ends_complete(r.text)


@pytest.mark.parametrize("path,ctype,body", [
    ("/bytype/image.png", "image/png", PNG),
    ("/bytype/notes.txt", "text/plain", b"plain <b>text</b> & stays\n"),
])
def test_by_type_leaves_other_types_alone(srv, path, ctype, body):
    r = srv.get(path)
    assert r.status == 200
    assert r.headers["Content-Type"] == ctype
    assert r.body == body
    assert r.headers.get("X-quendra-options") is None


def test_set_output_filter_transforms_any_type(srv):
    # Not a proxy response: the filter does not look at the type.
    r = srv.get("/set/notes.txt")
    assert r.status == 200
    assert r.text.startswith(HTML_DOCTYPE)
    assert r.headers["Content-Type"] == "text/html;charset=utf-8"


def test_plain_section_is_untouched(srv):
    r = srv.get("/plain/page.html")
    assert r.body == PAGE


# -- handler gate ----------------------------------------------------------------

@pytest.mark.parametrize("path,transformed,marker", [
    ("/cgi/run.cgi", False, "<p>from <i>cgi</i></p>"),
    ("/cgiok/run.cgi", True, "<i>cgi</i>"),
    ("/asis/page.asis", False, "<p>as <i>is</i></p>"),
    ("/asisok/page.asis", True, "<i>is</i>"),
])
def test_handler_gate(srv, path, transformed, marker):
    r = srv.get(path)
    assert r.status == 200
    assert marker in r.text
    if transformed:
        assert r.text.startswith(HTML_DOCTYPE)
        assert r.headers["X-quendra-options"] == ALL_OPTIONS
    else:
        assert r.text.startswith("<html><body>")
        assert r.headers.get("X-quendra-options") is None
        assert r.headers["Content-Type"] == "text/html"


# -- response headers -----------------------------------------------------------

def test_response_headers_http11(srv):
    r = srv.get("/set/page.html")
    assert r.headers["Content-Type"] == "text/html;charset=utf-8"
    assert "Content-Length" not in r.headers
    assert "ETag" not in r.headers
    assert "X-quendra-view" in [v.strip() for h in r.headers.get_all("Vary") for v in h.split(",")]
    assert r.headers["X-quendra-options"] == ALL_OPTIONS
    assert r.chunked


def test_response_headers_http10(srv):
    r = srv.get("/set/page.html", http10=True)
    assert r.status == 200
    assert not r.chunked
    assert "Content-Length" not in r.headers and "ETag" not in r.headers
    assert r.text.startswith(HTML_DOCTYPE) and ends_complete(r.text)


def test_xhtml_doctype_and_empty_elements(srv):
    r = srv.get("/xhtml/page.html")
    assert r.text.startswith(XHTML_DOCTYPE)
    assert "<br />" in r.text
    assert r.text.count("<!DOCTYPE") == 1
    h = srv.get("/set/page.html").text
    assert "<br>" in h and "<br />" not in h


# -- QuendraVar -------------------------------------------------------------------

def test_quendra_var_inline_and_file(srv):
    t = srv.get("/vars/page.html").text
    assert "A<em class=\"var\">VAR</em>inner" in t
    assert "C<div class=\"inc\">FROM FILE</div>two" in t
    # A file that cannot be opened writes nothing in its place.
    assert "Ethree" in t.replace("\n", "")
    assert "mybox" not in t and "filebox" not in t


MANY_VARS = 5000


def test_quendra_var_file_used_by_many_elements(srv):
    # Every occurrence shares the response's one open file; through the real
    # core output filter (sendfile, buckets set aside) each still gets it.
    t = srv.get("/vars/many.html").text
    assert t.count("<div class=\"inc\">FROM FILE</div>n") == MANY_VARS
    assert t.rstrip().endswith("</body></html>")


# -- streaming over split buckets ---------------------------------------------------

@pytest.mark.parametrize("kind", sorted(CONTROL))
@pytest.mark.parametrize("case", sorted(STREAM_CASES))
def test_split_buckets_give_the_same_output(srv, case, kind):
    whole = srv.get("/stream/%s.html" % case)
    split = srv.get("/stream/%s/%s.html" % (kind, case))
    assert whole.status == split.status == 200
    assert split.text == whole.text
    assert ends_complete(whole.text)


@pytest.mark.parametrize("page", ["page", "latin1"])
def test_a_bucket_per_byte_gives_the_same_output(srv, page):
    whole = srv.get("/stream/%s.html" % page)
    split = srv.get("/stream/every/%s.html" % page)
    assert split.text == whole.text


def test_late_charset_meta_decodes_whole_page(srv):
    t = srv.get("/stream/every/latin1.html").text
    assert "caf\u00e9 na\u00efve \u00a9" in t


def test_stream_output_does_not_depend_on_bucketeer(srv):
    # The same unsplit file with and without BUCKETEER in the chain.
    for case in STREAM_CASES:
        a = srv.get("/stream/%s.html" % case).text
        b = srv.get("/plainstream/%s.html" % case).text
        assert a == b, case


# -- bad input ------------------------------------------------------------------------

@pytest.mark.parametrize("path,expect", [
    ("/bad/unknown.bogus", ["unknown charset", "THE END"]),
    ("/bad/mislabelled.gb", ["THE END"]),
    ("/bad/binary.html", []),
    ("/bad/cutoff.html", ["before the cut", "second"]),
    ("/bad/cutoff-text.html", ["text cut mid wo"]),
])
def test_bad_input_is_answered_completely(srv, path, expect):
    r = srv.get(path)
    assert r.status == 200
    assert r.text.startswith(HTML_DOCTYPE)
    assert ends_complete(r.text)
    for e in expect:
        assert e in r.text


def test_mislabelled_utf8_is_read_as_utf8(srv):
    t = srv.get("/bad/mislabelled.gb").text
    assert "caf\u00e9 \u2014 na\u00efve" in t


def test_big_page_is_answered_completely(srv):
    r = srv.get("/big/big.html")
    assert r.status == 200
    assert r.chunked
    t = r.text
    assert t.count("<p class=\"c\">") == BIG_PARAS
    assert "paragraph %07d" % (BIG_PARAS - 1) in t
    assert ends_complete(t)


# -- logging ----------------------------------------------------------------------------

def test_debug_log_level_is_accepted_and_used(site, server_dir, module_so):
    conf = '<Directory "%s/bad">\n SetOutputFilter quendra\n</Directory>\nAddCharset gb2312 .gb\n' % site
    with Httpd(server_dir / "debug", conf, docroot=site, log_level="warn quendra:debug") as s:
        for p in ("/bad/cutoff.html", "/bad/binary.html", "/bad/mislabelled.gb"):
            assert s.get(p).status == 200
        debug = [l for l in s.error_log_lines("debug") if "[quendra:debug]" in l]
    assert debug, "no debug line from the module at LogLevel quendra:debug"


def test_error_log_quiet_on_bad_pages(srv):
    since = len(srv.error_log_text())
    for p in ("/bad/unknown.bogus", "/bad/mislabelled.gb", "/bad/binary.html",
              "/bad/cutoff.html", "/set/page.html"):
        srv.get(p)
    assert srv.log_problems(since=since) == []

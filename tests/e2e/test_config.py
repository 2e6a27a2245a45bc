"""The twelve directives as httpd reads them: every wrong argument stops
`apache2 -t` with the module's own message or the directive's usage text,
every directive is accepted in every context (per-directory files included,
where an error fails the request instead), and `LogLevel quendra:...`
addresses this module."""

import re

import pytest

import harness
from harness import Httpd

SYNTAX = re.compile(r"AH00526: Syntax error on line (\d+) of [^\n]*:\n(.*)\n")

NUMERIC = "QuendraHTTPTimeout: takes numeric argument"
VAR_TYPE = "QuendraVar: type must be file or inline"
DEFAULT_VIEW = "QuendraDefaultView: invalid argument"

BAD_VALUES = [
    ('QuendraHTTPTimeout "+5"', NUMERIC),
    ('QuendraHTTPTimeout "-5"', NUMERIC),
    ('QuendraHTTPTimeout "5 "', NUMERIC),
    ('QuendraHTTPTimeout " 5"', NUMERIC),
    ("QuendraHTTPTimeout 5x", NUMERIC),
    ("QuendraHTTPTimeout 1.5", NUMERIC),
    # Beyond a signed 32-bit number: refused rather than wrapped.
    ("QuendraHTTPTimeout 2147483648", NUMERIC),
    ("QuendraHTTPTimeout 99999999999999999999", NUMERIC),
    ("QuendraVar footer html <p>x</p>", VAR_TYPE),
    ("QuendraVar footer File /etc/hostname", VAR_TYPE),
    ("QuendraDefaultView Outline", DEFAULT_VIEW),
    ("QuendraDefaultView Links", DEFAULT_VIEW),
    ("QuendraDefaultView full", DEFAULT_VIEW),
    ("QuendraDefaultView Framed", DEFAULT_VIEW),
]


def syntax_error(out):
    m = SYNTAX.search(out)
    assert m, out
    return int(m.group(1)), m.group(2)


def conf_line(srv, text):
    lines = srv.conf_path.read_text().splitlines()
    return lines.index(text) + 1


@pytest.mark.parametrize("directive,message", BAD_VALUES)
def test_bad_value_stops_configtest(server_dir, module_so, directive, message):
    body = "<Location /x>\n    %s\n</Location>\n" % directive
    srv = Httpd(server_dir / "bad", body)
    rc, out = srv.configtest()
    assert rc != 0
    line, text = syntax_error(out)
    assert text == message
    assert line == conf_line(srv, "    " + directive)


USAGE = [
    ("QuendraHTTPTimeout", "one argument", "0 (to use NanoHTTP) or seconds", ["", "1 2"]),
    ("QuendraAddHandler", "one argument", "Work with a handler", ["", "a b"]),
    ("QuendraTabindex", "one argument", "YES or NO", ["", "YES NO"]),
    ("QuendraToolbarPos", "one argument", "START, END or OFF", ["", "START END"]),
    ("QuendraDocType", "one argument", "HTML, XHTML or HTML5", ["", "HTML XHTML"]),
    ("QuendraHead", "one argument", "Header banner", ["", "<p>a</p> <p>b</p>"]),
    ("QuendraTop", "one argument", "Top banner", ["", "a b"]),
    ("QuendraFoot", "one argument", "Footer banner", ["", "a b"]),
    ("QuendraVar", "three arguments", "Define a Variable", ["", "a", "a inline", "a inline b c"]),
    ("QuendraDefaultView", "one argument", "Set default view", ["", "Medium Full"]),
    ("QuendraURLMap", "two arguments", "Map URL From To", ["", "/a/", "/a/ /b/ /c/"]),
    ("QuendraView", "two arguments", "View; ON, OFF or accesskey value",
     ["", "Medium", "Medium ON x"]),
]


@pytest.mark.parametrize("name,takes,usage,arg_lists", USAGE, ids=[u[0] for u in USAGE])
def test_wrong_argument_count_reports_usage(server_dir, module_so, name, takes, usage, arg_lists):
    for args in arg_lists:
        rc, out = harness.configtest(server_dir / "usage", ("%s %s" % (name, args)).rstrip())
        assert rc != 0, (name, args)
        _, text = syntax_error(out)
        assert text == "%s takes %s, %s" % (name, takes, usage), (name, args)


def test_empty_argument_counts_as_missing(server_dir, module_so):
    # httpd never passes an empty word to a directive handler: "" is no argument.
    for directive in ('QuendraHTTPTimeout ""', 'QuendraDefaultView ""', 'QuendraVar a "" b'):
        rc, out = harness.configtest(server_dir / "empty", directive)
        assert rc != 0
        _, text = syntax_error(out)
        assert " takes " in text, (directive, text)


# Every directive, with values that are accepted (unknown keywords included).
ALL_DIRECTIVES = """\
QuendraHTTPTimeout 2500
QuendraAddHandler proxy-server
QuendraAddHandler proxy-server
QuendraTabindex NO
QuendraTabindex maybe
QuendraToolbarPos START
QuendraToolbarPos middle
QuendraDocType XHTML
QuendraDocType xhtml
QuendraHead "<div class=head>Head</div>"
QuendraTop "<div>Top</div>"
QuendraFoot "<div>Foot</div>"
QuendraVar footer inline "<p>replaced</p>"
QuendraVar banner file /etc/hostname
QuendraDefaultView Medium
QuendraURLMap http://127.0.0.1:1/ /mapped/
QuendraView Medium OFF
QuendraView Full f
QuendraView Links off
QuendraView medium OFF
QuendraView Framed OFF
QuendraView Outline ON
"""


# In .htaccess files every directive but a file variable.
HTACCESS_DIRECTIVES = ALL_DIRECTIVES.replace("QuendraVar banner file /etc/hostname\n", "")
FILE_VAR_IN_HTACCESS = "QuendraVar: file variables are not allowed in .htaccess files"


def indented(text, by="    "):
    return "".join(by + line + "\n" for line in text.splitlines())


def test_every_directive_in_every_context(server_dir, module_so):
    root = server_dir / "contexts-docs"
    (root / "dir").mkdir(parents=True)
    (root / "ht").mkdir()
    (root / "bad-ht").mkdir()
    for d in ("", "dir/", "ht/", "bad-ht/"):
        (root / (d + "page.txt")).write_text("plain\n")
    (root / "ht" / ".htaccess").write_text(HTACCESS_DIRECTIVES)
    (root / "bad-ht" / ".htaccess").write_text("QuendraDefaultView Outline\n")
    body = (ALL_DIRECTIVES +
            "<Directory \"%s/dir\">\n%s</Directory>\n" % (root, indented(ALL_DIRECTIVES)) +
            "<Directory \"%s/ht\">\n    AllowOverride All\n</Directory>\n" % root +
            "<Directory \"%s/bad-ht\">\n    AllowOverride FileInfo\n</Directory>\n" % root +
            "<Location /dir>\n%s</Location>\n" % indented(ALL_DIRECTIVES) +
            "<LocationMatch \"^/dir\">\n%s</LocationMatch>\n" % indented(ALL_DIRECTIVES) +
            "<Files \"page.txt\">\n%s</Files>\n" % indented(ALL_DIRECTIVES) +
            "<If \"%%{QUERY_STRING} == 'x'\">\n%s</If>\n" % indented(ALL_DIRECTIVES))
    srv = Httpd(server_dir / "contexts", body, docroot=root)
    harness.make_world_readable(root)
    with srv:
        for path in ("/page.txt", "/dir/page.txt", "/ht/page.txt", "/dir/page.txt?x"):
            r = srv.get(path)
            assert (path, r.status, r.body) == (path, 200, b"plain\n")
        # An error in a per-directory file fails that request, and says why.
        r = srv.get("/bad-ht/page.txt")
        assert r.status == 500
        srv.wait_access_lines(5)
        log = srv.error_log_text()
        assert "QuendraDefaultView: invalid argument" in log
        srv.log_checked = len(log)


# Whoever may write an .htaccess file must not read any file the server can
# through a file variable: refused there with a message, while inline
# variables work as anywhere else.
def test_file_variables_refused_in_htaccess(server_dir, module_so):
    root = server_dir / "htvar-docs"
    page = b"<html><body><p>before</p><hr><p>after</p></body></html>\n"
    for d, ht in (("file", "QuendraVar hr file /etc/hostname\n"),
                  ("file-off", "QuendraVar hr file /etc/hostname\n"),
                  ("inline", 'QuendraVar hr inline "<p>RULE</p>"\n')):
        (root / d).mkdir(parents=True)
        (root / d / "page.html").write_bytes(page)
        (root / d / ".htaccess").write_text(ht)
    body = ('<Directory "%s">\n    AllowOverride All\n    SetOutputFilter quendra\n</Directory>\n'
            '<Directory "%s/file-off">\n    AllowOverride None\n</Directory>\n' % (root, root))
    srv = Httpd(server_dir / "htvar", body, docroot=root)
    harness.make_world_readable(root)
    with srv:
        r = srv.get("/inline/page.html")
        assert r.status == 200 and "<p>RULE</p>" in r.text
        r = srv.get("/file/page.html")
        assert r.status == 500
        assert open("/etc/hostname").read().strip() not in r.text
        srv.wait_access_lines(2)
        log = srv.error_log_text()
        assert FILE_VAR_IN_HTACCESS in log
        srv.log_checked = len(log)
        # Where the file is not read at all, nothing changes.
        assert srv.get("/file-off/page.html").status == 200
    # The same directive in the server's configuration is accepted.
    ok = Httpd(server_dir / "htvar-conf", '<Directory "%s">\n    QuendraVar hr file /etc/hostname\n'
               "</Directory>\n" % root, docroot=root)
    rc, out = ok.configtest()
    assert rc == 0, out


def test_directives_in_a_virtual_host(server_dir, module_so):
    body = "<VirtualHost 127.0.0.1:*>\n    ServerName vhost.test\n%s</VirtualHost>\n" % \
        indented(ALL_DIRECTIVES)
    srv = Httpd(server_dir / "vhost", body)
    (srv.docroot / "page.txt").write_text("plain\n")
    harness.make_world_readable(srv.docroot)
    with srv:
        r = srv.get(raw_target="/page.txt", headers={"Host": "vhost.test"})
        assert (r.status, r.body) == (200, b"plain\n")


LOGLEVELS = [
    ("LogLevel quendra:debug", True),
    ("LogLevel warn quendra:trace8", True),
    ("LogLevel quendra_module:info", True),
    ("<Location /x>\n    LogLevel quendra:debug\n</Location>", True),
    ("LogLevel nosuchmodule:debug", False),
]


@pytest.mark.parametrize("directive,ok", LOGLEVELS)
def test_loglevel_addresses_the_module(server_dir, module_so, directive, ok):
    rc, out = harness.configtest(server_dir / "loglevel", directive)
    assert (rc == 0) == ok, out
    if not ok:
        assert "Cannot find module nosuchmodule" in out


def module_log_lines(log_level, server_dir, name):
    srv = Httpd(server_dir / name, "<Location /f>\n    SetOutputFilter quendra\n</Location>\n",
                log_level=log_level)
    (srv.docroot / "f").mkdir(exist_ok=True)
    (srv.docroot / "f" / "bad.html").write_bytes(b"<html><body><p>a<b>b</i></td></body>\n")
    harness.make_world_readable(srv.docroot)
    with srv:
        r = srv.get("/f/bad.html")
        assert r.status == 200
        srv.wait_access_lines(1)
    return [line for line in srv.error_log_text().splitlines()
            if re.search(r"\] (filter|handlers|remote|navigation|mod_quendra)\.cpp\(\d+\)", line)]


def test_module_debug_lines_follow_its_loglevel(server_dir, module_so):
    # The filter's diagnostics of a malformed page are debug lines of this
    # module: shown under quendra:debug, tagged with its short name, and
    # absent at the server's default level.
    debug = module_log_lines("warn quendra:debug", server_dir, "debuglog")
    assert debug, "no debug line of the module"
    for line in debug:
        assert "] [quendra:debug] [" in line, line
    assert module_log_lines("warn", server_dir, "warnlog") == []


def packaging_file(name):
    return (harness.SOURCE_DIR / "packaging" / name).read_text()


def test_debian_packaging_files(server_dir, module_so):
    load = packaging_file("quendra.load")
    assert load.strip() == "LoadModule quendra_module /usr/lib/apache2/modules/mod_quendra.so"
    conf = packaging_file("quendra.conf")
    # As shipped: it loads and changes nothing.
    srv = Httpd(server_dir / "pkg", conf)
    assert srv.configtest() == (0, "Syntax OK\n")
    # Every example in it ("#Directive", prose has "# ") is valid once uncommented.
    uncommented = re.sub(r"(?m)^(\s*)#(?=[<A-Za-z])", r"\1", conf)
    assert "\n    QuendraHTTPTimeout 3000\n" in uncommented
    srv = Httpd(server_dir / "pkg-all", uncommented, modules=("proxy", "proxy_http"))
    rc, out = srv.configtest()
    assert rc == 0, out

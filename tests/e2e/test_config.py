"""The directives as httpd reads them: every wrong argument stops
`apache2 -t` with the module's own message or the directive's usage text,
the twelve view directives are accepted in every context (per-directory
files included, where an error fails the request instead), those of fetches
and of the title cache only where they belong, and `LogLevel quendra:...`
addresses this module. Every directive is documented and has an example in
the shipped configuration, which loads as it is and uncommented."""

import re
import subprocess

import pytest

import harness
from harness import Httpd

SYNTAX = re.compile(r"AH00526: Syntax error on line (\d+) of [^\n]*:\n(.*)\n")

NUMERIC = "QuendraHTTPTimeout: takes numeric argument"
VAR_TYPE = "QuendraVar: type must be file or inline"
DEFAULT_VIEW = "QuendraDefaultView: invalid argument"
CACHE_SIZE = "QuendraTitleCacheSize: takes bytes, 0 (no cache) or from 65536 (64K) to 1024M"
CACHE_EXPIRY = "QuendraTitleCacheExpiry: takes seconds, from 1 to 2592000 (30 days)"
FETCH_CLIENT = "QuendraFetchClient: curl or socket"
FETCH_LIMIT = ("QuendraFetchLimit: takes two numbers from 0 to 100000, the titles and the frames "
               "one response may fetch")

# In a <Location>: the directives allowed in directory sections.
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
    ("QuendraFetchAllow 10.1.2.3/8", "QuendraFetchAllow: '10.1.2.3/8' has bits set past its "
     "prefix length (the network would be 10.0.0.0/8)"),
    ("QuendraFetchAllow 10.0.0.0/33", "QuendraFetchAllow: '10.0.0.0/33': the prefix length must "
     "be a number from 0 to 32"),
    ("QuendraFetchAllow 0x7f000001", "QuendraFetchAllow: '0x7f000001' is not an address in "
     "standard form; write IPv4 addresses as four decimal numbers (127.0.0.1), or a network "
     "(127.0.0.0/8)"),
    ("QuendraFetchAllow http://intranet.example.org/",
     "QuendraFetchAllow: 'http://intranet.example.org/' is a URL; name its host or network only"),
    ("QuendraFetchAllow *.example.org", "QuendraFetchAllow: '*.example.org': no wildcards; a name "
     "with a leading dot (.example.org) allows a domain and every name under it"),
    ("QuendraFetchAllow none 10.0.0.0/8", "QuendraFetchAllow: '10.0.0.0/8' cannot follow 'none', "
     "which turns the module's own fetches off"),
    ("QuendraFetchCACertificateFile /nonexistent/ca.pem",
     "QuendraFetchCACertificateFile: cannot read '/nonexistent/ca.pem'"),
    ("QuendraFetchCACertificateFile /etc/hostname",
     "QuendraFetchCACertificateFile: '/etc/hostname' holds no PEM certificate"),
    ("QuendraFetchClient nanohttp", FETCH_CLIENT),
    ("QuendraFetchClient CURL", FETCH_CLIENT),
    ("QuendraFetchLimit 300 -1", FETCH_LIMIT),
    ("QuendraFetchLimit 100001 30", FETCH_LIMIT),
    ("QuendraFetchLimit 300 3x", FETCH_LIMIT),
    ("QuendraFetchLimit many few", FETCH_LIMIT),
]

# At server level: the title cache's directives are allowed nowhere else.
SERVER_BAD_VALUES = [
    ("QuendraTitleCacheSize 1000", CACHE_SIZE),
    ("QuendraTitleCacheSize 4G", CACHE_SIZE),
    ("QuendraTitleCacheSize -1", CACHE_SIZE),
    ("QuendraTitleCacheSize 4MB", CACHE_SIZE),
    ("QuendraTitleCacheExpiry 0", CACHE_EXPIRY),
    ("QuendraTitleCacheExpiry 2592001", CACHE_EXPIRY),
    ("QuendraTitleCacheExpiry 1h", CACHE_EXPIRY),
    ("QuendraTitleCache nosuch:/x",
     "QuendraTitleCache: unknown cache provider 'nosuch' (is mod_socache_nosuch loaded before this line?)"),
    ("QuendraTitleCache shmcb:/tmp/x(65536)",
     "QuendraTitleCache: unknown cache provider 'shmcb' (is mod_socache_shmcb loaded before this line?)"),
]

# Allowed only in some contexts: (section, directive, what httpd says).
NOT_ALLOWED = [
    ("<Location /x>", "QuendraTitleCache none",
     "QuendraTitleCache not allowed in <Location> context"),
    ("<Directory /x>", "QuendraTitleCacheSize 4M",
     "QuendraTitleCacheSize not allowed in <Directory> context"),
    ("<Files x>", "QuendraTitleCacheExpiry 60",
     "QuendraTitleCacheExpiry not allowed in <Files> context"),
]


def syntax_error(out):
    m = SYNTAX.search(out)
    assert m, out
    return int(m.group(1)), m.group(2)


def conf_line(srv, text):
    lines = srv.conf_path.read_text().splitlines()
    return lines.index(text) + 1


def stops_at(server_dir, body, line_text, message):
    srv = Httpd(server_dir / "bad", body)
    rc, out = srv.configtest()
    assert rc != 0
    line, text = syntax_error(out)
    assert text == message
    assert line == conf_line(srv, line_text)


@pytest.mark.parametrize("directive,message", BAD_VALUES)
def test_bad_value_stops_configtest(server_dir, module_so, directive, message):
    stops_at(server_dir, "<Location /x>\n    %s\n</Location>\n" % directive, "    " + directive,
             message)


@pytest.mark.parametrize("directive,message", SERVER_BAD_VALUES)
def test_bad_server_value_stops_configtest(server_dir, module_so, directive, message):
    stops_at(server_dir, directive + "\n", directive, message)


@pytest.mark.parametrize("section,directive,message", NOT_ALLOWED)
def test_directive_outside_its_contexts_stops_configtest(server_dir, module_so, section,
                                                         directive, message):
    end = "</%s>" % section[1:].split()[0]
    stops_at(server_dir, "%s\n    %s\n%s\n" % (section, directive, end), "    " + directive,
             message)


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
    ("QuendraTitleCache", "one argument",
     "provider[:arguments] of a shared title cache (shmcb, memcache, redis, dbm), or none",
     ["", "none none"]),
    ("QuendraTitleCacheSize", "one argument",
     "bytes of the in-process title cache (4M), 0 for none", ["", "4M 8M"]),
    ("QuendraTitleCacheExpiry", "one argument", "seconds a link title is kept (3600)",
     ["", "60 60"]),
    ("QuendraFetchAllow", "one or more",
     "networks (CIDR), addresses or host names the module may fetch from, or none", [""]),
    ("QuendraFetchCACertificateFile", "one argument",
     "PEM file of CA certificates for https fetches", ["", "a.pem b.pem"]),
    ("QuendraFetchClient", "one argument", "curl or socket", ["", "curl socket"]),
    ("QuendraFetchLimit", "two arguments", "Titles and frames one response may fetch",
     ["", "300", "300 30 3"]),
]


@pytest.mark.parametrize("name,takes,usage,arg_lists", USAGE, ids=[u[0] for u in USAGE])
def test_wrong_argument_count_reports_usage(server_dir, module_so, name, takes, usage, arg_lists):
    for args in arg_lists:
        rc, out = harness.configtest(server_dir / "usage", ("%s %s" % (name, args)).rstrip())
        assert rc != 0, (name, args)
        _, text = syntax_error(out)
        expected = ("%s requires at least one argument, %s" % (name, usage) if takes == "one or more"
                    else "%s takes %s, %s" % (name, takes, usage))
        assert text == expected, (name, args)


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
QuendraDocType HTML5
QuendraDocType html5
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

# What the module may fetch: every section but .htaccess files.
FETCH_DIRECTIVES = """\
QuendraFetchAllow 10.20.0.0/16 fd00::/8 [::1] wiki.intranet.example.org
QuendraFetchAllow .example.org
QuendraFetchCACertificateFile {ca}
QuendraFetchClient socket
QuendraFetchClient curl
QuendraFetchLimit 0 0
QuendraFetchLimit 100000 100000
"""

# The title cache: the server and virtual hosts.
CACHE_DIRECTIVES = """\
QuendraTitleCache none
QuendraTitleCacheSize 64K
QuendraTitleCacheSize 0
QuendraTitleCacheExpiry 2592000
"""


# In .htaccess files every directive but a file variable.
HTACCESS_DIRECTIVES = ALL_DIRECTIVES.replace("QuendraVar banner file /etc/hostname\n", "")
FILE_VAR_IN_HTACCESS = "QuendraVar: file variables are not allowed in .htaccess files"


def indented(text, by="    "):
    return "".join(by + line + "\n" for line in text.splitlines())


@pytest.fixture(scope="module")
def ca_pem(server_dir):
    """A CA certificate in PEM form, for QuendraFetchCACertificateFile."""
    ca = server_dir / "test-ca.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-subj", "/CN=quendra test CA", "-days", "1",
                    "-keyout", str(server_dir / "test-ca.key"), "-out", str(ca)],
                   check=True, capture_output=True)
    return ca


def test_every_directive_in_every_context(server_dir, module_so, ca_pem):
    root = server_dir / "contexts-docs"
    (root / "dir").mkdir(parents=True)
    (root / "ht").mkdir()
    (root / "bad-ht").mkdir()
    for d in ("", "dir/", "ht/", "bad-ht/"):
        (root / (d + "page.txt")).write_text("plain\n")
    (root / "ht" / ".htaccess").write_text(HTACCESS_DIRECTIVES)
    (root / "bad-ht" / ".htaccess").write_text("QuendraDefaultView Outline\n")
    # The fetch directives in every section, but not in the .htaccess files.
    sections = ALL_DIRECTIVES + FETCH_DIRECTIVES.format(ca=ca_pem)
    body = (sections + CACHE_DIRECTIVES +
            "<Directory \"%s/dir\">\n%s</Directory>\n" % (root, indented(sections)) +
            "<Directory \"%s/ht\">\n    AllowOverride All\n</Directory>\n" % root +
            "<Directory \"%s/bad-ht\">\n    AllowOverride FileInfo\n</Directory>\n" % root +
            "<Location /dir>\n%s</Location>\n" % indented(sections) +
            "<LocationMatch \"^/dir\">\n%s</LocationMatch>\n" % indented(sections) +
            "<Files \"page.txt\">\n%s</Files>\n" % indented(sections) +
            "<If \"%%{QUERY_STRING} == 'x'\">\n%s</If>\n" % indented(sections))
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


def test_directives_in_a_virtual_host(server_dir, module_so, ca_pem):
    body = "<VirtualHost 127.0.0.1:*>\n    ServerName vhost.test\n%s</VirtualHost>\n" % \
        indented(ALL_DIRECTIVES + FETCH_DIRECTIVES.format(ca=ca_pem) + CACHE_DIRECTIVES)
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


def source_text(*parts):
    return harness.SOURCE_DIR.joinpath(*parts).read_text()


def module_directives():
    """The names in the module's directive table."""
    names = re.findall(r'AP_INIT_\w+\(\s*"(Quendra\w+)"', source_text("mod_quendra", "mod_quendra.cpp"))
    assert len(names) >= 12
    return names


# An uncommented example: "#Directive" or "#<Section"; prose has "# ".
UNCOMMENT = re.compile(r"(?m)^(\s*)#(?=[<A-Za-z])")


def test_debian_packaging_files(server_dir, module_so, ca_pem):
    load = packaging_file("quendra.load")
    assert load.strip() == "LoadModule quendra_module /usr/lib/apache2/modules/mod_quendra.so"
    conf = packaging_file("quendra.conf")
    # As shipped: it loads and changes nothing.
    srv = Httpd(server_dir / "pkg", conf)
    assert srv.configtest() == (0, "Syntax OK\n")
    # Every example in it is valid once uncommented, the shared caches'
    # included; the CA file of the example is one the test makes.
    uncommented = UNCOMMENT.sub(r"\1", conf)
    assert "\n    QuendraHTTPTimeout 3000\n" in uncommented
    example_ca = re.search(r"(?m)^\s*QuendraFetchCACertificateFile (\S+)$", uncommented).group(1)
    uncommented = uncommented.replace(example_ca, str(ca_pem))
    srv = Httpd(server_dir / "pkg-all", uncommented,
                modules=("proxy", "proxy_http", "socache_shmcb", "socache_memcache",
                         "socache_redis"))
    rc, out = srv.configtest()
    assert rc == 0, out


def test_every_directive_documented_with_an_example():
    conf = packaging_file("quendra.conf")
    manual = source_text("docs", "manual.md")
    readme = source_text("README.md")
    for name in module_directives():
        assert re.search(r"(?m)^\s*#\s*%s " % name, conf), "no example of %s in quendra.conf" % name
        assert name in readme, "%s not named in the README" % name
        m = re.search(r"(?ms)^### %s\n(.*?)(?=^##)" % name, manual)
        assert m, "no section for %s in the manual" % name
        for row in ("Description", "Syntax", "Default", "Context", "Module"):
            assert re.search(r"(?m)^\| %s \| \S" % row, m.group(1)), (name, row)
        assert "`%s" % name in m.group(1), (name, "syntax")


def test_one_forward_proxy_guard_everywhere():
    # The guard of the forward proxy, as the README, the manual and the
    # shipped configuration give it, is one allow-list (test_proxy_rules
    # runs it); the demo's is its own and lists its second server alone,
    # never the demo server itself (test_demo shows it at work).
    guard = re.compile(r'<ProxyMatch "([^"]*)">')
    texts = {"README.md": source_text("README.md"), "manual": source_text("docs", "manual.md"),
             "quendra.conf": packaging_file("quendra.conf")}
    found = {name: set(guard.findall(text)) for name, text in texts.items()}
    assert all(len(g) == 1 for g in found.values()), found
    assert len(set.union(*found.values())) == 1, found
    demo = source_text("demo", "run.sh")
    assert guard.findall(demo) == [r"^(?!http://$origin_re:$port(/|\$))"]
    assert re.search(r"(?m)^origin_host=127\.0\.0\.2$", demo)
    assert re.search(r"(?m)^Listen 127\.0\.0\.1:\$port$", demo)


def test_readme_layout_names_every_source_file():
    readme = source_text("README.md")
    layout = readme[readme.index("### Layout"):]
    layout = layout[:layout.index("\n### ")]
    # The first cell of each row names the files.
    cells = [l.split(" | ")[0] for l in layout.splitlines() if l.startswith("| `")]
    named = set(re.findall(r"`([\w.]+)`", "\n".join(cells)))
    files = {p.name for p in (harness.SOURCE_DIR / "mod_quendra").iterdir() if p.is_file()}
    assert files - named == set(), "not in the README's layout"
    assert named - files == set(), "in the README's layout, but no such file"


def test_readme_configuration_example_loads(server_dir, module_so):
    # The README's example (both of its blocks), its commented lines
    # included, is a configuration httpd accepts; the module is loaded by
    # the harness from the build.
    readme = source_text("README.md")
    section = readme[readme.index("## Configuration example"):readme.index("## Picking a view")]
    lines = [l[4:] for l in section.splitlines() if l.startswith("    ")]
    conf = "\n".join(l for l in lines if not l.startswith("LoadModule quendra_module"))
    conf = UNCOMMENT.sub(r"\1", conf)
    assert "QuendraHTTPTimeout 3000" in conf and "ProxyRequests On" in conf
    srv = Httpd(server_dir / "readme", conf, modules=("proxy", "proxy_http", "socache_shmcb"))
    rc, out = srv.configtest()
    assert rc == 0, out

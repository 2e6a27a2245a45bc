"""The Debian package, end to end, as an administrator uses it: built with
Debian's tools (or the one `make deb` left in the build directory, when it is
newer than the sources), checked with lintian, installed with
`apt-get install ./...deb` into this machine's own Apache, enabled with
`a2enmod quendra`, serving a small site in the Medium and Betsie views with
the package's stylesheets, then disabled and purged again.

The site and the configuration are the test's own (a conf in
conf-available, enabled with a2enconf), on a free port of 127.0.0.1 only:
a server that was running is reloaded with it, one that was not is started
without the machine's ports.conf and stopped again. Afterwards the machine's
Apache is as it was: running or not, the same modules, confs and sites
enabled, no file of the package or the test left.

Root only (CI runs it as root); CTest runs it alone (RUN_SERIAL)."""

import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

import harness

ETC = Path("/etc/apache2")
PACKAGE = "libapache2-mod-quendra"
DATA = Path("/usr/share") / PACKAGE
# What the package installs and nothing else on the machine may hold before.
PACKAGE_PATHS = [Path("/usr/lib/apache2/modules/mod_quendra.so"),
                 ETC / "mods-available/quendra.load", ETC / "mods-available/quendra.conf",
                 DATA, Path("/usr/share/doc") / PACKAGE]
# ServerTokens is one setting for the whole server and the last one read
# wins: the name sorts after Debian's security.conf.
TEST_CONF = "zz-quendra-package-test"
HTML401 = (b'<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML+ARIA 1.0//EN" '
           b'"http://www.w3.org/WAI/ARIA/schemata/html4-aria-1.dtd">\n')
TOOLBAR = b">Quendra Options</h2>"
PAGE = b"""<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 4.01//EN">
<html><head><title>Package test</title>
<style>p { color: red }</style></head>
<body><table><tr><td><h1>Packaged views</h1>
<p>Served by the machine's own Apache. <a href="other.html">Another page</a>.</p>
<p><img src="logo.png" alt="The logo"></p></td></tr></table></body></html>
"""

pytestmark = pytest.mark.skipif(
    os.geteuid() != 0,
    reason="the package test installs into this machine's own Apache and needs root "
           "(CI runs it as root)")


def run(cmd, timeout=120, check=True, env=None):
    """The command's output (stdout and stderr); a failure fails the test with it."""
    try:
        p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, timeout=timeout,
                           env=dict(os.environ, **(env or {})))
    except subprocess.TimeoutExpired as e:
        pytest.fail("%s: no end after %d s\n%s" % (" ".join(cmd), timeout, e.output or ""))
    if check and p.returncode != 0:
        pytest.fail("%s: status %d\n%s" % (" ".join(map(str, cmd)), p.returncode, p.stdout))
    return p.stdout


def version():
    head = (harness.SOURCE_DIR / "debian" / "changelog").read_text().splitlines()[0]
    m = re.match(r"%s \(([^)-]+)-[^)]+\) unstable;" % PACKAGE, head)
    assert m, head
    return m.group(1)


# What goes into the package: a .deb older than any of these is stale.
PACKAGE_SOURCES = ["CMakeLists.txt", "cmake", "mod_quendra", "css", "debian", "packaging",
                   "docs/manual.md"]


def newest_source():
    newest = 0.0
    for name in PACKAGE_SOURCES:
        p = harness.SOURCE_DIR / name
        for f in ([p] if p.is_file() else p.rglob("*")):
            if f.is_file():
                newest = max(newest, f.stat().st_mtime)
    return newest


def installed():
    return run(["dpkg-query", "-W", "-f=${Status}", PACKAGE], check=False).startswith("install ok")


def apache_env():
    """Debian's variables for the server (its pid file, user, log directory)."""
    out = run(["sh", "-c", ". %s/envvars && env" % ETC])
    return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)


def running_pid(pid_file):
    """The pid of the machine's running Apache, or None."""
    try:
        pid = int(Path(pid_file).read_text().split()[0])
        comm = Path("/proc/%d/comm" % pid).read_text().strip()
    except (OSError, ValueError, IndexError):
        return None
    return pid if comm.startswith("apache2") else None


def apache_state():
    """What the machine's Apache has enabled and available, file by file."""
    state = {}
    for d in sorted(ETC.glob("*-enabled")) + sorted(ETC.glob("*-available")):
        for f in sorted(d.iterdir()):
            state[str(f)] = os.readlink(f) if f.is_symlink() else "file"
    return state


def listening(port):
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


def get(port, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("GET", path)
        r = conn.getresponse()
        return r.status, dict(r.getheaders()), r.read()
    finally:
        conn.close()


@pytest.fixture(scope="module")
def deb(server_dir):
    """The package file: make deb's when newer than the sources, else built here."""
    made = sorted(harness.module_path().parent.glob("deb/%s_*.deb" % PACKAGE))
    if made and made[-1].stat().st_mtime > newest_source():
        src = made[-1]
    else:
        out = server_dir / "deb"
        run([str(harness.SOURCE_DIR / "scripts" / "build-deb.sh"), str(out)], timeout=600,
            env={"JOBS": "4"})
        src = sorted(out.glob("%s_*.deb" % PACKAGE))[-1]
    # apt reads a local package as its own unprivileged user.
    dst = server_dir / src.name
    shutil.copy(src, dst)
    os.chmod(dst, 0o644)
    return dst


def test_lintian_reports_no_error(deb):
    out = run(["lintian", str(deb)], timeout=300, check=False)
    errors = [line for line in out.splitlines() if line.startswith("E:")]
    assert not errors, out


def test_package_contents(deb):
    files = {line.split()[-1].lstrip(".") for line in
             run(["dpkg-deb", "-c", str(deb)]).splitlines()}
    for f in ("/usr/lib/apache2/modules/mod_quendra.so", "/etc/apache2/mods-available/quendra.load",
              "/etc/apache2/mods-available/quendra.conf", "/usr/share/doc/%s/copyright" % PACKAGE):
        assert f in files, (f, sorted(files))
    for name in ("outline", "betsie", "links"):
        assert "%s/css/%s.css" % (DATA, name) in files, sorted(files)
    assert {"/usr/share/doc/%s/manual.md" % PACKAGE,
            "/usr/share/doc/%s/manual.md.gz" % PACKAGE} & files, sorted(files)
    info = run(["dpkg-deb", "-f", str(deb), "Package", "Version", "Depends"])
    assert "Version: %s-" % version() in info
    # dh_apache2's dependency on the server's module interface, and the
    # libraries the module links.
    depends = re.search(r"(?m)^Depends: (.*)$", info).group(1)
    for dep in ("apache2-api-", "libxml2", "libcurl4", "libapr1"):
        assert dep in depends, depends
    conffiles = run(["sh", "-c", "dpkg-deb --ctrl-tarfile '%s' | tar -xO ./conffiles" % deb])
    assert set(conffiles.split()) == {"/etc/apache2/mods-available/quendra.load",
                                      "/etc/apache2/mods-available/quendra.conf"}


class SystemApache:
    """The package installed and enabled in the machine's Apache, with the
    test's site on a port of its own; remove() undoes all of it."""

    def __init__(self, workdir, deb):
        self.workdir = workdir
        self.deb = deb
        self.env = apache_env()
        self.pid_file = self.env["APACHE_PID_FILE"]
        self.before = apache_state()
        self.was_running = running_pid(self.pid_file)
        self.started = False
        self.steps = []          # what remove() undoes, last first
        self.port = harness.free_port()
        self.root = workdir / "site"
        self.error_log = workdir / "site-error.log"
        self.args = None

    def install(self):
        self.steps.append("purge")
        run(["apt-get", "install", "-y", "-o", "DPkg::Lock::Timeout=120", str(self.deb)],
            timeout=300, env={"DEBIAN_FRONTEND": "noninteractive"})
        self.steps.append("dismod")
        run(["a2enmod", "quendra"])
        self.root.mkdir()
        (self.root / "index.html").write_bytes(PAGE)
        (self.root / "other.html").write_bytes(PAGE.replace(b"Packaged views", b"Other"))
        harness.make_world_readable(self.root)
        conf = ETC / "conf-available" / (TEST_CONF + ".conf")
        self.steps.append("conf")
        conf.write_text("""# Added by tests/e2e/test_package.py, removed when it ends.
Listen 127.0.0.1:{port}
ServerTokens Full
<VirtualHost 127.0.0.1:{port}>
    ServerName 127.0.0.1
    DocumentRoot "{root}"
    ErrorLog "{log}"
    <Directory "{root}">
        Require all granted
        # Only HTML pages in this directory.
        SetOutputFilter quendra
    </Directory>
</VirtualHost>
""".format(port=self.port, root=self.root, log=self.error_log))
        run(["a2enconf", TEST_CONF])
        return run(["apache2ctl", "configtest"])

    def serve(self):
        if self.was_running:
            run(["apache2ctl", "graceful"])
        else:
            # Started by the test: on its own port only, not on the ports
            # of the machine's ports.conf (something else may hold port 80).
            main = (ETC / "apache2.conf").read_text()
            trimmed, n = re.subn(r"(?m)^\s*Include\s+ports\.conf\s*$", "# (ports.conf left out)", main)
            self.args = []
            if n == 1:
                top = self.workdir / "apache2.conf"
                top.write_text(trimmed)
                self.args = ["-f", str(top)]
            self.steps.append("stop")
            # Started directly, even where systemd would otherwise be asked
            # (the test stops it again itself).
            run(["apache2ctl", "start"], env={"APACHE_ARGUMENTS": " ".join(self.args),
                                              "APACHE_STARTED_BY_SYSTEMD": "1"})
            self.started = True
        deadline = time.monotonic() + 60
        while True:
            if listening(self.port):
                status, headers, _ = get(self.port, "/index.html")
                if "mod_quendra/" in headers.get("Server", ""):
                    return
            if time.monotonic() > deadline:
                pytest.fail("the machine's Apache does not serve the test's site on port %d"
                            % self.port)
            time.sleep(0.2)

    def _stop(self):
        pid = running_pid(self.pid_file)
        run(["apache2ctl", "stop"], check=False,
            env={"APACHE_ARGUMENTS": " ".join(self.args or [])})
        deadline = time.monotonic() + 30
        while pid and Path("/proc/%d" % pid).exists() and time.monotonic() < deadline:
            time.sleep(0.1)

    def remove(self):
        """Undoes every step taken, last first; the problems met."""
        problems = []
        for step in reversed(self.steps):
            try:
                if step == "stop":
                    self._stop()
                elif step == "conf":
                    run(["a2disconf", "-q", TEST_CONF], check=False)
                    (ETC / "conf-available" / (TEST_CONF + ".conf")).unlink(missing_ok=True)
                elif step == "dismod":
                    run(["a2dismod", "-q", "quendra"], check=False)
                    if self.was_running:
                        run(["apache2ctl", "graceful"])
                elif step == "purge":
                    run(["apt-get", "purge", "-y", "-o", "DPkg::Lock::Timeout=120", PACKAGE],
                        timeout=300, env={"DEBIAN_FRONTEND": "noninteractive"})
            except BaseException as e:  # a failed step still lets the others run
                problems.append("%s: %s" % (step, e))
        self.steps = []
        return problems


def remove_leftovers():
    """What a run of this test that was killed left: its conf (which names
    it), the module enabled, the package installed."""
    conf = ETC / "conf-available" / (TEST_CONF + ".conf")
    if not conf.exists():
        return
    run(["a2disconf", "-q", TEST_CONF], check=False)
    conf.unlink()
    run(["a2dismod", "-q", "quendra"], check=False)
    if installed():
        run(["apt-get", "purge", "-y", "-o", "DPkg::Lock::Timeout=120", PACKAGE], timeout=300,
            env={"DEBIAN_FRONTEND": "noninteractive"})


@pytest.fixture(scope="module")
def system_apache(server_dir, deb):
    remove_leftovers()
    if installed():
        pytest.skip("%s is installed on this machine already; the test installs and purges "
                    "its own" % PACKAGE)
    present = [str(p) for p in PACKAGE_PATHS if p.exists()]
    if present:
        pytest.skip("files of a hand install are on this machine (%s); the package "
                    "would replace them" % ", ".join(present))
    a = SystemApache(server_dir, deb)
    # A time-out's SIGTERM still leaves the machine as it was found.
    previous = signal.getsignal(signal.SIGTERM)

    def terminated(signum, frame):
        a.remove()
        if callable(previous):
            previous(signum, frame)
        signal.signal(signum, signal.SIG_DFL)
        os.kill(os.getpid(), signum)

    signal.signal(signal.SIGTERM, terminated)
    try:
        try:
            a.configtest = a.install()
            a.serve()
        except BaseException:
            a.remove()
            raise
        yield a
        a.remove()
    finally:
        signal.signal(signal.SIGTERM, previous)


def test_installed_enabled_and_configtest(system_apache):
    assert "Syntax OK" in system_apache.configtest, system_apache.configtest
    assert (ETC / "mods-enabled" / "quendra.load").is_symlink()
    assert (ETC / "mods-enabled" / "quendra.conf").is_symlink()
    modules = run(["apache2ctl", "-M"])
    assert re.search(r"(?m)^ quendra_module \(shared\)$", modules), modules


def test_server_tokens_full_names_the_module(system_apache):
    _, headers, _ = get(system_apache.port, "/index.html")
    assert "mod_quendra/%s" % version() in headers["Server"].split(), headers["Server"]


@pytest.mark.parametrize("view,needles", [
    ("Medium", [b"Packaged views", b'alt="The logo"', b'href="other.html"']),
    ("Betsie", [b"Packaged views", b'href="/betsie.css"', b"The logo",
                b'href="other.html"']),
])
def test_views_of_the_site(system_apache, view, needles):
    status, headers, body = get(system_apache.port, "/view=%s/index.html" % view)
    assert status == 200, body
    assert headers["Content-Type"].replace(" ", "").lower() == "text/html;charset=utf-8"
    assert body.startswith(HTML401), body[:200]
    assert body.count(TOOLBAR) == 1
    for n in needles:
        assert n in body, (n, body)
    if view == "Betsie":
        assert b"<img" not in body and b"<style" not in body, body


@pytest.mark.parametrize("name", ["betsie", "outline", "links"])
def test_stylesheets_from_the_package(system_apache, name):
    status, headers, body = get(system_apache.port, "/%s.css" % name)
    assert status == 200, body
    assert headers["Content-Type"].startswith("text/css")
    assert body == (harness.SOURCE_DIR / "css" / (name + ".css")).read_bytes()


def test_site_error_log_is_quiet(system_apache):
    for path in ("/view=Medium/index.html", "/view=Betsie/index.html", "/view=Medium/none.html"):
        get(system_apache.port, path)
    text = system_apache.error_log.read_text() if system_apache.error_log.exists() else ""
    noisy = [line for line in text.splitlines()
             if re.search(r"\[(?:\w+:)?(emerg|alert|crit|error|warn)\]", line)]
    assert not noisy, text


def test_removed_leaving_apache_as_found(system_apache):
    a = system_apache
    problems = a.remove()
    assert not problems, problems
    assert not installed()
    assert [str(p) for p in PACKAGE_PATHS if p.exists()] == []
    assert apache_state() == a.before
    assert running_pid(a.pid_file) == a.was_running
    deadline = time.monotonic() + 10
    while listening(a.port) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert not listening(a.port)

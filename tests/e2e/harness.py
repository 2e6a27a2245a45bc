"""End-to-end harness: real httpd servers on loopback ports with the built module.

Runs under Debian's /usr/bin/python3 with python3-pytest.  Everything listens on
loopback: 127.0.0.1 unless a test gives another 127.x address (`host`), and
a client may send from another one (`source`), to play other hosts.

    srv = Httpd(tmpdir, body_conf, docroot=...).start()
    r = srv.get("/view=Medium/index.html")
    srv.stop()

Origin is a plain Apache without the module, ScriptedServer a Python server that
answers with exact bytes.  conftest.py checks every started server's error log
after each test.
"""

import contextlib
import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE_DIR = Path(os.environ.get("QUENDRA_SOURCE_DIR", HERE.parent.parent)).resolve()
sys.path.insert(0, str(SOURCE_DIR / "tools"))

APACHE = "/usr/sbin/apache2"
MODULE_DIR = Path("/usr/lib/apache2/modules")
FIXTURES = HERE / "fixtures"

# The colours the module gives its own text and links (frame paragraphs) in
# the views that keep the page's styles: none in Betsie, Outline and Links.
OWN_TEXT_STYLE = ' style="color: #000 !important; background: #fff !important;"'
OWN_LINK_STYLE = ' style="color: #00e !important; background: #fff !important;"'


def own_style(view, link=False):
    if any(v in view for v in ("Betsie", "Outline", "Links")):
        return ""
    return OWN_LINK_STYLE if link else OWN_TEXT_STYLE


# The module fetches only public addresses unless told otherwise; tests whose
# pages frame or link other loopback servers add this to their configuration.
ALLOW_LOOPBACK_FETCHES = "QuendraFetchAllow 127.0.0.0/8\n"

# The module reads documents of its own server through subrequests, which
# the access log does not show: with mod_log_debug loaded (modules=
# ("log_debug",)), this global configuration writes a line for each one that
# passed its access checks into the error log, at info (Httpd.subrequests).
LOG_SUBREQUESTS = ('LogLevel log_debug:info\n'
                   'LogMessage "subrequest %{REQUEST_URI}" hook=fixups "expr=-T %{IS_SUBREQ}"\n')

# Modules every test server gets (besides the MPM).
BASE_MODULES = ("authz_core", "authz_host", "mime", "dir", "alias", "headers", "env", "filter")

LEVELS = ["emerg", "alert", "crit", "error", "warn", "notice", "info", "debug"] + \
    ["trace%d" % i for i in range(1, 9)]

# Start/stop notices that say nothing about the module.
KNOWN_NOTICES = re.compile(
    r"AH00558|AH00098|AH00112|AH00489|AH00094|AH00491|AH00492|AH00493|AH00169|AH00163")
# A child that died of a signal, or a stuck worker at shutdown. httpd logs a
# child's death at notice level, below what the tests otherwise look at:
# these lines count at every level, and no allowed pattern excuses them.
CRASH = re.compile(r"exit signal|AH00051|AH00052|AH00060|AH00061|Segmentation|Aborted|"
                   r"AH00045|AH00046|still did not exit")

# A sanitised module's report: never allowed, whatever a test expects.
SANITIZER = re.compile(r"runtime error: |ERROR: AddressSanitizer|ERROR: LeakSanitizer|"
                       r"SUMMARY: (?:Address|UndefinedBehavior)Sanitizer")

_LOG_LINE = re.compile(r"^\[[^\]]*\] \[(?:([\w.-]+):)?(\w+)\]")

# Signals httpd's parent does not report when it reaps a child (its own stop
# and restart signals): any other one a child died of is a crash.
NOT_A_CRASH = (signal.SIGTERM, signal.SIGHUP, signal.SIGUSR1, signal.SIGKILL)


# The HTML+ARIA and XHTML+ARIA document types the outputs declare: their
# public identifiers in Debian's w3c-sgml-lib, for onsgmls offline.
W3C_SGML_CATALOG = "/usr/share/xml/w3c-sgml-lib/schema/dtd/sgml.soc"


def onsgmls_command(path):
    """onsgmls reading path against the document types of this machine, offline."""
    cmd = ["onsgmls", "-s", "-E0"]
    if os.path.exists(W3C_SGML_CATALOG):
        cmd += ["-c", W3C_SGML_CATALOG]
    return cmd + [str(path)]


def module_path():
    p = os.environ.get("QUENDRA_MODULE")
    return Path(p) if p else SOURCE_DIR / "build" / "mod_quendra.so"


def free_port(host="127.0.0.1"):
    s = socket.socket()
    s.bind((host, 0))
    port = s.getsockname()[1]
    s.close()
    return port


def listens(pids, port):
    """Whether one of the processes pids listens on TCP port `port` of
    127.0.0.1 (a connect would reach whoever else holds it)."""
    inodes = set()
    try:
        for pid in pids:
            for fd in os.listdir("/proc/%d/fd" % pid):
                try:
                    target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
                except OSError:
                    continue
                if target.startswith("socket:["):
                    inodes.add(target[8:-1])
        lines = Path("/proc/net/tcp").read_text().splitlines()[1:]
    except OSError:
        return False
    want = "0100007F:%04X" % port
    for line in lines:
        f = line.split()
        if f[1] == want and f[3] == "0A" and f[9] in inodes:
            return True
    return False


_ASAN_RUNTIME = {}


def asan_runtime():
    """The AddressSanitizer runtime the built module links, or None."""
    mod = module_path()
    key = str(mod)
    if key not in _ASAN_RUNTIME:
        ldd = ""
        if mod.exists():
            try:
                ldd = subprocess.run(["ldd", key], capture_output=True, text=True).stdout
            except OSError:
                pass
        m = re.search(r"(\S*libasan\.so\S*) => (\S+)", ldd)
        _ASAN_RUNTIME[key] = m.group(2) if m else None
    return _ASAN_RUNTIME[key]


def child_pids(pid):
    """The processes whose parent is `pid`."""
    out = []
    for d in Path("/proc").iterdir():
        if not d.name.isdigit():
            continue
        try:
            fields = (d / "stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            out.append(int(d.name))
    return sorted(out)


def _children(pid):
    """The children of `pid`, zombies included: from the kernel's list of
    each of its threads (cheap, for the check after every test), else from
    a walk of /proc."""
    try:
        out = []
        for task in Path("/proc/%d/task" % pid).iterdir():
            out += [int(c) for c in (task / "children").read_text().split()]
        return sorted(out)
    except OSError:
        return child_pids(pid)


def _clean_env(extra=None, sanitizer_dir=None):
    env = {k: v for k, v in os.environ.items()
           if k.lower() not in ("http_proxy", "https_proxy", "no_proxy", "all_proxy", "ftp_proxy")
           and not k.startswith("APACHE_")}
    env.setdefault("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")
    env["LANG"] = "C"
    # An AddressSanitizer build of the module needs the runtime in httpd itself.
    runtime = asan_runtime()
    if runtime:
        env["LD_PRELOAD"] = runtime
        # httpd's children leave their pools to exit(): leak reports would be
        # httpd's and APR's, not the module's (the unit tests run with leak
        # detection). ASan's reports go to files of their own, which conftest
        # reads after each test: a child that ASan stops leaves no line in
        # the error log. UBSan, loaded with the module, ignores log_path and
        # writes to stderr, that is the error log (or stdout.log before it
        # is open), where SANITIZER lines fail any test.
        asan = [env.get("ASAN_OPTIONS", ""), "detect_leaks=0"]
        ubsan = [env.get("UBSAN_OPTIONS", ""), "print_stacktrace=1", "halt_on_error=0"]
        if sanitizer_dir:
            asan.append("log_path=%s/asan" % sanitizer_dir)
        env["ASAN_OPTIONS"] = ":".join(o for o in asan if o)
        env["UBSAN_OPTIONS"] = ":".join(o for o in ubsan if o)
    if extra:
        env.update(extra)
    return env


def _make_reachable(path):
    """As root, httpd's children run as www-data: let them traverse and read
    directories under /tmp that pytest created private."""
    if os.getuid() != 0:
        return
    path = Path(path).resolve()
    tmp = Path(tempfile.gettempdir()).resolve()
    for p in [path] + list(path.parents):
        if p == tmp or tmp not in p.parents:
            break
        try:
            st = p.stat()
            if st.st_uid == 0 and (st.st_mode & 0o005) != 0o005:
                os.chmod(p, st.st_mode | 0o005)
        except OSError:
            pass


def make_world_readable(tree):
    """Make a whole tree readable by the server's children (root runs only)."""
    if os.getuid() != 0:
        return
    tree = Path(tree)
    _make_reachable(tree)
    for dirpath, dirnames, filenames in os.walk(tree):
        os.chmod(dirpath, 0o755)
        for f in filenames:
            fp = os.path.join(dirpath, f)
            if not os.path.islink(fp):
                os.chmod(fp, os.stat(fp).st_mode | 0o044)


def write_tree(root, files):
    """Write `files` ({relative path: bytes or text}) below `root`, the
    directories they need included, readable by the server's children.
    Returns root."""
    root = Path(root)
    root.mkdir(parents=True, exist_ok=True)
    for name, body in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(body, str):
            path.write_text(body)
        else:
            path.write_bytes(body)
    make_world_readable(root)
    return root


def serving(server):
    """A fixture's server: started, given to the tests, stopped when the
    fixture ends (`yield from harness.serving(Httpd(...))`). A server of a
    test's own that is no context manager is only stopped."""
    if not hasattr(server, "__enter__"):
        try:
            yield server
        finally:
            server.stop()
        return
    with server:
        yield server


def serving_all(servers):
    """Like serving, for a {name: server} mapping: all started, all stopped."""
    with contextlib.ExitStack() as stack:
        for srv in servers.values():
            stack.enter_context(srv)
        yield servers


class Headers:
    """Response headers: case-insensitive, repeated names kept in order."""

    def __init__(self, pairs):
        self.pairs = list(pairs)

    def get(self, name, default=None):
        n = name.lower()
        for k, v in self.pairs:
            if k.lower() == n:
                return v
        return default

    def get_all(self, name):
        n = name.lower()
        return [v for k, v in self.pairs if k.lower() == n]

    def __getitem__(self, name):
        v = self.get(name)
        if v is None:
            raise KeyError(name)
        return v

    def __contains__(self, name):
        return self.get(name) is not None

    def __repr__(self):
        return "Headers(%r)" % (self.pairs,)


_SKIP_MARKUP = re.compile(
    r'<div id="quendra-skip"[^>]*>.*?</div>\n'
    r'|<(span|div) id="quendra-content"(?: tabindex="-1")?></\1>'
    r'|(?:<div>)?<a name="quendra-content"(?: tabindex="-1")?></a>(?:</div>)?'
    r'| id="quendra-content"(?: tabindex="-1")?')


def without_skip(text):
    """text without the skip block and its target (see Response.text)."""
    return _SKIP_MARKUP.sub("", text)


class Response:
    def __init__(self, status, headers, body, version="HTTP/1.1", reason=""):
        self.status = status
        self.headers = headers
        self.body = body
        self.version = version
        self.reason = reason

    @property
    def text(self):
        """The body as text, without the skip block and its target, which
        every view writes (the tests of everything else compare the page's
        own output); full_text has them."""
        return without_skip(self.full_text)

    @property
    def full_text(self):
        return self.body.decode("utf-8", "replace")

    @property
    def chunked(self):
        return "chunked" in (self.headers.get("Transfer-Encoding") or "").lower()

    def __repr__(self):
        return "<Response %d %d bytes>" % (self.status, len(self.body))


def parse_response(raw, head_request=False):
    """Parse a whole HTTP/1.x response read off a socket (chunked, length or close)."""
    head, sep, rest = raw.partition(b"\r\n\r\n")
    if not sep:
        raise ValueError("no end of headers in %r" % raw[:200])
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ", 2)
    version, status = parts[0], int(parts[1])
    reason = parts[2] if len(parts) > 2 else ""
    pairs = []
    for line in lines[1:]:
        k, _, v = line.partition(":")
        pairs.append((k.strip(), v.strip()))
    h = Headers(pairs)
    if head_request or status in (204, 304) or 100 <= status < 200:
        body = b""
    elif "chunked" in (h.get("Transfer-Encoding") or "").lower():
        body = b""
        while True:
            size_line, _, rest = rest.partition(b"\r\n")
            size = int(size_line.split(b";")[0].strip() or b"0", 16)
            if size == 0:
                break
            body += rest[:size]
            if len(rest) < size + 2:
                raise ValueError("chunked body cut off")
            rest = rest[size + 2:]
    elif h.get("Content-Length") is not None:
        body = rest[:int(h.get("Content-Length"))]
    else:
        body = rest
    return Response(status, h, body, version, reason)


def _recv_all(sock):
    chunks = []
    while True:
        b = sock.recv(65536)
        if not b:
            break
        chunks.append(b)
    return b"".join(chunks)


def _target_host(proxy):
    """Host:port of an origin given as a server object or a text."""
    if isinstance(proxy, str):
        return proxy
    return "%s:%d" % (getattr(proxy, "host", "127.0.0.1"), proxy.port)


_RUNNING = []          # every server started and not yet stopped
_STARTED = []          # every server started in this process, for the log check
_lock = threading.Lock()

# -- servers outliving their test run --------------------------------------
# A run killed from outside (CTest's time-out, a lost terminal) must not leave
# its servers listening. Each server gets SIGTERM when the process that
# started it dies (setpriv --pdeathsig, util-linux, essential on Debian), and
# is listed in SERVER_DIR; the next run stops any listed server whose runner
# is gone (reap_orphans). conftest stops them all on SIGTERM itself.
# Runs go on at once (CTest starts one per test file, and other checkouts
# run theirs): an entry's name says whose it is, server pid, runner pid and
# runner start time, so no run ever rewrites or removes the entry of a run
# that is still there, and the one reaper that removes an orphan's entry is
# the one that stops it.
SETPRIV = shutil.which("setpriv")
SERVER_DIR = Path(tempfile.gettempdir()) / ("quendra-e2e-servers-%d" % os.getuid())


def _start_time(pid):
    """A process's start time (to tell a reused pid), or None when it is gone
    or a zombie."""
    try:
        fields = Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None
    return None if fields[0] in ("Z", "X") else fields[19]


def dies_with_this_process(cmd):
    """`cmd` so that it gets SIGTERM when this process dies (when started from
    the main thread: the signal follows the thread that started it)."""
    if SETPRIV and threading.current_thread() is threading.main_thread():
        return [SETPRIV, "--pdeathsig", "TERM", "--"] + list(cmd)
    return list(cmd)


def listing_name(server_pid, owner_pid, owner_start):
    return "%d.%d.%s" % (server_pid, owner_pid, owner_start)


def _register(srv):
    SERVER_DIR.mkdir(mode=0o700, exist_ok=True)
    entry = SERVER_DIR / listing_name(srv.proc.pid, os.getpid(), _start_time(os.getpid()))
    # Written whole before it has its name: a reaper never reads half of it.
    tmp = SERVER_DIR / (".%s.tmp" % entry.name)
    tmp.write_text("%s\n" % srv.conf_path)
    os.replace(tmp, entry)
    srv.listed = entry


def _unregister(srv):
    entry, srv.listed = srv.listed, None
    if entry is not None:
        try:
            entry.unlink()
        except OSError:
            pass


def reap_orphans():
    """Kill the process groups of listed servers whose runner is gone.
    Returns the pids of the servers stopped."""
    reaped = []
    if not SERVER_DIR.is_dir():
        return reaped
    for entry in SERVER_DIR.iterdir():
        try:
            pid, owner, owner_start = entry.name.split(".")
            pid, owner = int(pid), int(owner)
        except ValueError:
            continue            # not an entry (one being written)
        if _start_time(owner) == owner_start:
            continue            # its runner still runs: not ours to touch
        try:
            conf = entry.read_text().strip()
            # Whoever removes it stops the server: one reaper of those at work.
            entry.unlink()
        except OSError:
            continue
        try:
            cmdline = Path("/proc/%d/cmdline" % pid).read_bytes().split(b"\0")
        except OSError:
            cmdline = []
        if _start_time(pid) and conf.encode() in cmdline:
            try:
                os.killpg(pid, signal.SIGKILL)
                reaped.append(pid)
            except OSError:
                pass
    return reaped


def stop_all(timeout=10):
    """Stop every running server at once (on SIGTERM): a SIGTERM to each,
    then SIGKILL to the groups of those still there after `timeout`."""
    with _lock:
        servers = [s for s in _RUNNING if s.proc is not None]
    for srv in servers:
        if srv.proc.poll() is None:
            srv.proc.send_signal(signal.SIGTERM)
    deadline = time.time() + timeout
    for srv in servers:
        try:
            srv.proc.wait(timeout=max(0.1, deadline - time.time()))
        except subprocess.TimeoutExpired:
            pass
        srv.stop()


def stop_servers_in(directory):
    """Stop the servers still running from below `directory` before it is
    removed: what they write as they stop is kept for the next check."""
    directory = Path(directory).resolve()
    with _lock:
        servers = list(_RUNNING)
    for srv in servers:
        if directory == srv.dir.resolve() or directory in srv.dir.resolve().parents:
            srv.stop()


class _PortTaken(Exception):
    pass


class _HTTP10Connection(http.client.HTTPConnection):
    _http_vsn = 10
    _http_vsn_str = "HTTP/1.0"


class Httpd:
    """An Apache httpd with the built module, configured from `body_conf`."""

    with_quendra = True

    def __init__(self, tmpdir, body_conf, docroot=None, modules=(), mpm="event", threads=25,
                 server_name="127.0.0.1", extra_global="", log_level="warn",
                 quendra_first=False, check_log=True, env=None, host="127.0.0.1", port=None,
                 other_ports=None):
        assert host.startswith("127."), host
        self.host = host
        self.dir = Path(tmpdir)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.docroot = Path(docroot) if docroot else self.dir / "htdocs"
        self.docroot.mkdir(parents=True, exist_ok=True)
        self.body_conf = body_conf
        self.modules = tuple(modules)
        self.mpm = mpm
        self.threads = threads
        self.server_name = server_name
        self.extra_global = extra_global
        self.log_level = log_level
        self.quendra_first = quendra_first
        self.check_log = check_log
        self.env = env
        self.port = port or free_port(host)
        self.fixed_port = port is not None
        # Called with the server whenever its port is chosen again at start:
        # a test that listens on more ports of its own (each from free_port)
        # chooses them again too, and rewrites what names them.
        self.other_ports = other_ports
        self.conf_path = self.dir / "httpd.conf"
        self.error_log = self.dir / "error.log"
        self.access_log = self.dir / "access.log"
        self.proc = None
        self.exited = None          # how the parent ended when nobody stopped it
        self.listed = None          # its entry in SERVER_DIR while it runs
        self._exit_reported = False
        self.log_checked = 0        # error-log offset up to which conftest has checked
        # What conftest has not checked yet, kept in memory from the files
        # when they may go (a new start, the test directory removed): the
        # lines a server writes while it stops are checked after that.
        self._held_log = ""
        self._held_reports = []
        self._held_notes = []       # problems seen outside the log (a stop that failed)
        self._write_conf()

    # -- configuration ----------------------------------------------------
    def _load_lines(self):
        mods = ["mpm_" + self.mpm] + list(BASE_MODULES)
        for m in self.modules:
            if m not in mods:
                mods.append(m)
        lines = []
        quendra = 'LoadModule quendra_module "%s"' % module_path()
        placed = False
        for m in mods:
            if self.with_quendra and self.quendra_first and not placed and m.startswith("proxy"):
                lines.append(quendra)
                placed = True
            lines.append("LoadModule %s_module %s/mod_%s.so" % (m, MODULE_DIR, m))
        if self.with_quendra and not placed:
            lines.append(quendra)
        return "\n".join(lines)

    def _mpm_conf(self):
        if self.mpm == "prefork":
            return "StartServers 2\nMinSpareServers 1\nMaxSpareServers 4\nMaxRequestWorkers %d\n" \
                % max(self.threads, 4)
        return ("StartServers 1\nServerLimit 2\nThreadLimit %d\nThreadsPerChild %d\n"
                "MinSpareThreads 1\nMaxSpareThreads %d\nMaxRequestWorkers %d\n"
                % (self.threads, self.threads, self.threads * 2, self.threads * 2))

    def conf_text(self):
        user = "User www-data\nGroup www-data\n" if os.getuid() == 0 else ""
        return f"""# generated by tests/e2e/harness.py
ServerRoot "{self.dir}"
DefaultRuntimeDir "{self.dir}"
PidFile "{self.dir}/httpd.pid"
Listen {self.host}:{self.port}
ServerName {self.server_name}
{user}{self._load_lines()}
{self._mpm_conf()}
ErrorLog "{self.error_log}"
LogLevel {self.log_level}
LogFormat "%h \\"%r\\" %U %q %>s %b \\"%{{Accept-Encoding}}i\\"" e2e
CustomLog "{self.access_log}" e2e
TypesConfig /etc/mime.types
AddType text/html .html .htm
DirectoryIndex index.html
Timeout 30
KeepAlive On
{self.extra_global}
DocumentRoot "{self.docroot}"
<Directory />
    AllowOverride None
    Require all granted
</Directory>
{self.body_conf}
"""

    def _write_conf(self):
        self.conf_path.write_text(self.conf_text())

    # -- life cycle -------------------------------------------------------
    def configtest(self):
        p = subprocess.run([APACHE, "-t", "-f", str(self.conf_path)], capture_output=True,
                           text=True, env=_clean_env(self.env, self._sanitizer_dir()),
                           timeout=60)
        return p.returncode, p.stdout + p.stderr

    def start(self):
        self._write_conf()
        _make_reachable(self.dir)
        _make_reachable(self.docroot)
        rc, out = self.configtest()
        if rc != 0:
            raise RuntimeError("apache2 -t failed for %s:\n%s" % (self.conf_path, out))
        for attempt in range(5):
            try:
                return self._start_once()
            except _PortTaken:
                # Another test process took the port between probe and bind.
                if self.fixed_port:
                    raise RuntimeError("port %d taken on %s" % (self.port, self.host))
                self.port = free_port(self.host)
                if self.other_ports:
                    self.other_ports(self)
                self._write_conf()
        raise RuntimeError("no free port for httpd")

    def _start_once(self):
        self.hold_unchecked()
        for f in (self.error_log, self.access_log, self.dir / "stdout.log", self.dir / "httpd.pid"):
            if f.exists():
                f.unlink()
        self.log_checked = 0
        self.__dict__.setdefault("_sanitizer_seen", {})["stdout.log"] = 0
        self.exited = None
        self._exit_reported = False
        with open(self.dir / "stdout.log", "ab") as out:
            self.proc = subprocess.Popen(
                dies_with_this_process([APACHE, "-f", str(self.conf_path), "-DFOREGROUND"]),
                env=_clean_env(self.env, self._sanitizer_dir()), stdin=subprocess.DEVNULL,
                stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        _register(self)
        with _lock:
            _RUNNING.append(self)
            if self not in _STARTED:
                _STARTED.append(self)
        deadline = time.time() + 30
        while time.time() < deadline:
            if self.proc.poll() is not None:
                _unregister(self)
                self.proc = None
                with _lock:
                    _RUNNING.remove(self)
                    _STARTED.remove(self)
                early = self.error_log_text() + (self.dir / "stdout.log").read_text(errors="replace")
                if "AH00072" in early or "Address already in use" in early:
                    raise _PortTaken()
                raise RuntimeError("httpd exited at start:\n%s" % early)
            # The pid file is written once the listener is bound: before that
            # a connect could reach whoever else holds the port.
            if (self.dir / "httpd.pid").exists():
                try:
                    socket.create_connection((self.host, self.port), timeout=1).close()
                    return self
                except OSError:
                    pass
            time.sleep(0.05)
        self.stop()
        raise RuntimeError("httpd did not listen on %d:\n%s" % (self.port, self.error_log_text()))

    def stop(self):
        """Stop the server; its logs are then final, and kept for the next
        check (hold_unchecked) whatever becomes of the files."""
        if self.proc is None:
            return
        self._note_exit()
        pid = self.proc.pid
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                rc = self.proc.wait(timeout=20)
                if rc != 0:
                    self._held_notes.append("httpd (pid %d) stopped with %s" % (
                        pid, ("signal %d" % -rc) if rc < 0 else ("exit status %d" % rc)))
            except subprocess.TimeoutExpired:
                os.killpg(pid, signal.SIGKILL)
                self.proc.wait()
                self._held_notes.append("httpd (pid %d) did not stop within 20 s of a SIGTERM"
                                        % pid)
        # What of its group outlived the parent (the children of one that
        # died, a child httpd gave up on, a CGI) goes with it.
        try:
            os.killpg(pid, signal.SIGKILL)
        except OSError:
            pass
        self.hold_unchecked()
        _unregister(self)
        self.proc = None
        with _lock:
            if self in _RUNNING:
                _RUNNING.remove(self)

    def __enter__(self):
        return self.start() if self.proc is None else self

    def __exit__(self, *exc):
        self.stop()

    @property
    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def hold_unchecked(self):
        """Keep in memory what of the error log and sanitizer reports the
        checks have not read yet, for the next check_servers()."""
        text = self.error_log_text()
        since = min(self.log_checked, len(text))
        self._held_log += text[since:]
        self.log_checked = len(text)
        self._held_reports += self.sanitizer_reports()

    def crashed_children(self):
        """{pid: signal} of the children that died of a crash and that the
        parent has not reaped yet (zombies)."""
        out = {}
        if not self.running:
            return out
        for pid in _children(self.proc.pid):
            try:
                fields = Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()
            except OSError:
                continue
            sig = int(fields[49]) & 0x7f if fields[0] in ("Z", "X") and len(fields) > 49 else 0
            if sig and sig not in NOT_A_CRASH:
                out[pid] = sig
        return out

    def await_crash_lines(self, timeout=10):
        """httpd logs a child's crash only when it reaps the child, in its
        maintenance round once a second: by then the test that was running
        has ended, and the line would fail the next one. Wait for the line of
        each crashed child not reaped yet, so that the check after the test
        has it (or says so itself)."""
        pending = self.crashed_children()
        deadline = time.time() + timeout
        while pending:
            text = self.error_log_text()[self.log_checked:]
            for pid in [p for p in pending if re.search(r"child pid %d exit signal" % p, text)]:
                del pending[pid]
            if not pending or time.time() >= deadline:
                break
            time.sleep(0.05)
        for pid, sig in sorted(pending.items()):
            self._held_notes.append("child pid %d died of signal %d; httpd (pid %d) did not "
                                    "report it within %d s" % (pid, sig, self.proc.pid, timeout))

    def _note_exit(self):
        if self.proc is not None and self.exited is None and self.proc.poll() is not None:
            rc = self.proc.returncode
            self.exited = "httpd (pid %d) ended by itself: %s" % (
                self.proc.pid, ("signal %d" % -rc) if rc < 0 else ("exit status %d" % rc))

    # -- requests ---------------------------------------------------------
    def url(self, path="/"):
        return "http://%s:%d%s" % (self.host, self.port, path)

    def get(self, path="/", headers=None, method="GET", proxy=None, raw_target=None,
            http10=False, body=None, timeout=120, source=None):
        """One request on a fresh connection.  `proxy` (an origin server or
        "host:port") sends `path` in absolute form for that origin, as a client
        of a forward proxy does; `raw_target` sends those exact bytes as the
        request target; `source` is the client's own loopback address."""
        headers = dict(headers or {})
        if raw_target is not None or (proxy is not None and http10):
            target = raw_target if raw_target is not None else \
                ("http://%s%s" % (_target_host(proxy), path)).encode()
            if isinstance(target, str):
                target = target.encode()
            host = _target_host(proxy) if proxy is not None else "%s:%d" % (self.host, self.port)
            req = [b"%s %s %s" % (method.encode(), target,
                                  b"HTTP/1.0" if http10 else b"HTTP/1.1")]
            if not any(k.lower() == "host" for k in headers):
                req.append(b"Host: " + host.encode())
            if not http10 and not any(k.lower() == "connection" for k in headers):
                req.append(b"Connection: close")
            for k, v in headers.items():
                req.append(("%s: %s" % (k, v)).encode("latin-1"))
            data = b"\r\n".join(req) + b"\r\n\r\n" + (body or b"")
            return parse_response(self.raw_request(data, timeout=timeout, source=source),
                                  head_request=(method == "HEAD"))
        cls = _HTTP10Connection if http10 else http.client.HTTPConnection
        conn = cls(self.host, self.port, timeout=timeout,
                   source_address=(source, 0) if source else None)
        try:
            if proxy is not None:
                host = _target_host(proxy)
                target = "http://%s%s" % (host, path)
                conn.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
                if not any(k.lower() == "host" for k in headers):
                    conn.putheader("Host", host)
            else:
                conn.putrequest(method, path, skip_accept_encoding=True)
            for k, v in headers.items():
                conn.putheader(k, v)
            if body is not None:
                conn.putheader("Content-Length", str(len(body)))
            conn.endheaders(body)
            resp = conn.getresponse()
            data = resp.read()
            version = "HTTP/1.1" if resp.version == 11 else "HTTP/1.0"
            return Response(resp.status, Headers(resp.getheaders()), data, version, resp.reason)
        finally:
            conn.close()

    def connect(self, timeout=120, source=None):
        """A client socket connected to the server, from `source` if given."""
        assert source is None or source.startswith("127."), source
        return socket.create_connection((self.host, self.port), timeout=timeout,
                                        source_address=(source, 0) if source else None)

    def raw_request(self, data, timeout=120, source=None):
        """Send exact bytes, read until the server closes the connection."""
        with self.connect(timeout, source) as s:
            s.sendall(data)
            return _recv_all(s)

    # -- logs ---------------------------------------------------------------
    def _sanitizer_dir(self):
        """Where a sanitised module's reports go (the children, www-data when
        run as root, must be able to create files there)."""
        if not asan_runtime():
            return None
        d = self.dir / "sanitizer"
        d.mkdir(exist_ok=True)
        os.chmod(d, 0o1777)
        return d

    def sanitizer_reports(self):
        """AddressSanitizer reports (report files) and sanitizer lines on
        httpd's own stderr (stdout.log) written since the last call."""
        seen = self.__dict__.setdefault("_sanitizer_seen", {})
        out = []
        stdout_log = self.dir / "stdout.log"
        try:
            text = stdout_log.read_text(errors="replace")
        except OSError:
            text = ""
        # stdout.log starts afresh with each start of the server.
        since = seen.get("stdout.log", 0) if len(text) >= seen.get("stdout.log", 0) else 0
        lines = [l for l in text[since:].splitlines() if SANITIZER.search(l)]
        if lines:
            out.append("%s:\n%s" % (stdout_log, "\n".join(lines)))
        seen["stdout.log"] = len(text)
        d = self.dir / "sanitizer"
        if not d.is_dir():
            return out
        for f in sorted(d.iterdir()):
            try:
                text = f.read_text(errors="replace")
            except OSError:
                continue
            since = seen.get(f.name, 0)
            if len(text) > since and text[since:].strip():
                out.append("%s:\n%s" % (f, text[since:].strip()))
            seen[f.name] = len(text)
        return out

    def error_log_text(self):
        try:
            return self.error_log.read_text(errors="replace")
        except OSError:
            return ""

    def _log_entries(self, since=0, text=None):
        """(severity, line) for each line of the error log from offset
        `since` (or of `text`), severity an index into LEVELS.  Lines in no
        log format (something written to stderr, such as library
        diagnostics) and unknown levels count as errors."""
        error = LEVELS.index("error")
        if text is None:
            text = self.error_log_text()[since:]
        for line in text.splitlines():
            if not line.strip():
                continue
            m = _LOG_LINE.match(line)
            level = m.group(2) if m else "error"
            yield (LEVELS.index(level) if level in LEVELS else error), line

    def error_log_lines(self, min_level="warn", since=0):
        """Lines of the error log at `min_level` or more severe (LEVELS[-1]:
        every line)."""
        limit = LEVELS.index(min_level)
        return [line for level, line in self._log_entries(since) if level <= limit]

    def crash_lines(self, since=0):
        """Lines at any level that tell of a crash or a sanitizer report."""
        return [line for _, line in self._log_entries(since)
                if CRASH.search(line) or SANITIZER.search(line)]

    def access_log_lines(self):
        try:
            return self.access_log.read_text(errors="replace").splitlines()
        except OSError:
            return []

    def subrequests(self, since=0):
        """Paths of the subrequests logged through LOG_SUBREQUESTS after the
        error log's offset since."""
        return re.findall(r"subrequest (/\S*)", self.error_log_text()[since:])

    def access_paths(self):
        """Request paths (%U) of the access log, in order."""
        out = []
        for line in self.access_log_lines():
            m = re.match(r'^\S+ "[^"]*" (\S+) ', line)
            if m:
                out.append(m.group(1))
        return out

    def wait_access_line(self, target, since=0, timeout=5):
        """The first access-log line from index `since` for a request whose
        target is `target`, or None. The log is written after the response:
        a count taken after the last response may miss a line still to come,
        so tests find their own request by its target."""
        deadline = time.time() + timeout
        while True:
            for line in self.access_log_lines()[since:]:
                m = re.match(r'^\S+ "\S+ (\S+)', line)
                if m and m.group(1) == target:
                    return line
            if time.time() >= deadline:
                return None
            time.sleep(0.02)

    def wait_access_lines(self, n, timeout=5):
        """The access log is written after the response: wait for n lines."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            lines = self.access_log_lines()
            if len(lines) >= n:
                return lines
            time.sleep(0.02)
        return self.access_log_lines()

    def settled_access_lines(self, quiet=0.5, timeout=10):
        """The access log once no line has come for `quiet` seconds: the
        lines of responses already sent are in it by then (a count taken at
        once may miss some still to come, written after their response)."""
        deadline = time.time() + timeout
        lines, since = self.access_log_lines(), time.time()
        while time.time() < deadline:
            time.sleep(0.02)
            now = self.access_log_lines()
            if len(now) != len(lines):
                lines, since = now, time.time()
            elif time.time() - since >= quiet:
                break
        return lines

    def log_problems(self, since=0, allow=(), allow_all=False, text=None):
        """Error-log lines that fail a test: a crash or a sanitizer report at
        any level, whatever is allowed; else lines at warn or above that are
        neither known start/stop notices nor matched by an `allow` pattern
        (with `allow_all`: none). Of the log from `since`, or of `text`."""
        warn = LEVELS.index("warn")
        bad = []
        for level, line in self._log_entries(since, text):
            if CRASH.search(line) or SANITIZER.search(line):
                bad.append(line)
            elif level <= warn and not allow_all and not KNOWN_NOTICES.search(line) \
                    and not any(re.search(p, line) for p in allow):
                bad.append(line)
        return bad


def check_servers(allow=(), allow_all=False):
    """What fails a test in every server started so far, from where the last
    check stopped: log_problems() of each error log (servers started with
    check_log=False: crashes only), with what the server wrote while it
    stopped (kept by stop()), a crashed child httpd has not reaped yet,
    sanitizer reports, a parent process that ended without being stopped
    or that failed to stop."""
    problems = []
    for srv in list(_STARTED):
        srv.await_crash_lines()
        problems.extend(srv._held_reports + srv.sanitizer_reports())
        srv._held_reports = []
        text = srv.error_log_text()
        since = min(srv.log_checked, len(text))
        srv.log_checked = len(text)
        unchecked, srv._held_log = srv._held_log + text[since:], ""
        quiet = allow_all or not srv.check_log
        problems.extend("%s: %s" % (srv.error_log, line)
                        for line in srv.log_problems(text=unchecked, allow=allow, allow_all=quiet))
        problems.extend("%s: %s" % (srv.dir, note) for note in srv._held_notes)
        srv._held_notes = []
        srv._note_exit()
        if srv.exited and not srv._exit_reported:
            srv._exit_reported = True
            problems.append("%s: %s" % (srv.dir, srv.exited))
    return problems


PROXY_MODULES = ("proxy", "proxy_http")


def forward_proxy_conf(quendra=True, timeout_ms=None):
    """Configuration of a forward proxy (load PROXY_MODULES) for loopback
    targets only: any other is refused before a connection is made. With
    `quendra` its responses go through the module, whose own fetches wait
    `timeout_ms` when given."""
    inside = ""
    if quendra:
        inside = "    SetOutputFilter quendra\n    QuendraAddHandler proxy-server\n"
        if timeout_ms is not None:
            inside += "    QuendraHTTPTimeout %d\n" % timeout_ms
    return r"""
ProxyRequests On
ProxyVia Off
<Proxy "*">
    Require ip 127.0.0.1
%s</Proxy>
<ProxyMatch "^(?!http://(127\.0\.0\.1|localhost)(:[0-9]+)?([/?]|$))">
    Require all denied
</ProxyMatch>
""" % inside


# Other spellings of 127.0.0.1 as a URL's host, with the statuses a proxy
# whose guard does not list them may answer: httpd itself answers 400 for a
# host of digits and dots that is not a plain dotted quad (2130706433,
# 127.1), before any proxy section; the others reach the sections.
LOOPBACK_SPELLINGS = [("localhost", (403,)), ("0x7f000001", (403,)), ("[::1]", (403,)),
                      ("2130706433", (400, 403)), ("127.1", (400, 403))]


def _resolves_to(name, address):
    try:
        found = socket.getaddrinfo(name, None, socket.AF_INET, socket.SOCK_STREAM)
    except OSError:
        return False
    return bool(found) and all(a[4][0] == address for a in found)


def loopback_names(address="127.0.0.1"):
    """Names other than "localhost" that resolve to `address` here: those of
    /etc/hosts (the machine's own name, often), and "LocalHost", which the
    hosts file matches as localhost wherever that is listed (Debian always
    lists it). A proxy guard that a name can get past is no guard."""
    names = []
    try:
        lines = Path("/etc/hosts").read_text(errors="replace").splitlines()
    except OSError:
        lines = []
    for line in lines:
        fields = line.split("#")[0].split()
        for name in fields[1:]:
            if name.lower() != "localhost" and name not in names and _resolves_to(name, address):
                names.append(name)
    return names[:2] + [n for n in ("LocalHost",) if _resolves_to(n, address)]


def forward_proxy(tmpdir, quendra=True, timeout_ms=None, conf="", modules=(), **kw):
    """A forward proxy of forward_proxy_conf(), after the configuration
    `conf` of a test's own."""
    return Httpd(tmpdir, conf + forward_proxy_conf(quendra, timeout_ms),
                 modules=PROXY_MODULES + tuple(modules), **kw)


class Origin(Httpd):
    """A plain Apache without the module serving a docroot on its own port."""

    with_quendra = False

    def __init__(self, tmpdir, docroot, conf="", modules=("deflate", "setenvif"), **kw):
        super().__init__(tmpdir, conf, docroot=docroot, modules=modules, **kw)


def configtest(tmpdir, body_conf, **kw):
    """(rc, output) of `apache2 -t` for a configuration, for directive errors."""
    return Httpd(tmpdir, body_conf, **kw).configtest()


class ScriptedServer:
    """A loopback server answering each connection from a script.

    `script` is a list of pieces sent in order after the request head was read,
    each (bytes, pause_seconds) or bytes, a callable giving such a piece when
    its turn comes (to wait for the test), or one of STALL (keep the connection
    open and silent), RESET (close with a TCP reset), CLOSE (close at once);
    a piece CLOSE as the whole script closes before reading the request.  Or
    a callable (request_bytes, index) -> such a list, index counting
    connections from 0.
    """

    STALL = "stall"
    RESET = "reset"
    CLOSE = "close"

    def __init__(self, script, stall_seconds=30, host="127.0.0.1"):
        assert host.startswith("127."), host
        self.host = host
        self.script = script
        self.stall_seconds = stall_seconds
        self.connections = 0
        self.requests = []
        self._stop = threading.Event()
        self._sock = socket.socket()
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind((host, 0))
        self._sock.listen(64)
        self._sock.settimeout(0.2)
        self.port = self._sock.getsockname()[1]
        self._threads = []
        self._accept = threading.Thread(target=self._loop, daemon=True)

    def start(self):
        self._accept.start()
        return self

    def url(self, path="/"):
        return "http://%s:%d%s" % (self.host, self.port, path)

    def _loop(self):
        while not self._stop.is_set():
            try:
                c, _ = self._sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            idx = self.connections
            self.connections += 1
            t = threading.Thread(target=self._serve, args=(c, idx), daemon=True)
            self._threads.append(t)
            t.start()

    def _serve(self, c, idx):
        try:
            script = self.script
            if script == self.CLOSE or script == [self.CLOSE]:
                c.close()
                return
            c.settimeout(10)
            req = b""
            while b"\r\n\r\n" not in req:
                b = c.recv(65536)
                if not b:
                    break
                req += b
            self.requests.append(req)
            if callable(script):
                script = script(req, idx)
            for piece in script:
                if callable(piece):
                    piece = piece()
                if piece == self.STALL:
                    self._stop.wait(self.stall_seconds)
                    break
                if piece == self.RESET:
                    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                    break
                if piece == self.CLOSE:
                    break
                data, pause = (piece, 0) if isinstance(piece, bytes) else piece
                c.sendall(data)
                if pause:
                    time.sleep(pause)
        except OSError:
            pass
        finally:
            try:
                c.close()
            except OSError:
                pass

    def stop(self):
        self._stop.set()
        try:
            self._sock.close()
        except OSError:
            pass
        for t in self._threads:
            t.join(timeout=2)

    def __enter__(self):
        if not self._accept.is_alive():
            self.start()
        return self

    def __exit__(self, *exc):
        self.stop()


def http_response(body, content_type="text/html", status="200 OK", extra=b""):
    """A complete HTTP/1.0 response with a Content-Length, for scripts."""
    if isinstance(body, str):
        body = body.encode()
    return (b"HTTP/1.0 %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n%s\r\n" %
            (status.encode(), content_type.encode(), len(body), extra)) + body


# -- corpus -------------------------------------------------------------------

def corpus_dir():
    """$QUENDRA_CORPUS, else ../shared/corpus next to the source tree."""
    if os.environ.get("QUENDRA_CORPUS"):
        return Path(os.environ["QUENDRA_CORPUS"])
    return SOURCE_DIR.parent / "shared" / "corpus"


def require_corpus():
    """The corpus directory, or skip the test when it is absent."""
    import pytest
    d = corpus_dir()
    if not (d / "pages").is_dir():
        pytest.skip("corpus not found at %s: the real-page sweep needs ../shared/corpus" % d)
    return d


def corpus_pages():
    d = corpus_dir() / "pages"
    return sorted(d.glob("*.html")) if d.is_dir() else []


def loopback_corpus(dest, origin_base, src=None):
    """Copy the corpus pages to `dest` with every absolute http(s) URL pointed
    at `origin_base` + "/ext/<host>/<path>".  Returns the list of copied files."""
    from loopback_corpus import rewrite_tree
    return rewrite_tree(Path(src) if src else corpus_dir() / "pages", Path(dest), origin_base)


def copy_tree(src, dest):
    shutil.copytree(src, dest, dirs_exist_ok=True)
    return Path(dest)

"""memcached and redis-server on a free loopback port, for the shared title
cache's tests and benchmarks.  Debian's daemons, started in the foreground
by the test and stopped by it; nothing persists.

    with Memcached() as mc:          # mc.setting == "memcache:127.0.0.1:<port>"
        ...
    Memcached.missing()              # a reason to skip, or None
"""

import os
import pwd
import shutil
import subprocess
import time
from pathlib import Path

import harness
import processes  # tools/, on the path through harness


class Daemon:
    binary = None
    provider = None       # the socache provider's name
    package = None

    def __init__(self, workdir):
        self.workdir = Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        self.port = harness.free_port()
        self.proc = None
        self.log = self.workdir / ("%s.log" % self.provider)

    @classmethod
    def missing(cls):
        if shutil.which(cls.binary) is None and not Path("/usr/bin", cls.binary).exists():
            return ("%s not installed (Debian package %s; scripts/install-deps.sh installs it)"
                    % (cls.binary, cls.package))
        return None

    @property
    def setting(self):
        return "%s:127.0.0.1:%d" % (self.provider, self.port)

    def argv(self):
        raise NotImplementedError

    def start(self):
        # The port was free when probed; another process (other test files,
        # other checkouts) may bind it before the daemon does: then the daemon
        # gives up and another port is tried.
        for _ in range(5):
            if self._start_once():
                return self
            self.port = harness.free_port()
        raise RuntimeError("%s found no free port" % self.binary)

    def _start_once(self):
        mark = self.log.stat().st_size if self.log.exists() else 0
        self.proc = subprocess.Popen(self.argv(), stdin=subprocess.DEVNULL,
                                     stdout=open(self.log, "ab"), stderr=subprocess.STDOUT,
                                     start_new_session=True)
        deadline = time.time() + 15
        while time.time() < deadline:
            if self.proc.poll() is not None:
                self.proc = None
                said = self.log.read_text(errors="replace")[mark:]
                if "in use" in said:
                    return False
                raise RuntimeError("%s exited at start:\n%s" % (self.binary, said))
            # Whoever else holds the port would answer a connect too.
            if harness.listens([self.proc.pid], self.port):
                return True
            time.sleep(0.05)
        self.stop()
        raise RuntimeError("%s did not listen on %d" % (self.binary, self.port))

    def stop(self):
        if self.proc is None:
            return
        processes.stop_session(self.proc, timeout=10)
        self.proc = None

    def __enter__(self):
        return self.start() if self.proc is None else self

    def __exit__(self, *exc):
        self.stop()


def _unprivileged_user(name):
    try:
        pwd.getpwnam(name)
        return name
    except KeyError:
        return "nobody"


class Memcached(Daemon):
    binary = "memcached"
    provider = "memcache"
    package = "memcached"

    def argv(self):
        a = ["/usr/bin/memcached", "-l", "127.0.0.1", "-p", str(self.port), "-U", "0", "-m", "64",
             "-c", "256"]
        if os.getuid() == 0:
            a += ["-u", _unprivileged_user("memcache")]
        return a


class Redis(Daemon):
    binary = "redis-server"
    provider = "redis"
    package = "redis-server"

    def argv(self):
        if os.getuid() == 0:
            os.chmod(self.workdir, 0o777)
        return ["/usr/bin/redis-server", "--port", str(self.port), "--bind", "127.0.0.1",
                "--save", "", "--appendonly", "no", "--daemonize", "no",
                "--dir", str(self.workdir), "--logfile", ""]


DAEMONS = {"memcache": Memcached, "redis": Redis}

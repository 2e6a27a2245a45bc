"""The harness's own checks, on which the sweeps rely: a child of httpd that
dies of a signal, or a parent that ends by itself, fails the test that was
running, under either MPM and whatever log lines the test allows; and no
server outlives a run that is killed."""

import contextlib
import json
import os
import re
import signal
import subprocess
import sys
import time

from pathlib import Path

import pytest

import harness
from harness import Httpd


def wait_for(cond, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = cond()
        if value:
            return value
        time.sleep(0.05)
    return cond()


@pytest.fixture
def page_root(server_dir):
    root = server_dir / "harness-docs"
    root.mkdir(exist_ok=True)
    (root / "index.html").write_text("<html><body><p>harness page</p></body></html>")
    harness.make_world_readable(root)
    return root


@pytest.mark.parametrize("mpm", ["event", "prefork"])
def test_a_child_killed_by_a_signal_fails_the_check(server_dir, module_so, page_root, mpm):
    srv = Httpd(server_dir / ("segv-" + mpm), "", docroot=page_root, mpm=mpm)
    with srv:
        assert srv.get("/index.html").status == 200
        assert harness.check_servers() == []
        children = wait_for(lambda: harness.child_pids(srv.proc.pid))
        assert children
        os.kill(children[0], signal.SIGSEGV)
        # The parent notices within its one-second maintenance round.
        crash = wait_for(lambda: srv.crash_lines(since=srv.log_checked))
        assert crash and "Segmentation fault" in crash[0], srv.error_log_text()
        since = srv.log_checked
        # httpd logs it at notice level, below the lines a test is held to ...
        assert not any(l in srv.error_log_lines("warn", since=since) for l in crash)
        # ... and yet it is a problem, whatever the test allows.
        assert srv.log_problems(since=since) == crash
        assert srv.log_problems(since=since, allow=(r".*", r"exit signal")) == crash
        assert srv.log_problems(since=since, allow_all=True) == crash
        problems = harness.check_servers(allow=(r".*",), allow_all=True)
        assert problems == ["%s: %s" % (srv.error_log, l) for l in crash]
        # Reported once; the server goes on serving.
        assert harness.check_servers() == []
        assert srv.get("/index.html").status == 200


def test_a_parent_that_ends_by_itself_fails_the_check(server_dir, module_so, page_root):
    srv = Httpd(server_dir / "parent-kill", "", docroot=page_root)
    with srv:
        assert srv.get("/index.html").status == 200
        assert harness.check_servers() == []
        os.kill(srv.proc.pid, signal.SIGKILL)
        srv.proc.wait(timeout=10)
        problems = harness.check_servers(allow_all=True)
        assert problems == ["%s: httpd (pid %d) ended by itself: signal 9"
                            % (srv.dir, srv.proc.pid)]
        assert harness.check_servers() == []
        group = srv.proc.pid
    # Stopping it takes its orphaned children along.
    assert wait_for(lambda: not _group_running(group)), "children of a dead parent left running"


def _group_running(pgid):
    """Processes of the group that are still running (zombies are done)."""
    out = []
    for d in Path("/proc").iterdir():
        if d.name.isdigit():
            try:
                fields = (d / "stat").read_text().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[2]) == pgid and fields[0] not in ("Z", "X"):
                out.append(int(d.name))
    return out


HELD = """
import os, time
from pathlib import Path
import harness

def test_holds_a_server(server_dir):
    s = harness.Httpd(server_dir / "held", "").start()
    Path(os.environ["HELD_PID"]).write_text(str(s.proc.pid))
    time.sleep(120)
"""


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL])
def test_a_killed_run_leaves_no_server_running(server_dir, module_so, sig):
    d = server_dir / ("killed-run-%d" % sig)
    d.mkdir()
    (d / "test_held.py").write_text(HELD)
    pid_file = d / "httpd.pid"
    env = dict(os.environ, HELD_PID=str(pid_file), PYTHONPATH=str(harness.HERE))
    run = subprocess.Popen([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                            "-p", "conftest", "--rootdir", str(d), str(d / "test_held.py")],
                           cwd=d, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        assert wait_for(lambda: pid_file.exists() and pid_file.read_text(), timeout=60), \
            run.stdout.read().decode() if run.poll() is not None else "no server started"
        httpd = int(pid_file.read_text())
        assert _group_running(httpd)
        run.send_signal(sig)
        assert run.wait(timeout=30) == -sig
        assert wait_for(lambda: not _group_running(httpd), timeout=30), \
            "httpd %d still running after the run got signal %d" % (httpd, sig)
    finally:
        if run.poll() is None:
            run.kill()
            run.wait()


def test_servers_of_a_run_that_is_gone_are_stopped(server_dir, module_so, page_root, monkeypatch):
    # A listing of its own: another run reaping at the same time (CTest runs
    # the test files at once, other checkouts run theirs) would stop the
    # orphan made here before this test's reaper could.
    monkeypatch.setattr(harness, "SERVER_DIR", server_dir / "listing-gone")
    srv = Httpd(server_dir / "orphan", "", docroot=page_root)
    with srv:
        entry = srv.listed
        assert entry.parent == harness.SERVER_DIR
        assert entry.name == harness.listing_name(srv.proc.pid, os.getpid(),
                                                  harness._start_time(os.getpid()))
        assert harness.reap_orphans() == []     # its runner, this process, runs
        gone = subprocess.Popen(["true"])
        gone.wait()
        orphan = entry.with_name(harness.listing_name(srv.proc.pid, gone.pid, "x"))
        entry.rename(orphan)
        assert harness.reap_orphans() == [srv.proc.pid]
        assert not orphan.exists()
        srv.proc.wait(timeout=10)
        assert wait_for(lambda: not _group_running(srv.proc.pid))
        assert harness.check_servers() == ["%s: httpd (pid %d) ended by itself: signal 9"
                                           % (srv.dir, srv.proc.pid)]


REAP = """
import json, sys
from pathlib import Path
import harness
harness.SERVER_DIR = Path(sys.argv[1])
print(json.dumps(harness.reap_orphans()))
"""


def test_runs_reaping_at_once_stop_each_orphan_once_and_no_live_server(
        server_dir, module_so, page_root, monkeypatch):
    listing = server_dir / "listing-at-once"
    monkeypatch.setattr(harness, "SERVER_DIR", listing)
    live = Httpd(server_dir / "live", "", docroot=page_root)
    orphans = [Httpd(server_dir / ("orphan-%d" % i), "", docroot=page_root) for i in range(3)]
    with contextlib.ExitStack() as stack:
        for srv in [live] + orphans:
            stack.enter_context(srv)
        gone = subprocess.Popen(["true"])
        gone.wait()
        # Runners gone; the first one's pid since reused (this process's,
        # which started at another time).
        runners = [(os.getpid(), "1")] + [(gone.pid, "x")] * (len(orphans) - 1)
        for srv, (pid, start) in zip(orphans, runners):
            srv.listed.rename(srv.listed.with_name(harness.listing_name(srv.proc.pid, pid, start)))
        env = dict(os.environ, PYTHONPATH=str(harness.HERE))
        reapers = [subprocess.Popen([sys.executable, "-c", REAP, str(listing)], env=env,
                                    stdout=subprocess.PIPE) for _ in range(4)]
        reaped = []
        for r in reapers:
            out, _ = r.communicate(timeout=60)
            assert r.returncode == 0
            reaped += json.loads(out)
        assert sorted(reaped) == sorted(srv.proc.pid for srv in orphans)
        assert [e.name for e in listing.iterdir()] == [live.listed.name]
        assert live.get("/index.html").status == 200
        for srv in orphans:
            srv.proc.wait(timeout=10)
        assert harness.check_servers() == ["%s: httpd (pid %d) ended by itself: signal 9"
                                           % (srv.dir, srv.proc.pid) for srv in orphans]


def run_inner(d, source, tests, env=None):
    """A pytest run of its own of the file `source`, copied to `d` as
    test_<stem>.py, with this conftest, for the tests `tests` in that order.
    Returns (exit status, output, {test: set of short-summary outcomes})."""
    d.mkdir()
    name = "test_" + source.stem + ".py"
    (d / name).write_text(source.read_text())
    env = dict(os.environ, PYTHONPATH=str(harness.HERE), **(env or {}))
    env.pop("CI", None)
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-rA", "-p", "no:cacheprovider",
                          "-p", "conftest", "--rootdir", str(d)] +
                         ["%s::%s" % (name, t) for t in tests],
                         cwd=d, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         text=True, timeout=300)
    outcomes = {}
    for line in run.stdout.splitlines():
        m = re.match(r"^(PASSED|FAILED|ERROR|SKIPPED) %s::(\w+)" % re.escape(name), line)
        if m:
            outcomes.setdefault(m.group(2), set()).add(m.group(1))
    return run.returncode, run.stdout, outcomes


CRASHING = harness.FIXTURES / "harness" / "crashing_server.py"


# A child that dies of a signal fails the test during which it died: in the
# middle of a file (not the next test, though httpd reports it only when it
# reaps the child, after the test), as the last test of a file whose server
# stops right after it and whose files go then, and while the server stops.
@pytest.mark.parametrize("tests, blamed, why", [
    (["test_serves", "test_crashes", "test_serves_after"], "test_crashes", "during"),
    (["test_serves", "test_crashes"], "test_crashes", "during"),
    (["test_serves", "test_serves_before_a_crash_at_stop"],
     "test_serves_before_a_crash_at_stop", "when the servers of"),
], ids=["middle", "last", "stopping"])
def test_a_crash_fails_the_test_that_was_running(server_dir, module_so, tests, blamed, why):
    d = server_dir / ("inner-" + blamed + str(len(tests)))
    pid_file = server_dir / (d.name + ".pid")
    rc, out, outcomes = run_inner(d, CRASHING, tests, env={"CRASH_SERVER_PID": str(pid_file)})
    assert rc == 1, out
    assert {t for t, o in outcomes.items() if o & {"FAILED", "ERROR"}} == {blamed}, out
    assert all("PASSED" in outcomes.get(t, ()) for t in tests if t != blamed), out
    assert re.search(r"server problems %s \S*::%s\b" % (why, blamed), out), out
    assert re.search(r"child pid \d+ exit signal Segmentation fault", out), out
    # Nothing of that server is left, not even the CGI of the stopping case.
    assert wait_for(lambda: not _group_running(int(pid_file.read_text()))), out


SKIPPED_FILE = """
import pytest
pytest.skip("no such tool on this machine", allow_module_level=True)

def test_never_runs():
    pass
"""


# A file skipped as a whole shows as skipped (CTest's SKIP_REGULAR_EXPRESSION
# sees the line), not as a run in which nothing ran; in CI it fails.
@pytest.mark.parametrize("ci", [None, "true"])
def test_a_file_skipped_at_module_level_shows_as_skipped(server_dir, ci):
    d = server_dir / ("skipped-%s" % ci)
    d.mkdir()
    (d / "test_skipped.py").write_text(SKIPPED_FILE)
    env = {k: v for k, v in os.environ.items() if k not in ("CI", "QUENDRA_SKIP_DIR")}
    env.update(PYTHONPATH=str(harness.HERE), QUENDRA_SKIP_DIR=str(d / "skips"))
    if ci:
        env["CI"] = ci
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-rs", "-p", "no:cacheprovider",
                          "-p", "conftest", "--rootdir", str(d), "test_skipped.py"],
                         cwd=d, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         text=True, timeout=120)
    listed = d / "skips" / "test_skipped.txt"
    if ci:
        assert run.returncode != 0, run.stdout
        assert "skipped in CI, where every test must run: no such tool" in run.stdout
        assert "skipped on this machine" not in run.stdout
    else:
        assert run.returncode == 0, run.stdout
        assert re.search(r"^1 test skipped on this machine$", run.stdout, re.M), run.stdout
        assert "no such tool on this machine" in listed.read_text()

"""The harness's own checks, on which the sweeps rely: a child of httpd that
dies of a signal, or a parent that ends by itself, fails the test that was
running, under either MPM and whatever log lines the test allows."""

import os
import signal
import time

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
    assert wait_for(lambda: not _group_alive(group)), "children of a dead parent left running"


def _group_alive(pgid):
    try:
        os.killpg(pgid, 0)
        return True
    except ProcessLookupError:
        return False

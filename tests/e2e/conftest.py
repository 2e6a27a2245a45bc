"""Shared fixtures of the end-to-end tests.

After every test the error logs of all servers started so far are read from
where the last check stopped (harness.check_servers): any line at warn level
or above that is not a known start/stop notice fails the test, and a crashed
child always does (httpd logs it at notice level), as does a parent that
ended by itself, or any AddressSanitizer or UBSan report of a sanitised module.
A test that expects log lines says so; no pattern excuses a crash:

    @pytest.mark.allow_log(r"Error in bucket read")   # these lines are fine
    @pytest.mark.allow_log()                           # any line but a crash

Servers do not outlive their run: a SIGTERM stops them, they get one when
the run dies, and a run stops those an earlier run left behind.

A skipped test is listed with its reason, and the run ends with the line
"N tests skipped on this machine" (which CTest shows as a skipped entry);
the reasons also go to $QUENDRA_SKIP_DIR for `make check` to print. In CI
(CI=true) a skip fails instead: there every test must run.
"""

import os
import signal
import sys
import tempfile
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402


def _terminated(signum, frame):
    # Killed from outside (a time-out, a kill): take the servers along, then
    # die of the signal.
    harness.stop_all(timeout=5)
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "allow_log(*patterns): error-log lines this test may produce "
        "(no pattern: any line except a crash)")
    # Servers of an earlier run that was killed.
    for pid in harness.reap_orphans():
        sys.stderr.write("stopped httpd %d left running by an earlier run\n" % pid)
    signal.signal(signal.SIGTERM, _terminated)
    if not harness.module_path().exists():
        # Still collect, so the failure says what is missing.
        sys.stderr.write("warning: module not built at %s\n" % harness.module_path())


def in_ci():
    return os.environ.get("CI", "").lower() in ("true", "1", "yes")


def _skip_reason(rep):
    reason = rep.longrepr[2] if isinstance(rep.longrepr, tuple) and len(rep.longrepr) == 3 \
        else str(rep.longrepr)
    return reason[len("Skipped: "):] if reason.startswith("Skipped: ") else reason


def _fail_skip_in_ci(rep):
    if in_ci() and rep.skipped and not hasattr(rep, "wasxfail"):
        rep.outcome = "failed"
        rep.longrepr = "skipped in CI, where every test must run: %s" % _skip_reason(rep)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    _fail_skip_in_ci(outcome.get_result())


@pytest.hookimpl(hookwrapper=True)
def pytest_make_collect_report(collector):
    outcome = yield
    _fail_skip_in_ci(outcome.get_result())


def pytest_terminal_summary(terminalreporter, exitstatus, config):
    skipped = [r for r in terminalreporter.stats.get("skipped", []) if not hasattr(r, "wasxfail")]
    if os.environ.get("QUENDRA_SKIP_DIR"):
        out = Path(os.environ["QUENDRA_SKIP_DIR"])
        out = out / ("-".join(Path(a).stem for a in config.args) + ".txt")
        if skipped:
            counts = {}
            for r in skipped:
                key = (r.nodeid.split("::")[0] or str(r.fspath), _skip_reason(r))
                counts[key] = counts.get(key, 0) + 1
            out.parent.mkdir(parents=True, exist_ok=True)
            out.write_text("".join("  %s: %d skipped: %s\n" % (f, n, why)
                                   for (f, why), n in counts.items()))
        elif out.exists():
            out.unlink()
    # Only a run that passed says so: CTest shows the entry as skipped
    # when it sees this line, whatever the exit status.
    if skipped and exitstatus == 0:
        terminalreporter.write_line("%d test%s skipped on this machine"
                                    % (len(skipped), "" if len(skipped) == 1 else "s"))


def _check_logs(item):
    marker = item.get_closest_marker("allow_log")
    allow = tuple(marker.args) if marker else ()
    return harness.check_servers(allow=allow, allow_all=marker is not None and not marker.args)


@pytest.fixture(autouse=True)
def error_log_check(request):
    yield
    problems = _check_logs(request.node)
    if problems:
        pytest.fail("server problems:\n" + "\n".join(problems[:40]),
                    pytrace=False)


def pytest_sessionfinish(session, exitstatus):
    for srv in list(harness._RUNNING):
        srv.stop()


@pytest.fixture(scope="module")
def server_dir():
    """A fresh directory per test module that the server's children can read."""
    d = Path(tempfile.mkdtemp(prefix="quendra-e2e-"))
    os.chmod(d, 0o755)
    yield d
    if os.environ.get("QUENDRA_KEEP_TMP") is None:
        import shutil
        shutil.rmtree(d, ignore_errors=True)


@pytest.fixture(scope="module")
def module_so():
    p = harness.module_path()
    if not p.exists():
        pytest.fail("module not built at %s (set QUENDRA_MODULE or build first)" % p)
    return p


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_teardown(item, nextitem):
    # Servers stopped by module fixtures log their last lines only now.
    yield
    problems = _check_logs(item)
    if problems:
        raise AssertionError("server problems (at shutdown):\n" +
                             "\n".join(problems[:40]))

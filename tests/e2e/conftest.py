"""Shared fixtures of the end-to-end tests.

After every test the error logs of all servers started so far are read from
where the last check stopped: any line at warn level or above that is not a
known start/stop notice fails the test, and a crashed child always does, as
does any AddressSanitizer or UBSan report of a sanitised module.
A test that expects log lines says so:

    @pytest.mark.allow_log(r"Error in bucket read")   # these lines are fine
    @pytest.mark.allow_log()                           # any line but a crash
"""

import os
import sys
import tempfile
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "allow_log(*patterns): error-log lines this test may produce "
        "(no pattern: any line except a crash)")
    if not harness.module_path().exists():
        # Still collect, so the failure says what is missing.
        sys.stderr.write("warning: module not built at %s\n" % harness.module_path())


def _check_logs(item):
    marker = item.get_closest_marker("allow_log")
    allow = tuple(marker.args) if marker else ()
    allow_all = marker is not None and not marker.args
    problems = []
    for srv in list(harness._STARTED):
        # A sanitizer report fails whatever the test allows in its logs.
        problems.extend(srv.sanitizer_reports())
        if not srv.check_log:
            continue
        text = srv.error_log_text()
        since = min(srv.log_checked, len(text))
        srv.log_checked = len(text)
        for line in srv.log_problems(since=since, allow=allow):
            if allow_all and not harness.CRASH.search(line):
                continue
            problems.append("%s: %s" % (srv.error_log, line))
    return problems


@pytest.fixture(autouse=True)
def error_log_check(request):
    yield
    problems = _check_logs(request.node)
    if problems:
        pytest.fail("error log lines at warn or above:\n" + "\n".join(problems[:40]),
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
        raise AssertionError("error log lines at warn or above (at shutdown):\n" +
                             "\n".join(problems[:40]))

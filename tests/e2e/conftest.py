"""Shared fixtures of the end-to-end tests.

After every test the error logs of all servers started so far are read from
where the last check stopped (harness.check_servers): any line at warn level
or above that is not a known start/stop notice fails the test, and a crashed
child always does (httpd logs it at notice level), as does a parent that
ended by itself, or any AddressSanitizer or UBSan report of a sanitised module.
A child that crashed during a test fails that test, not the next one (the
check waits for httpd to report it). The servers a test's fixtures stop are
checked once more after its teardown, from what they wrote as they stopped
(kept in memory: their directories may be gone by then), and the servers
left at the end of the run once they are stopped: a crash while a server
stops fails the last test that used it, or the run.
A test that expects log lines says so; no pattern excuses a crash:

    @pytest.mark.allow_log(r"Error in bucket read")   # these lines are fine
    @pytest.mark.allow_log()                           # any line but a crash

Servers do not outlive their run: a SIGTERM stops them, they get one when
the run dies, and a run stops those an earlier run left behind.

A skipped test is listed with its reason, and the run ends with the line
"N tests skipped on this machine" (which CTest shows as a skipped entry);
the reasons also go to $QUENDRA_SKIP_DIR for `make check` to print. A file
skipped as a whole (a skip at module level) passes the same way, where
pytest alone would end with "no tests ran". In CI (CI=true) a skip fails
instead: there every test must run.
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


def _run_status(exitstatus, skipped):
    """The run's exit status: a run in which nothing ran because whole files
    were skipped passed (outside CI, where such a skip is a failure already);
    one whose servers failed as they stopped at its end did not."""
    passed = exitstatus == pytest.ExitCode.OK or (
        exitstatus == pytest.ExitCode.NO_TESTS_COLLECTED and skipped and not in_ci())
    if passed:
        return pytest.ExitCode.TESTS_FAILED if _late_problems else pytest.ExitCode.OK
    return exitstatus


def _skipped(terminalreporter):
    return [r for r in terminalreporter.stats.get("skipped", []) if not hasattr(r, "wasxfail")]


def pytest_terminal_summary(terminalreporter, exitstatus, config):
    skipped = _skipped(terminalreporter)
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
    if _late_problems:
        terminalreporter.write_line("server problems after the last test (%s), when the "
                                    "servers left running stopped:\n%s"
                                    % (_last_test or "none ran", "\n".join(_late_problems[:40])))
    if skipped and _run_status(exitstatus, skipped) == pytest.ExitCode.OK:
        terminalreporter.write_line("%d test%s skipped on this machine"
                                    % (len(skipped), "" if len(skipped) == 1 else "s"))


def _check_logs(item):
    marker = item.get_closest_marker("allow_log")
    allow = tuple(marker.args) if marker else ()
    return harness.check_servers(allow=allow, allow_all=marker is not None and not marker.args)


@pytest.fixture(autouse=True)
def error_log_check(request):
    global _last_test
    _last_test = request.node.nodeid
    yield
    problems = _check_logs(request.node)
    if problems:
        pytest.fail("server problems during %s:\n%s"
                    % (request.node.nodeid, "\n".join(problems[:40])), pytrace=False)


_late_problems = []     # found once the servers left at the end of the run stopped
_last_test = None


@pytest.hookimpl(trylast=True)
def pytest_sessionfinish(session, exitstatus):
    # After the fixtures left over (of a run cut short) have been torn down.
    for srv in list(harness._RUNNING):
        srv.stop()
    _late_problems.extend(harness.check_servers())
    terminal = session.config.pluginmanager.get_plugin("terminalreporter")
    session.exitstatus = _run_status(exitstatus, _skipped(terminal) if terminal else [])


@pytest.fixture(scope="module")
def server_dir():
    """A fresh directory per test module that the server's children can read."""
    d = Path(tempfile.mkdtemp(prefix="quendra-e2e-"))
    os.chmod(d, 0o755)
    yield d
    # Servers that outlived their fixtures stop before their files go (what
    # they write as they stop is kept for the check after this teardown).
    harness.stop_servers_in(d)
    if os.environ.get("QUENDRA_KEEP_TMP") is None:
        import shutil
        shutil.rmtree(d, ignore_errors=True)


@pytest.fixture(scope="module")
def frameset_site():
    """The corpus's frameset site (a javadoc tree of frames), or a skip."""
    site = harness.corpus_dir() / "frameset-site"
    if not site.is_dir():
        pytest.skip("frameset site not found at %s: it comes with ../shared/corpus" % site)
    return site


@pytest.fixture(scope="module")
def frameset_origin(server_dir, frameset_site, module_so):
    """A plain origin serving the frameset site below /site/, its absolute
    URLs (if any) led back to the origin."""
    root = server_dir / "frameset-origin-docs"
    root.mkdir()
    o = harness.Origin(server_dir / "frameset-origin", root, threads=25)
    harness.loopback_corpus(root / "site", o.url(""), src=frameset_site)
    harness.make_world_readable(root)
    yield from harness.serving(o)


@pytest.fixture(scope="module")
def module_so():
    p = harness.module_path()
    if not p.exists():
        pytest.fail("module not built at %s (set QUENDRA_MODULE or build first)" % p)
    return p


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_teardown(item, nextitem):
    # Servers stopped by module fixtures log their last lines only now; at
    # the last test, those still running stop first, to be checked here too.
    yield
    if nextitem is None:
        for srv in list(harness._RUNNING):
            srv.stop()
    problems = _check_logs(item)
    if problems:
        raise AssertionError("server problems when the servers of %s stopped:\n%s"
                             % (item.nodeid, "\n".join(problems[:40])))

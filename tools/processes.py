"""The daemons that the tests, benchmarks and tools start for themselves
(httpd, memcached, redis-server): stopping one, started in a session of its
own (start_new_session=True) so that a child it leaves behind goes with it,
and reading its memory figures from /proc."""

import os
import signal
import subprocess


def stop_session(proc, timeout):
    """SIGTERM to proc; if it has not ended within timeout seconds, SIGKILL to
    its whole process group."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


def status_kb(pid, field, default=None):
    """A kB figure of /proc/PID/status (VmRSS, VmHWM, ...); default when the
    process or the field is not there."""
    try:
        for line in open("/proc/%d/status" % pid):
            if line.startswith(field + ":"):
                return int(line.split()[1])
    except OSError:
        pass
    return default


def reset_peak(pid):
    """Resets the process's VmHWM to its current resident size; whether it could."""
    try:
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")
        return True
    except OSError:
        return False

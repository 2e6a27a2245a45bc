"""Stopping the daemons that the tests, benchmarks and tools start for
themselves (httpd, memcached, redis-server), each in a session of its own
(start_new_session=True), so that a child it leaves behind goes with it."""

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

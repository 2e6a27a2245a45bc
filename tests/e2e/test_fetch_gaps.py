"""What no test of the fetch client caught before: an https peer whose
certificate, from a trusted CA, names another host is never read; headers
without end and a redirect whose body has no end are cut by their byte
bounds, not by the time-out (QuendraHTTPTimeout here is far longer than
the request is allowed to take)."""

import socket
import subprocess
import threading

import pytest

import harness
from harness import Httpd
from test_fetch_policy import TLS, TlsOrigin

CONF = r"""
<Directory "{root}">
    SetOutputFilter quendra
    QuendraFetchAllow 127.0.0.1
    QuendraFetchCACertificateFile "{certs}/ca.pem"
    QuendraHTTPTimeout {timeout}
</Directory>
"""


class Endless:
    """Answers every request with `head`, then `line` over and over until
    the client goes; counts what it sent."""

    def __init__(self, head, line):
        self.head, self.line = head, line
        self.sent = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._loop, daemon=True).start()

    def _loop(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        total = 0
        try:
            c.recv(65536)
            c.sendall(self.head)
            chunk = self.line * 256
            while total < 512 * 1024 * 1024:
                c.sendall(chunk)
                total += len(chunk)
        except OSError:
            pass
        finally:
            self.sent.append(total)
            c.close()

    def stop(self):
        self.sock.close()


@pytest.fixture(scope="module")
def certs(server_dir):
    work = server_dir / "gaps-tls"
    subprocess.run(["sh", str(TLS / "make_certs.sh"), str(work)], check=True)
    (work / "www").mkdir()
    (work / "www" / "page.html").write_text(
        "<html><head><title>Secure page</title></head><body><p>SECURE-CONTENT</p></body></html>")
    return work


def serve(server_dir, name, certs, body, timeout=100000):
    root = server_dir / name
    root.mkdir()
    (root / "page.html").write_text(body)
    harness.make_world_readable(root)
    s = Httpd(server_dir / (name + "-srv"), CONF.format(root=root, certs=certs, timeout=timeout), docroot=root)
    s.start()
    return s


def links_and_frame(*urls):
    return ('<html><head><title>P</title></head><body>%s</body></html>'
            % "".join('<p><a href="%s">it</a></p><iframe src="%s" title="It"></iframe>' % (u, u) for u in urls))


def test_https_peer_named_for_another_host_is_refused(server_dir, certs):
    good, wrong = TlsOrigin(certs, "good"), TlsOrigin(certs, "wrongname")
    s = serve(server_dir, "gaps-https", certs, links_and_frame(wrong.url("/page.html?wrong"), good.url("/page.html?good")),
              timeout=3000)
    try:
        for view in ("Full", "Medium"):
            body = s.get("/view=%s/page.html" % view).text
            assert body.count("SECURE-CONTENT") + body.count("Secure page") >= 1, body
            assert not [p for p in wrong.served() if "wrong" in p], wrong.served()
        assert [p for p in good.served() if "good" in p]
    finally:
        s.stop()
        good.stop()
        wrong.stop()


CUT = {
    "headers": (b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n", b"X-Filler: " + b"y" * 100 + b"\r\n"),
    "redirect body": (b"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Type: text/html\r\n\r\n",
                      b"z" * 110),
}


@pytest.mark.parametrize("what", list(CUT))
def test_endless_answers_are_cut_by_their_byte_bounds(server_dir, certs, what):
    head, line = CUT[what]
    origin = Endless(head, line)
    s = serve(server_dir, "gaps-" + what.replace(" ", "-"), certs,
              links_and_frame("http://127.0.0.1:%d/x" % origin.port))
    try:
        for view in ("Full", "Medium"):
            # Cut only by the time-out, the fetch would take 400 s.
            r = s.get("/view=%s/page.html" % view, timeout=60)
            assert r.status == 200 and "(unreachable)" in r.text or view == "Medium", r.text
        # What the origin got out before the module hung up: its bound and
        # what the sockets hold, far from what it would send in 400 s.
        assert origin.sent and max(origin.sent) < 16 * 1024 * 1024, origin.sent
    finally:
        s.stop()
        origin.stop()

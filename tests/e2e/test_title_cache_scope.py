"""The title cache keeps to the fetch policy in force: two sections of one
server link the same page of an internal host (127.0.0.2), one whose
QuendraFetchAllow reaches it (/intra, for staff at 127.0.0.5 only) and one
under the default policy (/pub); a title one section fetched, or its
"(unreachable)", is never what the other shows, and a section with
QuendraFetchAllow none shows no cached title at all."""

import pytest

import harness
from harness import Httpd, Origin

STAFF, OUTSIDER = "127.0.0.5", "127.0.0.6"

CONF = r"""
<Directory "{root}">
    SetOutputFilter quendra
    QuendraHTTPTimeout 2000
</Directory>
<Directory "{root}/intra">
    QuendraFetchAllow 127.0.0.0/8
    Require ip 127.0.0.5
</Directory>
<Directory "{root}/none">
    QuendraFetchAllow none
</Directory>
"""

VIEWS = ["Full", "Full-Links"]


@pytest.fixture
def world(server_dir, module_so, request):
    tag = request.node.name.replace("[", "-").replace("]", "")
    iroot = server_dir / ("scope-internal-" + tag)
    iroot.mkdir()
    (iroot / "secret.html").write_text("<html><head><title>Intranet title</title></head><body>x</body></html>")
    harness.make_world_readable(iroot)
    internal = Origin(server_dir / ("scope-isrv-" + tag), iroot, host="127.0.0.2")
    internal.start()
    root = server_dir / ("scope-" + tag)
    link = '<html><head><title>P</title></head><body><p><a href="http://127.0.0.2:%d/secret.html">internal</a></p></body></html>' % internal.port
    for d in ("intra", "pub", "none"):
        (root / d).mkdir(parents=True)
        (root / d / "page.html").write_text(link)
    harness.make_world_readable(root)
    s = Httpd(server_dir / ("scope-srv-" + tag), CONF.format(root=root), docroot=root)
    s.start()
    yield s
    s.stop()
    internal.stop()


def title_shown(s, path, source):
    r = s.get(path, source=source)
    assert r.status == 200, r.text
    return "Intranet title" in r.text, "(unreachable)" in r.text


@pytest.mark.parametrize("view", VIEWS)
def test_staff_title_is_not_the_outsiders(world, view):
    assert title_shown(world, "/view=%s/intra/page.html" % view, STAFF) == (True, False)
    assert title_shown(world, "/view=%s/pub/page.html" % view, OUTSIDER) == (False, True)
    assert title_shown(world, "/view=%s/none/page.html" % view, OUTSIDER)[0] is False


@pytest.mark.parametrize("view", VIEWS)
def test_outsiders_placeholder_is_not_the_staffs(world, view):
    assert title_shown(world, "/view=%s/pub/page.html" % view, OUTSIDER) == (False, True)
    assert title_shown(world, "/view=%s/intra/page.html" % view, STAFF) == (True, False)

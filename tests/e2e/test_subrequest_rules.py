"""Documents of this server that a view reads by subrequest meet every rule
the client's own request for them would: a `Require expr` on the URI in the
page's own directory (where httpd skips the checks of a subrequest with the
page's per-directory configuration), a per-directory and a server-wide
`SetEnvIf` denial in another directory (httpd runs header parsers and
post-read hooks for main requests only), and
an authorization rule on the user and the URI under basic authentication.
Each secret document answers 403 directly; no view shows its body or its
title, while a document beside it that the client may read is shown."""

import base64
import hashlib

import pytest

import harness
from harness import Httpd

MODULES = ("setenvif", "auth_basic", "authn_core", "authn_file", "authz_user")

CONF = r"""
SetEnvIf Request_URI secret3 deny_three
<Directory "{root}">
    SetOutputFilter quendra
    QuendraHTTPTimeout 3000
</Directory>
<Directory "{root}/open">
    Require expr "%{{REQUEST_URI}} !~ m#secret\.html#"
</Directory>
<Directory "{root}/other">
    SetEnvIf Request_URI secret2 deny_it
    <RequireAll>
        Require all granted
        Require not env deny_it
        Require not env deny_three
    </RequireAll>
</Directory>
<Directory "{root}/auth">
    AuthType Basic
    AuthName "Staff"
    AuthUserFile "{users}"
    <RequireAll>
        Require valid-user
        Require expr "%{{REMOTE_USER}} == 'bob' || %{{REQUEST_URI}} !~ m#bobonly#"
    </RequireAll>
</Directory>
"""


def doc(title, text):
    return ("<html><head><title>%s</title></head><body><p>%s</p></body></html>" % (title, text)).encode()


def embedding(*targets):
    body = "".join('<p><a href="%s">link %d</a></p><iframe src="%s" title="Frame %d"></iframe>'
                   % (t, i, t, i) for i, t in enumerate(targets))
    return ("<html><head><title>Page</title></head><body><h1>Page</h1>%s</body></html>" % body).encode()


def basic(user):
    return {"Authorization": "Basic " + base64.b64encode(("%s:pw-%s" % (user, user)).encode()).decode()}


ALICE = basic("alice")

# page -> (its secret documents, a readable one beside them, headers of the client)
CASES = {
    "/open/page.html": (["/open/secret.html", "/other/secret2.html", "/other/secret3.html"],
                        "/other/fine.html", {}),
    "/auth/page.html": (["/auth/bobonly.html"], "/auth/fine.html", ALICE),
}
VIEWS = ["Medium", "Full", "Betsie", "Medium-Links"]


@pytest.fixture(scope="module")
def srv(server_dir, module_so):
    root = server_dir / "subrequest-rules"
    for d in ("open", "other", "auth"):
        (root / d).mkdir(parents=True)
    (root / "open" / "page.html").write_bytes(embedding("secret.html", "../other/secret2.html",
                                                        "../other/secret3.html", "../other/fine.html"))
    (root / "other" / "secret3.html").write_bytes(doc("Secret three", "SECRET-THREE"))
    (root / "open" / "secret.html").write_bytes(doc("Secret one", "SECRET-ONE"))
    (root / "other" / "secret2.html").write_bytes(doc("Secret two", "SECRET-TWO"))
    (root / "other" / "fine.html").write_bytes(doc("Fine title", "FINE-TEXT"))
    (root / "auth" / "page.html").write_bytes(embedding("bobonly.html", "fine.html"))
    (root / "auth" / "bobonly.html").write_bytes(doc("Bob only", "SECRET-BOB"))
    (root / "auth" / "fine.html").write_bytes(doc("Fine title", "FINE-TEXT"))
    users = server_dir / "subrequest-users"
    users.write_text("".join("%s:{SHA}%s\n" % (u, base64.b64encode(hashlib.sha1(("pw-" + u).encode()).digest()).decode())
                             for u in ("alice", "bob")))
    harness.make_world_readable(root)
    users.chmod(0o644)
    s = Httpd(server_dir / "subrequest-rules-srv", CONF.format(root=root, users=users), docroot=root,
              modules=MODULES)
    s.start()
    yield s
    s.stop()


@pytest.mark.allow_log(r"AH01630: client denied by server configuration",
                       r"AH01631: user alice: authorization failure",
                       r"AH01629: authorization failure \(no authenticated user\)")
def test_secrets_are_refused_directly(srv):
    for page, (secrets, fine, headers) in CASES.items():
        assert srv.get(page, headers=headers).status == 200
        assert srv.get(fine, headers=headers).status == 200
        for secret in secrets:
            # An authenticated user refused is asked to authenticate again.
            assert srv.get(secret, headers=headers).status == (401 if headers else 403), secret
    assert srv.get("/auth/bobonly.html", headers=basic("bob")).status == 200


@pytest.mark.allow_log(r"AH01630: client denied by server configuration",
                       r"AH01631: user alice: authorization failure",
                       r"AH01629: authorization failure \(no authenticated user\)")
@pytest.mark.parametrize("view", VIEWS)
@pytest.mark.parametrize("page", list(CASES))
def test_no_view_shows_what_the_client_may_not_read(srv, page, view):
    secrets, fine, headers = CASES[page]
    r = srv.get("/view=%s%s" % (view, page), headers=headers)
    assert r.status == 200
    for word in ("SECRET-ONE", "SECRET-TWO", "SECRET-THREE", "SECRET-BOB", "Secret one", "Secret two",
                 "Secret three", "Bob only"):
        assert word not in r.text, (word, r.text)
    # What the client may read beside them is there.
    assert ("FINE-TEXT" if view in ("Medium", "Betsie") else "Fine title") in r.text, r.text


def test_bob_sees_his_own(srv):
    r = srv.get("/view=Medium/auth/page.html", headers=basic("bob"))
    assert "SECRET-BOB" in r.text

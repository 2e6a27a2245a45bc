"""A response as validators and text browsers read it: OpenSP's onsgmls for
HTML 4.01, xmllint for XHTML, lynx or w3m dumping the page.  The browsers
read the page from stdin, with no proxy from the environment, so that they
never go to the network themselves."""

import os
import shutil
import subprocess

import pytest

import harness


def onsgmls_errors(text, tmp):
    """The error lines of onsgmls for text (skips where it is not installed)."""
    if not shutil.which("onsgmls"):
        pytest.skip("onsgmls (opensp) not installed")
    path = tmp / "page.html"
    path.write_text(text, encoding="utf-8")
    env = dict(os.environ, SP_CHARSET_FIXED="YES", SP_ENCODING="UTF-8")
    p = subprocess.run(harness.onsgmls_command(path), capture_output=True, text=True,
                       env=env, timeout=60)
    return [l for l in p.stderr.splitlines() if ":E:" in l]


def xmllint(text, tmp):
    """xmllint's run over text as a file (the caller sees that it is installed)."""
    path = tmp / "page.xhtml"
    path.write_text(text, encoding="utf-8")
    return subprocess.run(["xmllint", "--noout", "--nonet", str(path)], capture_output=True,
                          text=True, timeout=60)


def xmllint_errors(text, tmp):
    """What xmllint says of text, line by line (skips where it is not installed)."""
    if not shutil.which("xmllint"):
        pytest.skip("xmllint (libxml2-utils) not installed")
    return xmllint(text, tmp).stderr.splitlines()


def lynx_command(width):
    return ["lynx", "-dump", "-stdin", "-force_html", "-nocolor", "-width=%d" % width,
            "-display_charset=utf-8"]


def w3m_command(width):
    return ["w3m", "-dump", "-T", "text/html", "-cols", str(width), "-O", "utf-8",
            "-o", "display_link_number=1"]


def run_browser(command, body, home):
    """The text browser's run over body (bytes), with its home at home."""
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env.update(HOME=str(home), LANG="C.UTF-8", TERM="dumb")
    return subprocess.run(command, input=body, capture_output=True, env=env, timeout=60)

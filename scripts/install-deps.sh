#!/bin/sh
# Installs the Debian packages that building, testing and the demo need, and
# the browser tests' npm packages (tests/browser, from its lockfile), and
# the further Debian packages named as arguments (bench/run.sh names its own).
# Does nothing when they are all present.
set -e
cd "$(dirname "$0")/.."
# chromium, node and the npm packages: what a reader gets, in the browser
# tests; opensp, libxml2-utils, the DTDs and a Java runtime: the markup
# checkers of tools/validity_sweep.py.
PACKAGES="build-essential binutils cmake pkg-config apache2 apache2-dev libxml2-dev libapr1-dev libaprutil1-dev
 libgtest-dev python3 python3-pytest curl lynx w3m clang libclang-rt-14-dev libcurl4-openssl-dev openssl zlib1g-dev
 chromium opensp libxml2-utils w3c-sgml-lib sgml-data default-jre-headless
 memcached redis-server $*"
missing=""
for p in $PACKAGES; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
# Node may come from elsewhere than Debian (its own npm included): Debian's
# packages only when the commands are missing.
command -v node >/dev/null 2>&1 || missing="$missing nodejs"
command -v npm >/dev/null 2>&1 || missing="$missing npm"
if [ -n "$missing" ]; then
    if ! command -v apt-get >/dev/null 2>&1; then
        echo "install-deps: these Debian packages are missing:$missing" >&2
        echo "install-deps: apt-get is not available here; install them with your system's package manager." >&2
        exit 1
    fi
    SUDO=""
    if [ "$(id -u)" != 0 ]; then
        if command -v sudo >/dev/null 2>&1; then SUDO=sudo; else
            echo "install-deps: need root (or sudo) to install:$missing" >&2; exit 1; fi
    fi
    echo "install-deps: installing$missing"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
fi
# npm packages, again when the lockfile is newer than what was installed.
# No install scripts: nothing may download a browser or a runtime of its own.
B=tests/browser
if [ ! -f "$B/node_modules/.package-lock.json" ] || [ "$B/package-lock.json" -nt "$B/node_modules/.package-lock.json" ]; then
    echo "install-deps: npm ci in $B"
    (cd "$B" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
fi

#!/bin/sh
# Installs the Debian packages that building, testing and the demo need, and
# the browser tests' npm packages (tests/browser, from its lockfile), and
# the further Debian packages named as arguments (bench/run.sh names its own).
# Does nothing when they are all present.
#   scripts/install-deps.sh [PACKAGE...]   everything (make check, make deps)
#   scripts/install-deps.sh --demo         building and running the module only
#   scripts/install-deps.sh --deb          that, and the Debian package tools
set -e
cd "$(dirname "$0")/.."
# Building the module and running it in Debian's httpd (CMake's configure
# step also looks for GoogleTest; the demo does not build the tests). procps:
# the demo's clean-up.
BUILD_PACKAGES="build-essential cmake pkg-config apache2 apache2-dev libxml2-dev libapr1-dev libaprutil1-dev
 libcurl4-openssl-dev libgtest-dev procps"
# make deb: debhelper (dh_apache2 comes with apache2-dev) and lintian.
DEB_PACKAGES="debhelper dpkg-dev fakeroot lintian"
# The tests. chromium, node and the npm packages: what a reader gets, in the
# browser tests; opensp, libxml2-utils, the DTDs and a Java runtime: the
# markup checkers of tools/validity_sweep.py.
TEST_PACKAGES="binutils zlib1g-dev python3 python3-pytest curl lynx w3m clang libclang-rt-14-dev openssl
 chromium opensp libxml2-utils w3c-sgml-lib sgml-data default-jre-headless
 memcached redis-server"
case "${1:-}" in
    --demo) mode=demo; PACKAGES="$BUILD_PACKAGES" ;;
    --deb) mode=deb; PACKAGES="$BUILD_PACKAGES $DEB_PACKAGES" ;;
    *) mode=all; PACKAGES="$BUILD_PACKAGES $DEB_PACKAGES $TEST_PACKAGES $*" ;;
esac
missing=""
for p in $PACKAGES; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
# Node may come from elsewhere than Debian (its own npm included): Debian's
# packages only when the commands are missing.
if [ "$mode" = all ]; then
    command -v node >/dev/null 2>&1 || missing="$missing nodejs"
    command -v npm >/dev/null 2>&1 || missing="$missing npm"
fi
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
[ "$mode" = all ] || exit 0
# npm packages, again when the lockfile is newer than what was installed.
# No install scripts: nothing may download a browser or a runtime of its own.
B=tests/browser
if [ ! -f "$B/node_modules/.package-lock.json" ] || [ "$B/package-lock.json" -nt "$B/node_modules/.package-lock.json" ]; then
    echo "install-deps: npm ci in $B"
    (cd "$B" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
fi

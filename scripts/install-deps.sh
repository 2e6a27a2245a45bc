#!/bin/sh
# Installs the Debian packages that building, testing and the demo need.
# Does nothing when they are all present.
set -e
PACKAGES="build-essential binutils cmake pkg-config apache2 apache2-dev libxml2-dev libapr1-dev libaprutil1-dev
 libgtest-dev python3 python3-pytest curl lynx w3m clang libclang-rt-14-dev libcurl4-openssl-dev openssl"
missing=""
for p in $PACKAGES; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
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

#!/bin/sh
# Builds the Debian package libapache2-mod-quendra with Debian's own tools
# (dpkg-buildpackage, debhelper, dh_apache2) from this checkout as it is,
# uncommitted changes included, in a copy of its sources under OUTDIR, and
# checks the result with lintian: an error fails the build. The .deb, its
# .changes and .buildinfo end up in OUTDIR.
# Usage: scripts/build-deb.sh [OUTDIR]   (default build/deb; JOBS: make -j)
set -eu
cd "$(dirname "$0")/.."
out=${1:-build/deb}
rm -rf "$out"
mkdir -p "$out/src"
out=$(cd "$out" && pwd)
# dpkg-buildpackage writes beside the source tree: a copy keeps the
# checkout clean and the results in OUTDIR. Build trees and the package
# build's own leftovers are not sources.
tar -c --exclude=./.git --exclude=./build --exclude='./build-*' --exclude=./bench/out \
    --exclude=node_modules --exclude=__pycache__ --exclude=./debian/build \
    --exclude=./debian/.debhelper --exclude=./debian/libapache2-mod-quendra \
    --exclude=./debian/tmp --exclude=./debian/files . | tar -x -C "$out/src"
(cd "$out/src" && dpkg-buildpackage -us -uc -b -j"${JOBS:-4}")
changes=$(ls "$out"/libapache2-mod-quendra_*.changes)
echo "build-deb: lintian $changes"
lintian --fail-on error "$changes"
ls "$out"/libapache2-mod-quendra_*.deb

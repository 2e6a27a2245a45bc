#!/bin/sh
# `make bench`: the floor, every view, the baseline, the peer, the forward
# proxy, streaming memory and latency, in one run on loopback only.
#   bench/run.sh          full run (about 5 minutes), results in bench/out/
#   bench/run.sh memory   only the 200 MB streaming-memory measurement
#   bench/run.sh gateway  only the gateway against the forward proxy and the
#                         plain page (bench/out/gateway.txt); the full run has it
#   bench/run.sh titles   only the title cache (memory of 60,000 links, time of
#                         pages of uncached links; titles-memory, titles-latency
#                         for one half); the full run ends with it
#   bench/run.sh --compare REV
#                         builds REV (any git revision) beside the working tree
#                         and measures both modules in one run, in turn
#                         (QB_REPEAT times each, default 3): bench/out/compare.txt
# Environment: QB_SECONDS (wrk seconds per run, default 6), QB_CONNS
# (concurrency, default nproc), QB_BIG_MB (size of the big page, default 200),
# BUILD (build directory, default build), QB_OUT_DIR (default bench/out),
# COMPARE (as --compare); more in bench/README.md.
set -e
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
OUT=${QB_OUT_DIR:-bench/out}
JOBS=$(nproc)
[ "$JOBS" -le 4 ] || JOBS=4

MODE=all
REV=${COMPARE:-}
while [ $# -gt 0 ]; do
    case "$1" in
        --compare) [ $# -ge 2 ] || { echo "bench: --compare needs a revision" >&2; exit 2; }
                   REV=$2; shift 2 ;;
        --compare=*) REV=${1#--compare=}; shift ;;
        -*) echo "bench: unknown option $1" >&2; exit 2 ;;
        *) MODE=$1; shift ;;
    esac
done
if [ -n "$REV" ]; then
    [ "$MODE" = all ] || { echo "bench: --compare measures the full run only, not '$MODE'" >&2
                           exit 2; }
    SHA=$(git rev-parse --verify --quiet "$REV^{commit}") || {
        echo "bench: '$REV' is not a commit of this repository" >&2; exit 2; }
fi

# Debian packages the run needs beyond those of the build and the tests.
scripts/install-deps.sh wrk gnuplot-nox

if [ ! -f "$BUILD/mod_quendra.so" ]; then
    [ -f "$BUILD/CMakeCache.txt" ] || cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build "$BUILD" -j "$JOBS"
fi

mkdir -p "$BUILD/bench" "$OUT"
FLOOR="$BUILD/bench/floor"
if [ ! -x "$FLOOR" ] || [ bench/floor.cpp -nt "$FLOOR" ] || [ bench/bench_files.h -nt "$FLOOR" ]; then
    g++ -O2 -g -std=c++20 -Wall -Wextra -Werror $(pkg-config --cflags libxml-2.0) \
        bench/floor.cpp -o "$FLOOR" $(pkg-config --libs libxml-2.0)
fi

if [ -n "$REV" ]; then
    SHORT=$(git rev-parse --short "$SHA")
    # The other commit's sources and build, in a folder of this run's own
    # under the build directory, removed at the end and on Ctrl-C.
    CMP=$(mktemp -d "$BUILD/compare-$SHORT.XXXXXX")
    cleanup() { rm -rf "$CMP"; }
    trap cleanup EXIT
    trap 'cleanup; trap - EXIT; exit 130' INT TERM
    echo "bench: building $REV ($SHORT) in $CMP"
    mkdir "$CMP/src"
    git archive "$SHA" | tar -x -C "$CMP/src"
    cmake -S "$CMP/src" -B "$CMP/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$CMP/cmake.log" 2>&1 || {
        tail -20 "$CMP/cmake.log" >&2; echo "bench: configuring $REV failed" >&2; exit 1; }
    cmake --build "$CMP/build" --target mod_quendra -j "$JOBS" >"$CMP/build.log" 2>&1 || {
        tail -20 "$CMP/build.log" >&2; echo "bench: building $REV failed" >&2; exit 1; }
    OTHER=$(find "$CMP/build" -name mod_quendra.so -type f | head -1)
    [ -n "$OTHER" ] || { echo "bench: the build of $REV made no mod_quendra.so" >&2; exit 1; }
    HEAD=$(git rev-parse --short HEAD)
    DIRTY=$(git status --porcelain --untracked-files=no | grep -q . && echo ", with uncommitted changes" || true)
    /usr/bin/python3 bench/bench.py all --module "$BUILD/mod_quendra.so" --floor "$FLOOR" \
        --out "$OUT" --compare-module "$OTHER" --compare-label "$REV" --compare-tag "$SHORT" \
        --compare-desc "$REV = $(git log -1 --format='%h %s' "$SHA" | cut -c1-100)" \
        --tree-label tree \
        --tree-desc "tree = $BUILD/mod_quendra.so, the working tree at $HEAD$DIRTY"
    exit 0
fi

# Debian's interpreter: the benchmarks use only its standard library.
case "$MODE" in
    gateway) exec /usr/bin/python3 bench/gateway_bench.py --module "$BUILD/mod_quendra.so" --out "$OUT" ;;
    article) rc=0
        /usr/bin/python3 bench/article_bench.py --module "$BUILD/mod_quendra.so" >"$OUT/article.txt" || rc=$?
        cat "$OUT/article.txt"
        exit $rc ;;
    titles) exec /usr/bin/python3 bench/title_cache.py all --module "$BUILD/mod_quendra.so" \
        --out "$OUT" ;;
    titles-memory|titles-latency)
        exec /usr/bin/python3 bench/title_cache.py "${MODE#titles-}" \
            --module "$BUILD/mod_quendra.so" --out "$OUT" ;;
esac
/usr/bin/python3 bench/bench.py "$MODE" --module "$BUILD/mod_quendra.so" \
    --floor "$FLOOR" --out "$OUT"
if [ "$MODE" = all ]; then
    # The gateway beside the forward proxy and the plain page (gateway.txt).
    /usr/bin/python3 bench/gateway_bench.py --module "$BUILD/mod_quendra.so" --out "$OUT"
    # The Article sub-view's CPU per byte and memory beside Betsie (article.txt).
    /usr/bin/python3 bench/article_bench.py --module "$BUILD/mod_quendra.so" >"$OUT/article.txt"
    cat "$OUT/article.txt"
    exec /usr/bin/python3 bench/title_cache.py all --module "$BUILD/mod_quendra.so" \
        --out "$OUT"
fi

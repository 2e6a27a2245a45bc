#!/bin/sh
# `make bench`: the floor, every view, the baseline, the peer, the forward
# proxy, streaming memory and latency, in one run on loopback only.
#   bench/run.sh          full run (about 5 minutes), results in bench/out/
#   bench/run.sh memory   only the 200 MB streaming-memory measurement
#   bench/run.sh titles   only the title cache (memory of 60,000 links, time of
#                         pages of uncached links; titles-memory, titles-latency
#                         for one half); the full run ends with it
# Environment: QB_SECONDS (wrk seconds per run, default 6), QB_CONNS
# (concurrency, default nproc), QB_BIG_MB (size of the big page, default 200),
# BUILD (build directory, default build), QB_OUT_DIR (default bench/out); more
# in bench/README.md.
set -e
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}

# Debian packages the run needs beyond those of the build and the tests.
scripts/install-deps.sh wrk gnuplot-nox

if [ ! -f "$BUILD/mod_quendra.so" ]; then
    [ -f "$BUILD/CMakeCache.txt" ] || cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build "$BUILD" -j "$(nproc)"
fi

mkdir -p "$BUILD/bench"
FLOOR="$BUILD/bench/floor"
if [ ! -x "$FLOOR" ] || [ bench/floor.cpp -nt "$FLOOR" ]; then
    g++ -O2 -g -std=c++20 -Wall -Wextra -Werror $(pkg-config --cflags libxml-2.0) \
        bench/floor.cpp -o "$FLOOR" $(pkg-config --libs libxml-2.0)
fi

# Debian's interpreter: the benchmarks use only its standard library.
MODE=${1:-all}
case "$MODE" in
    titles) exec /usr/bin/python3 bench/title_cache.py all --module "$BUILD/mod_quendra.so" \
        --out "${QB_OUT_DIR:-bench/out}" ;;
    titles-memory|titles-latency)
        exec /usr/bin/python3 bench/title_cache.py "${MODE#titles-}" \
            --module "$BUILD/mod_quendra.so" --out "${QB_OUT_DIR:-bench/out}" ;;
esac
/usr/bin/python3 bench/bench.py "$MODE" --module "$BUILD/mod_quendra.so" \
    --floor "$FLOOR" --out "${QB_OUT_DIR:-bench/out}"
if [ "$MODE" = all ]; then
    exec /usr/bin/python3 bench/title_cache.py all --module "$BUILD/mod_quendra.so" \
        --out "${QB_OUT_DIR:-bench/out}"
fi

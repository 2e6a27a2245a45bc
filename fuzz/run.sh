#!/bin/sh
# Builds the filter fuzz target with clang and runs it.
#   fuzz/run.sh fuzz BUILD_DIR   for FUZZ_SECONDS (60) in FUZZ_JOBS (4) jobs over
#                                BUILD_DIR/corpus, seeded from fuzz/seeds and
#                                $QUENDRA_CORPUS/pages or ../shared/corpus/pages
#                                (when present)
#   fuzz/run.sh ci BUILD_DIR     replays fuzz/regressions, then FUZZ_RUNS (10000)
#                                runs over the seeds; exit 77 (skipped) when
#                                clang++ or its fuzzer runtime is missing,
#                                but 1 in CI (CI=true), where every test runs
set -e
mode=$1
build=$2
[ -n "$mode" ] && [ -n "$build" ] || { echo "usage: $0 fuzz|ci BUILD_DIR" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
case $build in /*) ;; *) build=$(pwd)/$build ;; esac

skip() {
    echo "fuzz: skipped: $1" >&2
    case ${CI:-} in true|TRUE|True|1|yes) exit 1 ;; esac
    [ "$mode" = ci ] && exit 77
    exit 1
}

CXX=${FUZZ_CXX:-clang++}
command -v "$CXX" >/dev/null 2>&1 || skip "$CXX not found (install clang and libclang-rt-14-dev)"
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }\n' \
    > "$probe/p.cpp"
"$CXX" -fsanitize=fuzzer,address,undefined "$probe/p.cpp" -o "$probe/p" >/dev/null 2>&1 ||
    skip "$CXX cannot link -fsanitize=fuzzer,address,undefined (install libclang-rt-14-dev)"

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root/fuzz" -B "$build" -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j "${JOBS:-$(nproc 2>/dev/null || echo 2)}"
fuzzer=$build/fuzz_filter
mkdir -p "$build/artifacts"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# A finding must fail the test: libFuzzer's own exit code for one (77) is
# what CTest reads as "skipped".
common="-timeout=20 -rss_limit_mb=4096 -error_exitcode=1 -timeout_exitcode=1 -artifact_prefix=$build/artifacts/"

case $mode in
ci)
    regressions=
    [ -d "$root/fuzz/regressions" ] && regressions=$(find "$root/fuzz/regressions" -type f | sort)
    if [ -n "$regressions" ]; then
        # shellcheck disable=SC2086
        "$fuzzer" $common $regressions
    fi
    work=$(mktemp -d)
    trap 'rm -rf "$probe" "$work"' EXIT
    # The first directory takes new inputs; the seeds stay as they are.
    "$fuzzer" $common -seed=1 -runs="${FUZZ_RUNS:-10000}" -max_len=16384 -print_final_stats=1 \
        "$work" "$root/fuzz/seeds"
    ;;
fuzz)
    corpus=$build/corpus
    mkdir -p "$corpus"
    cp -n "$root/fuzz/seeds/"* "$root/fuzz/regressions/"* "$corpus/" 2>/dev/null || true
    pages=${QUENDRA_CORPUS:-$root/../shared/corpus}/pages
    [ -d "$pages" ] && cp -n "$pages/"* "$corpus/" 2>/dev/null || true
    jobs=${FUZZ_JOBS:-4}
    cd "$build"
    "$fuzzer" $common -max_total_time="${FUZZ_SECONDS:-60}" -max_len="${FUZZ_MAX_LEN:-65536}" \
        -jobs="$jobs" -workers="$jobs" -print_final_stats=1 "$corpus"
    echo "fuzz: logs in $build/fuzz-*.log, findings in $build/artifacts/"
    ;;
*)
    echo "usage: $0 fuzz|ci BUILD_DIR" >&2
    exit 2
    ;;
esac

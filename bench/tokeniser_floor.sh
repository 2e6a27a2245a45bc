#!/bin/sh
# Instructions of each of the page's tokenisers over one pass of the pages
# (bench/tokeniser_floor.cpp, and html5ever's where it is built), counted by
# callgrind, which gives the same figure on a loaded machine; then their MB
# per CPU second, the C++ ones in one process.
#   bench/tokeniser_floor.sh [PAGES_DIR] [OUT_DIR]
# Defaults: the corpus's pages and /tmp/tokeniser_floor. One process at a
# time; each mode under callgrind takes 0.5-2 minutes.
set -e
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
PAGES=${1:-${QUENDRA_CORPUS:-../shared/corpus}/pages}
OUT=${2:-/tmp/tokeniser_floor}
PROG="$BUILD/bench/tokeniser_floor"
RUST="$BUILD/html5ever_tokens/release/html5ever_tokens"
if [ ! -x "$PROG" ]; then
    echo "tokeniser_floor: $PROG is not built; it needs libgumbo-dev" \
         "(apt-get install libgumbo-dev, then cmake -S . -B $BUILD && cmake --build $BUILD --target tokeniser_floor)" >&2
    exit 77
fi
[ -d "$PAGES" ] || { echo "tokeniser_floor: no pages in $PAGES" >&2; exit 77; }
command -v valgrind >/dev/null || { echo "tokeniser_floor: valgrind is not installed" >&2; exit 77; }
mkdir -p "$OUT"
set -- "$PAGES"/*.htm*
count() {  # NAME COMMAND...: one pass's instructions, inside measured_pass only
    name=$1; shift
    valgrind --tool=callgrind --toggle-collect=measured_pass \
        --callgrind-out-file="$OUT/callgrind-$name.out" "$@" >/dev/null 2>"$OUT/valgrind-$name.log"
    printf '%-16s %16s\n' "$name" "$(sed -n 's/^summary: *//p' "$OUT/callgrind-$name.out")" |
        tee -a "$OUT/instructions.txt"
}
printf '%-16s %16s\n' mode "instructions" | tee "$OUT/instructions.txt"
for m in $("$PROG" --modes); do count "$m" "$PROG" --mode "$m" --passes 1 "$@"; done
if [ -x "$RUST" ]; then
    count html5ever-tokens "$RUST" --passes 1 "$@"
    count html5ever-tree "$RUST" --tree --passes 1 "$@"
fi
"$PROG" --seconds "${QB_SECONDS:-3}" "$@" | tee "$OUT/rates.txt"
if [ -x "$RUST" ]; then
    "$RUST" --seconds "${QB_SECONDS:-3}" "$@" | tee -a "$OUT/rates.txt"
    "$RUST" --tree --seconds "${QB_SECONDS:-3}" "$@" | tee -a "$OUT/rates.txt"
fi

#!/bin/bash
# Every view's output of every corpus page, from the engine alone
# (build/bench/engine_pages), in OUT/<doctype>/<view>/NAME: run it on two
# builds and `diff -r` the folders to see that a change leaves every byte
# as it was. With COUNT=1, also the instructions of one Medium pass under
# callgrind (the same every run, whatever else the machine does).
#
#   bench/engine_outputs.sh OUT [BUILD]
set -euo pipefail
out=${1:?usage: engine_outputs.sh OUT [BUILD]}
build=${2:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
corpus=${QUENDRA_CORPUS:-$here/../shared/corpus}
[ -d "$corpus/pages" ] || { echo "engine_outputs: no corpus at $corpus/pages" >&2; exit 77; }
pages=$(mktemp -d)
trap 'rm -rf "$pages"' EXIT
# Outside URLs to a loopback port that refuses, so fetches fail at once.
python3 "$here/tools/loopback_corpus.py" "$corpus/pages" "$pages" http://127.0.0.1:9 >/dev/null
views="Asis Noframes Medium Full Betsie Medium-Outline Medium-Links Betsie-Outline Medium-Article Betsie-Article"
for d in HTML XHTML HTML5; do
    for v in $views; do
        mkdir -p "$out/$d/$v"
        "$build/bench/engine_pages" "$v" "$pages" --doctype "$d" --out "$out/$d/$v" >/dev/null
    done
done
echo "outputs in $out"
if [ "${COUNT:-0}" = 1 ]; then
    for v in ${COUNT_VIEWS:-Medium}; do
        valgrind --tool=callgrind --callgrind-out-file="$out/callgrind-$v.out" \
            "$build/bench/engine_pages" "$v" "$pages" 2>&1 | sed -n "s/.*I *refs: */$v instructions: /p"
    done
fi

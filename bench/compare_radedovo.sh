#!/bin/bash
# Times cTmRenderer (bench_radedovo) beside two outside implementations of
# the bilateral base/detail tone mapping on the same 24-megapixel image (the
# merged synthetic bracket of bench_merge, written as a Radiance file):
#   pfstmo_durand02 (Debian package pfstmo): the operator alone, reading and
#     writing pfs streams through files (pfsin converts the image first);
#   luminance-hdr-cli --tmo durand (Debian package luminance-hdr): the whole
#     program (read the .hdr, tone-map, write a JPEG), on all threads and on
#     one.
# Usage: bench/compare_radedovo.sh <build-dir> [--install]
# --install fetches the two packages with apt-get (run by hand, as root);
# they are only for this measurement and not project dependencies.
set -euo pipefail

build=${1:?usage: compare_radedovo.sh <build-dir> [--install]}
if [ "${2:-}" = "--install" ]; then
    apt-get install -y --no-install-recommends luminance-hdr pfstmo pfstools
fi

bench="$build/bench/bench_radedovo"
[ -x "$bench" ] || { echo "compare_radedovo.sh: $bench not built (ninja bench_radedovo)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tv-compare-radedovo.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
TIMEFORMAT=%R

echo "== merged image"
"$bench" --write-hdr="$work/merged.hdr"
ls -l "$work/merged.hdr"

echo "== bench_radedovo (cTmRenderer, one thread)"
"$bench" --benchmark_repetitions=3 --benchmark_report_aggregates_only=false

if command -v pfstmo_durand02 >/dev/null 2>&1; then
    echo "== pfstmo_durand02 (one thread)"
    pfsin "$work/merged.hdr" >"$work/merged.pfs" 2>/dev/null
    echo -n "operator alone (s): "
    { time pfstmo_durand02 <"$work/merged.pfs" >"$work/durand.pfs" 2>/dev/null; } 2>&1
    rm -f "$work/merged.pfs" "$work/durand.pfs"
else
    echo "pfstmo_durand02 not installed (apt-get install pfstmo pfstools)"
fi

if command -v luminance-hdr-cli >/dev/null 2>&1; then
    for omp in "" 1; do
        echo "== luminance-hdr-cli --tmo durand, OMP_NUM_THREADS=${omp:-default}"
        echo -n "whole program (s): "
        { time env ${omp:+OMP_NUM_THREADS=$omp} luminance-hdr-cli -l "$work/merged.hdr" \
            --tmo durand -o "$work/lhdr.jpg" >"$work/lhdr.log" 2>&1; } 2>&1
        [ -s "$work/lhdr.jpg" ] || { echo "luminance-hdr-cli wrote no image" >&2; cat "$work/lhdr.log" >&2; exit 1; }
        echo "its tone-mapping stage: $(grep -o 'tmo_durand02 = [0-9.]* msec' "$work/lhdr.log" || echo 'not reported')"
        rm -f "$work/lhdr.jpg"
    done
else
    echo "luminance-hdr-cli not installed (apt-get install luminance-hdr)"
fi

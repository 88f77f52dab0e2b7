#!/bin/bash
# Times the tone-mapping operators of bench_tonemap beside outside programs on
# the same 24-megapixel Radiance image:
#   Zode Zidezivava     <-> pfstmo_reinhard05, luminance-hdr-cli --tmo reinhard05
#   Ravu Radedovo       <-> pfstmo_durand02, luminance-hdr-cli --tmo durand
#   Devareze Rivudorid  <-> pfstmo_mantiuk06
# The pfstmo programs are timed as a pipe (pfsin | operator | pfsout); the
# same pipe without the operator is timed too, so its reading and writing can
# be taken off. luminance-hdr-cli is timed whole (read, tone map, write).
# Usage: bench/compare_tonemap.sh <build-dir> [--install]
# --install fetches pfstools, pfstmo and luminance-hdr with apt-get (run by
# hand, as root); they are only for this measurement.
set -euo pipefail

build=${1:?usage: compare_tonemap.sh <build-dir> [--install]}
if [ "${2:-}" = "--install" ]; then
    apt-get install -y --no-install-recommends pfstools pfstmo luminance-hdr
fi

bench="$build/bench/bench_tonemap"
[ -x "$bench" ] || { echo "compare_tonemap.sh: $bench not built (ninja bench_tonemap)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tv-compare-tonemap.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
img="$work/scene.hdr"
"$bench" --write-hdr="$img"

echo "== bench_tonemap"
"$bench" --benchmark_repetitions=1

TIMEFORMAT=%R
pipe() {  # pipe <operator...>: pfsin | operator | pfsout
    if [ $# -eq 0 ]; then
        pfsin "$img" | pfsout "$work/out.ppm"
    else
        pfsin "$img" | "$@" | pfsout "$work/out.ppm"
    fi
}
if command -v pfsin >/dev/null 2>&1; then
    echo "== pfsin | pfsout (reading and writing only), seconds"
    time pipe
    for op in pfstmo_reinhard05 pfstmo_durand02 pfstmo_mantiuk06; do
        if command -v "$op" >/dev/null 2>&1; then
            echo "== pfsin | $op | pfsout, seconds"
            time pipe "$op"
        fi
    done
fi
if command -v luminance-hdr-cli >/dev/null 2>&1; then
    for tmo in reinhard05 durand; do
        echo "== luminance-hdr-cli --tmo $tmo (whole program), seconds"
        time luminance-hdr-cli -l "$img" --tmo "$tmo" -o "$work/out_$tmo.jpg" >/dev/null 2>&1
    done
fi

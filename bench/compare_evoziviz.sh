#!/bin/bash
# Times wq_tm_evoziviz (bench_evoziviz, 1 and 8 threads) beside two outside
# gradient-domain tone mappers on the same 24 MP and 1 MP Radiance images:
#   luminance-hdr-cli --tmo fattal (Debian package luminance-hdr): the whole
#     program and its own report of the operator stage ("tmo_fattal02 = ...");
#   pfstmo_fattal02 (Debian package pfstools): the pipeline
#     pfsin | pfstmo_fattal02 | pfsout, whole.
# One run each. Usage: bench/compare_evoziviz.sh <build-dir> [--install]
# --install fetches the two packages with apt-get (run by hand, as root);
# they are only for this measurement and not project dependencies.
set -euo pipefail

build=${1:?usage: compare_evoziviz.sh <build-dir> [--install]}
if [ "${2:-}" = "--install" ]; then
    apt-get install -y --no-install-recommends luminance-hdr pfstools
fi
bench="$build/bench/bench_evoziviz"
[ -x "$bench" ] || { echo "compare_evoziviz.sh: $bench not built (ninja bench_evoziviz)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tv-compare-evoziviz.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

echo "== images"
"$bench" --write-hdr="$work"

echo "== bench_evoziviz"
"$bench" --benchmark_filter='BM_Evoziviz(24MP|1MP)/(1|8)/'

TIMEFORMAT=%R
for size in 1mp 24mp; do
    if command -v luminance-hdr-cli >/dev/null 2>&1; then
        echo "== luminance-hdr-cli --tmo fattal, $size"
        { time luminance-hdr-cli -v -l "$work/evz_$size.hdr" --tmo fattal -o "$work/lhdr_$size.jpg" \
            >"$work/lhdr.log" 2>&1; } 2>"$work/lhdr.time"
        echo "whole program (s): $(cat "$work/lhdr.time")"
        echo "operator stage: $(grep -o 'tmo_fattal02 = [0-9.]* msec' "$work/lhdr.log" || echo '?')"
    fi
    if command -v pfstmo_fattal02 >/dev/null 2>&1; then
        echo "== pfsin | pfstmo_fattal02 | pfsout, $size"
        { time sh -c 'pfsin "$1" | pfstmo_fattal02 | pfsout "$2"' sh "$work/evz_$size.hdr" \
            "$work/pfs_$size.png"; } 2>"$work/pfs.time"
        echo "whole pipeline (s): $(cat "$work/pfs.time")"
    fi
done

#!/bin/bash
# Times a batch of small sets through batchrunner as whole processes, one run
# a set, as a script or a user's loop over a shoot runs it: each set is the
# bundled Venice bracket (samples/venice) reduced to 640 pixels wide, merged,
# rendered with Zode Zidezivava and saved as JPEG with its metadata copied
# (exiftool, where installed). Several batchrunner builds may be given: each
# runs the same sets in turn, and the script says whether their results are
# the same bytes. Small sets make the fixed cost of a run show: starting,
# the private folders of every save, the metadata tool.
# Usage: bench/batch_sets.sh [-n sets] <batchrunner> [<batchrunner>...]
set -euo pipefail

sets=20
if [ "${1:-}" = "-n" ]; then
    sets=${2:?usage: batch_sets.sh [-n sets] <batchrunner>...}
    shift 2
fi
[ $# -ge 1 ] || { echo "usage: batch_sets.sh [-n sets] <batchrunner>..." >&2; exit 1; }
top=$(cd "$(dirname "$0")/.." && pwd)
maker="$(dirname "$1")/make_preset"
[ -x "$maker" ] || { echo "batch_sets.sh: $maker not built (ninja make_preset)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tv-batch-sets.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

k=0
for f in IMG_4209 IMG_4210 IMG_4211; do
    convert "$top/samples/venice/$f.jpg" -resize 640x -quality 95 "$work/p$k.jpg"
    k=$((k + 1))
done
"$maker" "$work/zode.xmp" 2 >/dev/null
echo "== $sets sets of three photographs ($(identify -format "%wx%h" "$work/p0.jpg")), one run each"

first=""
n=0
for runner in "$@"; do
    [ -x "$runner" ] || { echo "batch_sets.sh: $runner is no program" >&2; exit 1; }
    n=$((n + 1))
    out="$work/out$n"
    mkdir -p "$out"
    start=$(date +%s.%N)
    for s in $(seq 1 "$sets"); do
        "$runner" -i3 "$work/p0.jpg" "$work/p1.jpg" "$work/p2.jpg" -x "$work/zode.xmp" \
            -o "$out/set$s.jpg" -s jpg >"$out/set$s.log" 2>&1 ||
            { echo "$runner failed on set $s" >&2; cat "$out/set$s.log" >&2; exit 1; }
    done
    end=$(date +%s.%N)
    echo "$runner: $(echo "$end - $start" | bc) s"
    sums=$(cd "$out" && md5sum set*.jpg | sort -k2)
    if [ -z "$first" ]; then
        first=$sums
    elif [ "$sums" = "$first" ]; then
        echo "  results: the same bytes as the first program's"
    else
        echo "  results: they differ from the first program's"
    fi
    left=$(find "$out" -mindepth 1 -name '.*' | wc -l)
    echo "  left in the results folder besides the results: $left"
done

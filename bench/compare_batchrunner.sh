#!/bin/bash
# Times batchrunner as a whole process on three 24-megapixel photographs
# (merge, Zode Zidezivava, JPEG out) beside luminance-hdr-cli doing the same
# job (merge, a global tone mapper (reinhard02), JPEG out) on the same files.
# The photographs are the bundled Venice bracket (samples/venice) enlarged to
# 4000 x 6000 as JPEG copies at quality 95 with their EXIF kept, so both
# programs read the same exposure times; luminance-hdr-cli's TIFF reader
# takes ImageMagick's uncompressed TIFF files as a constant image, so both
# get the JPEG files.
# Usage: bench/compare_batchrunner.sh <build-dir> [--install]
# --install fetches luminance-hdr with apt-get (run by hand, as root); it is
# only for this measurement and not a project dependency.
set -euo pipefail

build=${1:?usage: compare_batchrunner.sh <build-dir> [--install]}
if [ "${2:-}" = "--install" ]; then
    apt-get install -y --no-install-recommends luminance-hdr imagemagick
fi
top=$(cd "$(dirname "$0")/.." && pwd)
runner="$build/bin/batchrunner"
maker="$build/bin/make_preset"
[ -x "$runner" ] || { echo "compare_batchrunner.sh: $runner not built (ninja batchrunner)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tv-compare-batchrunner.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

echo "== photographs (4000 x 6000)"
k=0
for f in IMG_4209 IMG_4210 IMG_4211; do
    convert "$top/samples/venice/$f.jpg" -resize 4000x6000! -quality 95 "$work/p$k.jpg"
    k=$((k + 1))
done
identify -format "%f %wx%h\n" "$work"/p*.jpg
"$maker" "$work/zode.xmp" 2

TIMEFORMAT=%R
echo "== batchrunner (merge, Zode Zidezivava, JPEG)"
{ time "$runner" -i3 "$work/p0.jpg" "$work/p1.jpg" "$work/p2.jpg" -x "$work/zode.xmp" \
    -o "$work/tv.jpg" -s jpg >"$work/tv.log" 2>&1; } 2>"$work/tv.time"
[ -s "$work/tv.jpg" ] || { echo "batchrunner wrote no result" >&2; cat "$work/tv.log" >&2; exit 1; }
echo "batchrunner whole process (s): $(cat "$work/tv.time")"

if command -v luminance-hdr-cli >/dev/null 2>&1; then
    echo "== luminance-hdr-cli (merge, reinhard02, JPEG)"
    { time luminance-hdr-cli --tmo reinhard02 -q 100 -o "$work/lhdr.jpg" \
        "$work/p0.jpg" "$work/p1.jpg" "$work/p2.jpg" >"$work/lhdr.log" 2>&1; } 2>"$work/lhdr.time"
    [ -s "$work/lhdr.jpg" ] || { echo "luminance-hdr-cli wrote no result" >&2; cat "$work/lhdr.log" >&2; exit 1; }
    echo "luminance-hdr-cli whole process (s): $(cat "$work/lhdr.time")"
    echo "ratio: $(echo "scale=2; $(cat "$work/lhdr.time") / $(cat "$work/tv.time")" | bc)"
else
    echo "luminance-hdr-cli not installed (apt-get install luminance-hdr)"
fi

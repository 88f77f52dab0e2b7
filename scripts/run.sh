#!/usr/bin/env bash
# The main job: installs what is needed, builds the project and runs
# batchrunner on the bundled Venice bracket (samples/venice) with a bundled
# preset. Writes the merged HDR image (OpenEXR), a tone-mapped JPEG and a
# tone-mapped 16-bit TIFF into one folder, named at the end.
#   scripts/run.sh [preset file]   (default: samples/presets/Zode Zidezivava.xmp)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
preset=${1:-"$top/samples/presets/Zode Zidezivava.xmp"}
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" "$top/build"
out="$top/build/venice-result"
rm -rf "$out"
mkdir -p "$out"
photos=("$top"/samples/venice/IMG_4209.jpg "$top"/samples/venice/IMG_4210.jpg "$top"/samples/venice/IMG_4211.jpg)
# Aligned (handheld bracket), ghosts removed (laundry and water move).
"$top/build/bin/batchrunner" -a1 -g -i3 "${photos[@]}" -x "$preset" \
  -o "$out/venice.jpg" -s jpg -h exr
"$top/build/bin/batchrunner" -a1 -g -bi 16 -i3 "${photos[@]}" -x "$preset" \
  -o "$out/venice.tif" -s tif
echo
echo "Results are in: $out"
ls -l "$out"

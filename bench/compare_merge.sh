#!/bin/bash
# Times the HDR merge of three 24-megapixel 8-bit photographs in bench_merge
# beside two outside merge programs on the same photographs:
#   luminance-hdr-cli (Debian package luminance-hdr): its own report of the
#     Debevec merge stage, and the whole program (reading three JPEG files,
#     merging, writing a Radiance file);
#   OpenCV MergeDebevec (Debian package python3-opencv), the process() call
#     alone, on one thread and on all threads.
# Usage: bench/compare_merge.sh <build-dir> [--install]
# --install fetches the two packages with apt-get (run by hand, as root);
# they are only for this measurement and not project dependencies.
set -euo pipefail

build=${1:?usage: compare_merge.sh <build-dir> [--install]}
if [ "${2:-}" = "--install" ]; then
    apt-get install -y --no-install-recommends luminance-hdr python3-opencv imagemagick
fi

bench="$build/bench/bench_merge"
[ -x "$bench" ] || { echo "compare_merge.sh: $bench not built (ninja bench_merge)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tv-compare-merge.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

echo "== photographs"
"$bench" --write-photos="$work"
# luminance-hdr-cli 2.6 reads ImageMagick's uncompressed TIFF files as a
# constant image; its JPEG reader gets the pixels right, so it is given
# near-lossless JPEG copies.
for k in 0 1 2; do
    convert "$work/bracket_$k.ppm" -quality 98 "$work/bracket_$k.jpg"
done

echo "== bench_merge (wq_hdr_merge, one thread)"
"$bench" --benchmark_filter='BM_HdrMerge24MP/' --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true

if command -v luminance-hdr-cli >/dev/null 2>&1; then
    TIMEFORMAT=%R
    # OpenMP threads: 1, then the library's default (every core).
    for omp in 1 ""; do
        echo "== luminance-hdr-cli, OMP_NUM_THREADS=${omp:-default} (best of 3)"
        rm -f "$work/lhdr.times" "$work/lhdr.merge" "$work/lhdr.hdr"
        for i in 1 2 3; do
            { time env ${omp:+OMP_NUM_THREADS=$omp} luminance-hdr-cli -v -e -4,-1,2 --hdrModel debevec \
                --hdrWeight gaussian --hdrResponseCurve gamma -s "$work/lhdr.hdr" \
                "$work/bracket_0.jpg" "$work/bracket_1.jpg" "$work/bracket_2.jpg" >"$work/lhdr.log" 2>&1; } 2>>"$work/lhdr.times"
            sed -n 's/^MergeDebevec = \([0-9.]*\) msec.*/\1/p' "$work/lhdr.log" >>"$work/lhdr.merge"
        done
        [ -s "$work/lhdr.hdr" ] || { echo "luminance-hdr-cli wrote no HDR file" >&2; exit 1; }
        echo "merge stage (ms): $(tr '\n' ' ' <"$work/lhdr.merge")  best: $(sort -n "$work/lhdr.merge" | head -1)"
        echo "whole program (s): $(tr '\n' ' ' <"$work/lhdr.times")  best: $(sort -n "$work/lhdr.times" | head -1)"
    done
else
    echo "luminance-hdr-cli not installed (apt-get install luminance-hdr)"
fi

# The system interpreter, where python3-opencv installs (a user's PATH may
# name another python3 first).
py=/usr/bin/python3
if "$py" -c 'import cv2' >/dev/null 2>&1; then
    echo "== OpenCV MergeDebevec.process (best of 3)"
    "$py" - "$work" <<'PY'
import sys, time
import numpy as np
import cv2
d = sys.argv[1]
imgs = [cv2.imread(f"{d}/bracket_{k}.ppm", cv2.IMREAD_COLOR) for k in range(3)]
times = np.array([1 / 16, 1 / 2, 4], dtype=np.float32)
# The same 2.2 gamma response the merge uses.
resp = np.repeat(((np.arange(256) / 256.0) ** 2.2).astype(np.float32).reshape(256, 1, 1), 3, axis=2)
resp[0] = resp[1]
merge = cv2.createMergeDebevec()
for threads in (1, cv2.getNumberOfCPUs()):
    cv2.setNumThreads(threads)
    best = min((lambda: (lambda t0: (merge.process(imgs, times, resp), time.perf_counter() - t0)[1])(time.perf_counter()))() for _ in range(3))
    print(f"opencv {cv2.__version__} MergeDebevec threads={threads}: {best:.3f} s")
PY
else
    echo "OpenCV for Python not installed (apt-get install python3-opencv)"
fi

#!/usr/bin/env bash
# Builds the libFuzzer harnesses of the readers and of the renderer's settings
# with clang (tests/fuzz) and runs each for the given number of seconds
# (default 60), one after another, seeded with the regression corpus, the
# fixtures of tests/data, the built-in presets (settings) and the real files
# of ../shared/testdata when present. Installs clang and its fuzzer
# runtime when missing. Findings land in build-fuzz/findings/<harness>/;
# new corpus entries in build-fuzz/corpus/<harness>/ (the checked-in corpus
# is never written).
#
# With "replay" instead of seconds each harness only runs every input of its
# corpus and seeds once (what CI does: a few minutes on two cores).
#
# usage: scripts/fuzz.sh [seconds|replay] [harness...]
set -euo pipefail

SECONDS_EACH="${1:-60}"
shift || true
HARNESSES=("$@")
if [ ${#HARNESSES[@]} -eq 0 ]; then
  HARNESSES=(radiance exif tiff psd xmp jpeg jpeg_oracle jpeg_decode_oracle raw tonemap)
fi

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$ROOT/build-fuzz"
SHARED="$ROOT/../shared/testdata"
JOBS="${JOBS:-3}"

if ! command -v clang++ >/dev/null || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get install -y clang libclang-rt-14-dev
fi

CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTV_FUZZ=ON -DTV_BUILD_BENCH=OFF -DTV_BUILD_APP=OFF >/dev/null
targets=()
for h in "${HARNESSES[@]}"; do targets+=("fuzz_$h"); done
ninja -C "$BUILD" -j"$JOBS" "${targets[@]}"

# The regression corpus of a harness: its own, but the program's JPEG reader
# shares the engine oracle's.
corpus_of() {
  case "$1" in
    jpeg_decode_oracle) echo "$ROOT/tests/fuzz/corpus/jpeg_oracle" ;;
    *) echo "$ROOT/tests/fuzz/corpus/$1" ;;
  esac
}

# Seeds of each harness beside its regression corpus: files of the formats it
# reads (by extension).
seed_patterns() {
  case "$1" in
    radiance) echo "*.hdr *.pic" ;;
    exif) echo "*.jpg *.jpeg *.tif *.tiff *.psd *.psb" ;;
    tiff) echo "*.tif *.tiff" ;;
    psd) echo "*.psd *.psb" ;;
    xmp | tonemap) echo "*.xmp" ;;
    jpeg | jpeg_oracle | jpeg_decode_oracle) echo "*.jpg *.jpeg" ;;
    raw) echo "*.dng *.cr2 *.nef *.arw *.orf *.rw2 *.raf *.pef *.crw" ;;
  esac
}

status=0
for h in "${HARNESSES[@]}"; do
  work="$BUILD/corpus/$h"
  seeds="$BUILD/seeds/$h"
  findings="$BUILD/findings/$h"
  mkdir -p "$work" "$seeds" "$findings"
  for dir in "$ROOT/tests/data" "$ROOT/resources/presets" "$SHARED"; do
    [ -d "$dir" ] || continue
    for pat in $(seed_patterns "$h"); do
      # Large files only slow the fuzzer down; the small ones cover the formats.
      find "$dir" -type f -iname "$pat" -size -512k -exec cp -n {} "$seeds/" \; 2>/dev/null || true
    done
  done
  if [ "$SECONDS_EACH" = replay ]; then
    echo "== fuzz_$h: replaying its corpus and seeds"
    run=(-runs=0 "$(corpus_of "$h")" "$seeds")
  else
    echo "== fuzz_$h for ${SECONDS_EACH}s"
    run=(-max_total_time="$SECONDS_EACH" -print_final_stats=1 "$work" "$(corpus_of "$h")"
      "$seeds")
  fi
  if ! (cd "$findings" && "$BUILD/tests/fuzz/fuzz_$h" -max_len=262144 -rss_limit_mb=4096 \
        -timeout=10 "${run[@]}"); then
    echo "fuzz_$h found a fault: see $findings"
    status=1
  fi
done
exit $status

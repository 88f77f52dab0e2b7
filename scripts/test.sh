#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test; then builds the engine
# and the batch engine once more under AddressSanitizer and runs their tests
# again.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"

"$top/scripts/check-format.sh"
"$top/scripts/build.sh" "$top/build" -DTV_WERROR=ON

# Every test leaves the temporary folder as it found it. The tests run in a
# temporary folder of their own, which must be empty again after each run:
# a machine that keeps its /tmp would otherwise fill up run after run.
suite_tmp=$(mktemp -d "${TMPDIR:-/tmp}/tvsuite-XXXXXX")
cleanup=("$suite_tmp")
# Without a runtime folder Qt makes one in the temporary folder and keeps
# it: the tests get one of their own then.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  XDG_RUNTIME_DIR=$(mktemp -d "${TMPDIR:-/tmp}/tvsuite-runtime-XXXXXX")
  export XDG_RUNTIME_DIR
  cleanup+=("$XDG_RUNTIME_DIR")
fi
trap 'rm -rf "${cleanup[@]}"' EXIT
# Runs a test command in that folder; fails, naming what it left there.
in_clean_tmp() {
  local rc=0
  (export TMPDIR="$suite_tmp" && "$@") || rc=$?
  if [ -n "$(find "$suite_tmp" -mindepth 1 -maxdepth 1 -print -quit)" ]; then
    echo "test.sh: left in the temporary folder by: $*" >&2
    find "$suite_tmp" -mindepth 1 -maxdepth 2 -printf '  %y %10s  %P\n' >&2
    find "$suite_tmp" -mindepth 1 -delete 2>/dev/null || rm -rf "${suite_tmp:?}"/* "${suite_tmp:?}"/.[!.]*
    [ "$rc" -ne 0 ] || rc=1
  fi
  return "$rc"
}

(cd "$top/build" && in_clean_tmp ctest --output-on-failure -j "$(nproc)")

# The engine reads files from anywhere: its tests run again with the
# sanitizers, without benchmarks and without the application.
"$top/scripts/build.sh" "$top/build-asan" -DCMAKE_BUILD_TYPE=Debug -DTV_SANITIZE=ON -DTV_BUILD_BENCH=OFF -DTV_BUILD_APP=OFF -DTV_WERROR=ON
(cd "$top/build-asan" && ASAN_OPTIONS=detect_leaks=1 in_clean_tmp ctest --output-on-failure -j "$(nproc)" -L engine)
# The batch engine's runs and naming (QtCore and the engine, no windows) once
# more under the sanitizers: the same build with the application's layers
# configured, of which only these test programs and what they link are
# built.
cmake -S "$top" -B "$top/build-asan" -DTV_BUILD_APP=ON >/dev/null
ninja -C "$top/build-asan" test_batch_tables test_batch_run test_batch_pending
(cd "$top/build-asan" && ASAN_OPTIONS=detect_leaks=1 in_clean_tmp ctest --output-on-failure -j "$(nproc)" -R '^test_batch_(tables|run|pending)$')

# The fuzz harnesses build with clang (only the engine libraries they need)
# and replay their corpus and seeds under its sanitizers.
JOBS="$(nproc)" in_clean_tmp "$top/scripts/fuzz.sh" replay

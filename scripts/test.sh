#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test; then builds the engine
# and the batch engine once more under AddressSanitizer and runs their tests
# again.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"

"$top/scripts/check-format.sh"
"$top/scripts/build.sh" "$top/build" -DTV_WERROR=ON
(cd "$top/build" && ctest --output-on-failure -j "$(nproc)")

# The engine reads files from anywhere: its tests run again with the
# sanitizers, without benchmarks and without the application.
"$top/scripts/build.sh" "$top/build-asan" -DCMAKE_BUILD_TYPE=Debug -DTV_SANITIZE=ON -DTV_BUILD_BENCH=OFF -DTV_BUILD_APP=OFF -DTV_WERROR=ON
(cd "$top/build-asan" && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$(nproc)" -L engine)
# The batch engine's runs and naming (QtCore and the engine, no windows) once
# more under the sanitizers: the same build with the application's layers
# configured, of which only these test programs and what they link are
# built.
cmake -S "$top" -B "$top/build-asan" -DTV_BUILD_APP=ON >/dev/null
ninja -C "$top/build-asan" test_batch_tables test_batch_run test_batch_pending
(cd "$top/build-asan" && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$(nproc)" -R '^test_batch_(tables|run|pending)$')

# The fuzz harnesses build with clang (only the engine libraries they need)
# and replay their corpus and seeds under its sanitizers.
JOBS="$(nproc)" "$top/scripts/fuzz.sh" replay

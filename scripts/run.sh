#!/usr/bin/env bash
# The main job. Until batchrunner exists this installs what is needed, builds
# everything and lists what was built.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" "$top/build"
echo
echo "Built:"
find "$top/build" -maxdepth 4 \( -name '*.a' -o -type f -executable -name 'test_*' -o -type f -executable -name 'bench_*' \) \
  -not -path '*/CMakeFiles/*' | sed "s|$top/build/|  |" | sort

#!/usr/bin/env bash
# Configures and builds Tonvantara: scripts/build.sh [build-dir] [cmake args...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build}
shift || true
# A compiler cache, where the machine has one, spares rebuilding what an
# earlier build of the same sources made (other clones and worktrees too).
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$top" -B "$dir" -G Ninja "${launcher[@]}" "$@" >/dev/null
# Memory rather than cores limits big C++ units; ninja picks the core count.
ninja -C "$dir"

#!/usr/bin/env bash
# Configures and builds Tonvantara: scripts/build.sh [build-dir] [cmake args...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build}
shift || true
cmake -S "$top" -B "$dir" -G Ninja "$@" >/dev/null
# Memory rather than cores limits big C++ units; ninja picks the core count.
ninja -C "$dir"

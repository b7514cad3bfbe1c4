#!/usr/bin/env bash
# Configures and builds one CMake build tree of the project.
# Usage: scripts/build.sh <build-dir> [extra cmake args...]
# Runs the set-up step first (scripts/bootstrap.sh) unless the calling script
# already has (AMBREL_SETUP_DONE=1), so a fresh machine gets what it needs.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=$1
shift

if [[ -z "${AMBREL_SETUP_DONE:-}" ]]; then bash scripts/bootstrap.sh; fi
cmake_args=(-S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release)
# Debian's cmake, not whatever another toolchain put first on PATH.
/usr/bin/cmake "${cmake_args[@]}" "$@" >/dev/null
/usr/bin/cmake --build "$build_dir" -j"$(nproc)"

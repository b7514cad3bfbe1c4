#!/usr/bin/env bash
# Configures and builds one CMake build tree of the project.
# Usage: scripts/build.sh <build-dir> [extra cmake args...]
# Runs the bootstrap first, so a fresh machine gets what it needs.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=$1
shift

openssl_root=$(bash scripts/bootstrap.sh | sed -n 's/^OPENSSL_ROOT=//p' | tail -n1)
cmake_args=(-S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release)
if [[ -n "$openssl_root" ]]; then
  cmake_args+=("-DOPENSSL_ROOT_DIR=$openssl_root")
fi
# Debian's cmake, not whatever another toolchain put first on PATH.
/usr/bin/cmake "${cmake_args[@]}" "$@" >/dev/null
/usr/bin/cmake --build "$build_dir" -j"$(nproc)"

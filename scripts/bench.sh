#!/usr/bin/env bash
# Builds and runs the benchmark programs, printing their figures.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/build.sh build/release -DAMBREL_BUILD_BENCH=ON -DAMBREL_BUILD_EXAMPLES=ON >/dev/null
./build/release/bench/gate_bench "$@"

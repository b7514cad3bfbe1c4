#!/usr/bin/env bash
# The main job: a gate loads a policy document and decides a few actions.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/build.sh build/release -DAMBREL_BUILD_BENCH=ON -DAMBREL_BUILD_EXAMPLES=ON >/dev/null
./build/release/examples/gate_demo examples/policies.toml

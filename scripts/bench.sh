#!/usr/bin/env bash
# Builds and runs every C++ benchmark program (gate, crypto layer, audit
# chains, Redis), printing their figures; arguments go to each program.
# The Python benchmark is scripts/bench_python.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/build.sh build/release -DAMBREL_BUILD_BENCH=ON -DAMBREL_BUILD_EXAMPLES=ON >/dev/null
for program in gate_bench pq_bench audit_bench redis_bench; do
  echo "== $program"
  "./build/release/bench/$program" "$@"
done

#!/usr/bin/env bash
# Python-side speed figures: the module's per-call costs next to cedarpy and
# casbin deciding the same 20 rules, and its signed and audited decisions
# next to the cryptography package's signatures. Installs the three into
# .venv when missing; they are only for this comparison, never for the tests.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/venv.sh
source scripts/python_build.sh
install_tool_groups bench
.venv/bin/python bench/python_bench.py "$@"

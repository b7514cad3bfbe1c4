#!/usr/bin/env bash
# Python-side speed figures: the module's per-call costs next to cedarpy and
# casbin deciding the same 20 rules. Installs the two peers into .venv when
# missing; they are only for this comparison, never for the tests.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/venv.sh
for peer in cedarpy casbin; do
  if ! .venv/bin/python -m pip show -q "$peer" >/dev/null 2>&1; then
    .venv/bin/python -m pip install -q "$peer" 2> >(grep -v "^WARNING: Location '" >&2 || true)
  fi
done
.venv/bin/python bench/python_bench.py "$@"

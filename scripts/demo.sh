#!/usr/bin/env bash
# The main job: a gate decides real agent actions from a TOML policy document.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh
AMBREL_SETUP_DONE=1 bash scripts/venv.sh
.venv/bin/python examples/quickstart.py

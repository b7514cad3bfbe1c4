#!/usr/bin/env bash
# Creates the project's virtual environment (.venv) if missing, installs the
# Python tools it needs (pinned in pyproject.toml's dependency groups build
# and test), then builds and installs the extension module into
# it. Idempotent: an unchanged tree rebuilds nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

# First, as it runs the bootstrap: a fresh machine gets python3-venv there.
source scripts/python_build.sh
if [[ ! -x .venv/bin/python ]]; then
  python3 -m venv .venv
fi
install_tool_groups build test

echo "venv: building and installing the extension module" >&2
build_module install

#!/usr/bin/env bash
# Creates the project's virtual environment (.venv) if missing, installs the
# Python tools it needs, then builds and installs the extension module into
# it. Idempotent: an unchanged tree rebuilds nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

openssl_root=$(bash scripts/bootstrap.sh | sed -n 's/^OPENSSL_ROOT=//p' | tail -n1)

# pip's notes about index locations this machine does not have.
quiet_pip() { grep -v "^WARNING: Location '" || true; }

if [[ ! -x .venv/bin/python ]]; then
  python3 -m venv .venv
fi
tools=(scikit-build-core cython cmake ninja pytest hypothesis mypy numpy mcp)
missing_tools=()
for tool in "${tools[@]}"; do
  .venv/bin/python -m pip show -q "$tool" >/dev/null 2>&1 || missing_tools+=("$tool")
done
if ((${#missing_tools[@]})); then
  .venv/bin/python -m pip install -q "${missing_tools[@]}" 2> >(quiet_pip >&2)
fi

build_args=()
if [[ -n "$openssl_root" ]]; then
  build_args+=(-C "cmake.define.OPENSSL_ROOT_DIR=$openssl_root")
fi
echo "venv: building and installing the extension module" >&2
PATH="$PWD/.venv/bin:$PATH" .venv/bin/python -m pip install -q --no-build-isolation \
  "${build_args[@]}" . 2> >(quiet_pip >&2)

# Sourced from the repository root by the scripts that build the Python
# module or install into .venv (venv.sh, wheel_check.sh, bench_python.sh).
# Sourcing runs the bootstrap (Debian packages, libcrypto) and sets the build
# arguments every such build passes; the helpers need .venv.

openssl_root=$(bash scripts/bootstrap.sh | sed -n 's/^OPENSSL_ROOT=//p' | tail -n1)
build_args=()
if [[ -n "$openssl_root" ]]; then
  # The long form: Debian 12's pip (23.0) has no -C.
  build_args+=("--config-settings=cmake.define.OPENSSL_ROOT_DIR=$openssl_root")
fi

# pip's notes about index locations this machine does not have.
quiet_pip() { grep -v "^WARNING: Location '" || true; }

# Installs into .venv those of the named PyPI packages it lacks.
install_missing_tools() {
  local tool missing=()
  for tool in "$@"; do
    .venv/bin/python -m pip show -q "$tool" >/dev/null 2>&1 || missing+=("$tool")
  done
  if ((${#missing[@]})); then
    .venv/bin/python -m pip install -q "${missing[@]}" 2> >(quiet_pip >&2)
  fi
}

# Builds the module from this tree with .venv's build tools and the build
# arguments above: `build_module install` or `build_module wheel -w DIR`.
build_module() {
  local command=$1
  shift
  PATH="$PWD/.venv/bin:$PATH" .venv/bin/python -m pip "$command" -q --no-build-isolation \
    "${build_args[@]}" "$@" . 2> >(quiet_pip >&2)
}

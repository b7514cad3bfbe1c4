# Sourced from the repository root by the scripts that build the Python
# module or install into .venv (venv.sh, wheel_check.sh, bench_python.sh).
# Sourcing runs the set-up step (Debian packages, libcrypto) unless the
# calling script already has (AMBREL_SETUP_DONE=1); the helpers need .venv.

if [[ -z "${AMBREL_SETUP_DONE:-}" ]]; then bash scripts/bootstrap.sh; fi

# pip's notes about index locations this machine does not have.
quiet_pip() { grep -v "^WARNING: Location '" || true; }

# Installs into .venv the pinned Python tools of the named dependency
# groups of pyproject.toml that it lacks, or has in another version.
install_tool_groups() {
  local missing
  mapfile -t missing < <(.venv/bin/python - "$@" <<'PY'
import importlib.metadata, re, sys, tomllib
groups = tomllib.load(open("pyproject.toml", "rb"))["dependency-groups"]
for group in sys.argv[1:]:
    for requirement in groups[group]:
        name, version = re.fullmatch(r"([A-Za-z0-9_.-]+)==(\S+)", requirement).groups()
        try:
            installed = importlib.metadata.version(name)
        except importlib.metadata.PackageNotFoundError:
            installed = None
        if installed != version:
            print(requirement)
PY
  )
  if ((${#missing[@]})); then
    .venv/bin/python -m pip install -q "${missing[@]}" 2> >(quiet_pip >&2)
  fi
}

# Builds the module from this tree with .venv's build tools (CMake finds the
# cached libcrypto by itself): `build_module install` or
# `build_module wheel -w DIR`.
build_module() {
  local command=$1
  shift
  PATH="$PWD/.venv/bin:$PATH" .venv/bin/python -m pip "$command" -q --no-build-isolation \
    "$@" . 2> >(quiet_pip >&2)
}

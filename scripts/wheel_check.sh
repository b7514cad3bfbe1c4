#!/usr/bin/env bash
# Builds the wheel as a user's `pip wheel .` would, repairs it into a
# manylinux abi3 wheel that carries its own shared libraries, then installs
# it into a fresh virtual environment and checks it there: nothing but the
# C and C++ runtimes (and zlib, which manylinux allows) is left outside the wheel, the quickstart's first part
# runs, and mypy --strict type-checks code using `ambrel` with no settings.
# Needs the project's .venv (scripts/venv.sh); reuses its build directory.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
start=$SECONDS

if [[ ! -x .venv/bin/python ]]; then
  echo "wheel_check: no .venv here; run scripts/venv.sh first" >&2
  exit 1
fi
source scripts/python_build.sh
install_tool_groups wheel

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "wheel: building" >&2
build_module wheel --no-deps -w "$work/built"
built=("$work"/built/*.whl)

echo "wheel: repairing $(basename "${built[0]}")" >&2
PATH="$repo/.venv/bin:$PATH" .venv/bin/auditwheel repair -w "$work/repaired" "${built[0]}" 2>"$work/repair.log" || {
  cat "$work/repair.log" >&2; exit 1; }
repaired=("$work"/repaired/*.whl)
wheel=${repaired[0]}
case $(basename "$wheel") in
  *-cp311-abi3-manylinux_*_"$(uname -m)".whl) ;;
  *) echo "wheel_check: $(basename "$wheel") is not a manylinux abi3 wheel" >&2; exit 1 ;;
esac
.venv/bin/auditwheel show --json "$wheel" >"$work/show.json"
# auditwheel finds no library left to bundle, and what the wheel's objects
# still load from the system is glibc or the C/C++ runtimes.
.venv/bin/python - "$wheel" "$work/show.json" <<'EOF'
import json
import re
import subprocess
import sys
import tempfile
import zipfile

wheel_path, show_path = sys.argv[1:]
with open(show_path, encoding="utf-8") as file:
    show = json.load(file)
if show["external_libs"]:
    sys.exit(f"wheel_check: auditwheel lists external libraries: {show['external_libs']}")
# zlib is on the manylinux whitelist (auditwheel leaves it to the system):
# Debian 13's static libssl calls it.
RUNTIMES = re.compile(r"(libc|libm|libdl|librt|libpthread|libstdc\+\+|libgcc_s|libz|ld-linux[-a-z0-9_]*)\.so\.\d+")
with tempfile.TemporaryDirectory() as folder:
    with zipfile.ZipFile(wheel_path) as wheel:
        wheel.extractall(folder)
        objects = [name for name in wheel.namelist() if ".so" in name]
    bundled = {name.rsplit("/", 1)[-1] for name in objects}
    for name in objects:
        dynamic = subprocess.run(["readelf", "-d", f"{folder}/{name}"], capture_output=True, text=True, check=True)
        for needed in re.findall(r"\(NEEDED\).*\[(.+)\]", dynamic.stdout):
            if needed not in bundled and not RUNTIMES.fullmatch(needed):
                sys.exit(f"wheel_check: {name} needs {needed}, neither bundled nor a runtime")
print(f"wheel: {show['overall_tag']}; bundles "
      + ", ".join(sorted(name for name in bundled if not name.startswith("_ambrel_engine")))
      + "; uses from the system " + ", ".join(sorted(show["versioned_symbols"])), file=sys.stderr)
EOF

echo "wheel: installing into a fresh environment" >&2
python3 -m venv "$work/venv"
mypy_version=$(.venv/bin/python -m mypy --version | awk '{print $2}')
"$work/venv/bin/python" -m pip install -q "$wheel" "mypy==$mypy_version" 2> >(quiet_pip >&2)

# From outside the repository, isolated (-I: no PYTHON* variables, no
# script directory on sys.path), so only the installed wheel can be used.
mkdir "$work/use"
cd "$work/use"
fresh=("$work/venv/bin/python" -I)
"${fresh[@]}" - "$work/venv" <<'EOF'
import sys
import _ambrel_engine
import ambrel
for module in (ambrel, _ambrel_engine):
    if not module.__file__.startswith(sys.argv[1]):
        sys.exit(f"wheel_check: {module.__name__} comes from {module.__file__}")
print(f"wheel: ambrel {ambrel.__version__} imported from the fresh environment", file=sys.stderr)
EOF

echo "wheel: the quickstart's first part" >&2
output=$("${fresh[@]}" "$repo/examples/quickstart.py" --part 1)
grep -q "reason=denied by policy 'block-exports'" <<<"$output" || {
  echo "$output" >&2; echo "wheel_check: the quickstart did not refuse the export" >&2; exit 1; }

echo "wheel: mypy --strict with no MYPYPATH" >&2
cat >good.py <<'EOF'
from pathlib import Path

from ambrel import ActionContext, AmbrelKeyPair, Gate, ManagedAuditChain, Verdict, __version__

pair: AmbrelKeyPair = AmbrelKeyPair.generate()
chain = ManagedAuditChain(pair, Path("audit.jsonl"), max_entries=10)
verdict: Verdict = Gate("", audit_chain=chain).evaluate(ActionContext("agent-7", "agent", "files.read"))
kind: str = verdict.kind
version: str = __version__
EOF
cat >bad.py <<'EOF'
from ambrel import Gate

count: str = Gate("").evaluator_count
EOF
unset MYPYPATH
mypy=("${fresh[@]}" -m mypy --strict --no-incremental --cache-dir "$work/mypy-cache")
"${mypy[@]}" good.py >&2
if result=$("${mypy[@]}" bad.py); then
  echo "wheel_check: mypy accepted bad.py: the engine's names are not typed" >&2
  exit 1
fi
grep -q 'Incompatible types in assignment (expression has type "int", variable has type "str")' <<<"$result" || {
  echo "$result" >&2; echo "wheel_check: mypy did not report bad.py's error" >&2; exit 1; }

echo "wheel: $(basename "$wheel") checked in $((SECONDS - start)) s" >&2

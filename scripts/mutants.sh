#!/usr/bin/env bash
# Mutation check: applies each plausible one-line fault of scripts/mutants.list
# in turn, runs the C++ suites and then the Python suites against it, and
# prints which faults no test noticed (the survivors). Not part of the test
# run: about a minute per fault for C++ faults the C++ suites catch, two to
# three for the others.
#
# Usage: scripts/mutants.sh [name...]   (default: every fault of the list)
# The working tree must be clean: each fault is applied to the checked-out
# file and reverted afterwards, also when the script is interrupted.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ -n "$(git status --porcelain --untracked-files=no)" ]]; then
  echo "mutants.sh: commit or stash your changes first (faults are applied to the checked-out files)" >&2
  exit 64
fi

build_dir=build/mutants
bash scripts/build.sh "$build_dir" -DAMBREL_BUILD_BENCH=OFF -DAMBREL_BUILD_EXAMPLES=OFF >/dev/null
bash scripts/venv.sh >/dev/null

applied=""
restore() {
  if [[ -n "$applied" ]]; then git checkout --quiet -- "$applied"; applied=""; fi
}
trap restore EXIT INT TERM

# apply FILE ORIGINAL REPLACEMENT: replaces the one occurrence of ORIGINAL.
apply() {
  python3 - "$1" "$2" "$3" <<'EOF'
import sys
path, original, replacement = sys.argv[1:]
text = open(path, encoding="utf-8").read()
count = text.count(original)
if count != 1:
    sys.exit(f"{count} occurrences")
open(path, "w", encoding="utf-8").write(text.replace(original, replacement))
EOF
}

cxx_catches() {
  cmake --build "$build_dir" >/dev/null 2>&1 || return 0  # a fault that does not compile is caught
  ! (cd "$build_dir" && ctest -j"$(nproc)" --timeout 300 >/dev/null 2>&1)
}

python_catches() {
  bash scripts/venv.sh >/dev/null 2>&1 || return 0
  ! .venv/bin/python -m pytest -x -q -p no:cacheprovider tests/python >/dev/null 2>&1
}

wanted=("$@")
killed=() survived=() stale=()
while IFS=$'\t' read -r name file original replacement; do
  [[ -z "$name" || "$name" == \#* ]] && continue
  if ((${#wanted[@]})) && [[ ! " ${wanted[*]} " == *" $name "* ]]; then continue; fi
  if ! problem=$(apply "$file" "$original" "$replacement" 2>&1); then
    echo "stale    $name: $file: '$original' ($problem)"
    stale+=("$name")
    continue
  fi
  applied=$file
  started=$SECONDS
  if cxx_catches; then
    verdict="killed by the C++ suites"
    killed+=("$name")
  elif python_catches; then
    verdict="killed by the Python suites"
    killed+=("$name")
  else
    verdict="SURVIVED"
    survived+=("$name")
  fi
  restore
  echo "$(printf '%-8s' "${verdict%% *}") $name: $verdict ($((SECONDS - started)) s)"
done < scripts/mutants.list

# Rebuild what the last fault left behind.
cmake --build "$build_dir" >/dev/null
bash scripts/venv.sh >/dev/null

total=$((${#killed[@]} + ${#survived[@]}))
echo "mutants: ${#killed[@]} of $total killed, ${#survived[@]} survived${survived:+: ${survived[*]}}, ${#stale[@]} stale"
((${#survived[@]} == 0 && ${#stale[@]} == 0))

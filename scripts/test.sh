#!/usr/bin/env bash
# Runs every test: the C++ suites in an optimised build and again under
# AddressSanitizer and UndefinedBehaviorSanitizer and under ThreadSanitizer,
# then the Python suites
# against the module installed in the project's virtual environment, mypy
# --strict on the examples, and last the manylinux wheel, installed into a
# fresh environment and checked.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "== Set-up"
bash scripts/bootstrap.sh
export AMBREL_SETUP_DONE=1

echo "== C++ tests (Release)"
bash scripts/build.sh build/release -DAMBREL_BUILD_BENCH=ON -DAMBREL_BUILD_EXAMPLES=ON
(cd build/release && ctest --output-on-failure -j"$(nproc)")

echo "== C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer"
bash scripts/build.sh build/asan -DAMBREL_SANITIZE=ON -DAMBREL_BUILD_BENCH=OFF -DAMBREL_BUILD_EXAMPLES=OFF
(cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j"$(nproc)")

echo "== C++ tests under ThreadSanitizer"
bash scripts/build.sh build/tsan -DAMBREL_TSAN=ON -DAMBREL_BUILD_BENCH=OFF -DAMBREL_BUILD_EXAMPLES=OFF
(cd build/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/../../scripts/tsan.supp" ctest --output-on-failure -j"$(nproc)")

echo "== Python tests"
bash scripts/venv.sh
.venv/bin/python -m pytest -q tests/python

echo "== mypy --strict on the examples"
.venv/bin/python -m mypy --strict examples/*.py

echo "== The repaired wheel in a fresh environment"
bash scripts/wheel_check.sh

#!/usr/bin/env bash
# The audit crash drill with many kills: a child appends through a managed
# chain of format-2 entries and is killed with SIGKILL, at random moments or
# in the middle of a batch's write; after each kill the file must resume,
# verify with every link signed, and keep every entry reported flushed. The
# test run does 30 kills; this does more.
# Usage: scripts/crash_drill.sh [kills]   (default 500)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/build.sh build/release -DAMBREL_BUILD_BENCH=ON -DAMBREL_BUILD_EXAMPLES=ON
AMBREL_CRASH_DRILL_ROUNDS=${1:-500} build/release/pq/audit_crash_test

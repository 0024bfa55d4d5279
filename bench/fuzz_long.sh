#!/usr/bin/env bash
# Long fuzzing runs: every libFuzzer target for the given time each (default one hour).
# CI runs the same targets for a few seconds each through scripts/fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
exec scripts/fuzz "${1:-3600}"

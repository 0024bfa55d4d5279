#!/usr/bin/env bash
# The kill test at length: the real node killed with SIGKILL at 50 random moments (or the
# number given) while tasks flow, then every blob the platform saw confirmed returned and
# checked. CI runs the same test with a handful of kills.
#   bench/kill_restart.sh [kills, default 50]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DQUARVIX_BUILD_TESTS=ON >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 2)" --target quarvix_e2e_tests
QUARVIX_KILL_ROUNDS=${1:-50} build/tests/quarvix_e2e_tests \
  --gtest_filter='KillRestart.*' </dev/null

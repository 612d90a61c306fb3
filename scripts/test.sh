#!/usr/bin/env bash
# Installs what is missing, builds Vonel and runs every test: unit tests first, then the
# end-to-end tests (each starts its own Xvfb, D-Bus session and engine). The last line says how
# long the whole command and its steps took.
set -euo pipefail
cd "$(dirname "$0")/.."

timing_label="test.sh:"
source scripts/timing.sh

step packages bash scripts/deps.sh run build test
BUILD_DIR=${BUILD_DIR:-build}
# The tests' own settings, also in a directory that run.sh made for its quick build.
step configure cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVONEL_QUICK_BUILD=OFF \
  -DVONEL_BUILD_TESTS=ON >/dev/null
step build cmake --build "$BUILD_DIR" -j"$(nproc)"
# run.sh's quick build puts sources together in batches; building it here too catches two files
# whose file-local names would clash in one batch.
QUICK_DIR="$BUILD_DIR-quick"
step quick-configure cmake -S . -B "$QUICK_DIR" -DCMAKE_BUILD_TYPE=Release -DVONEL_QUICK_BUILD=ON \
  -DVONEL_BUILD_TESTS=OFF >/dev/null
step quick-build cmake --build "$QUICK_DIR" -j"$(nproc)" --target vonel
# Unit tests in parallel; end-to-end tests share the engine's fixed port and run one at a time.
step tests ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)" "$@"

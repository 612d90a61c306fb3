#!/usr/bin/env bash
# Installs what is missing, builds Vonel and runs every test: unit tests first, then the
# end-to-end tests (each starts its own Xvfb, D-Bus session and engine).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"
# Unit tests in parallel; end-to-end tests share the engine's fixed port and run one at a time.
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)" "$@"

#!/usr/bin/env bash
# Installs what is missing, builds quarn and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build quarn
exec ./build/cmd/quarn/quarn --version

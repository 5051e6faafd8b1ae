#!/usr/bin/env bash
# Installs what is missing, builds quarn and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
# Let ccache share objects between checkouts in different folders.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build quarn
exec ./build/cmd/quarn/quarn --version

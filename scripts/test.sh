#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
# Let ccache share objects between checkouts in different folders.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build
# clang checks the lock annotations of every package library (not tests or
# benchmarks). Only its thread-safety findings fail the run: other clang
# diagnostics, even a file clang 14 cannot compile, are shown and left to
# the package's owner (such a file goes unchecked).
CC=clang-14 CXX=clang++-14 cmake -S . -B build-clang -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DCMAKE_C_FLAGS_DEBUG=-O0 \
  -DQUARN_THREAD_SAFETY=ON -DQUARN_BENCH=OFF >/dev/null
clang_log=build-clang/thread-safety.log
if ! ninja -C build-clang -k 0 quarn_libraries >"$clang_log" 2>&1; then
  if grep -q -- '\[-Werror,-Wthread-safety' "$clang_log"; then
    grep -B1 -A4 -- '\[-Werror,-Wthread-safety' "$clang_log"
    echo "thread-safety analysis failed (full output: $clang_log)" >&2
    exit 1
  fi
  echo "warning: clang 14 could not build these files, so they were not analysed:" >&2
  grep -E '^FAILED: |: error: ' "$clang_log" >&2 || true
fi
# A short run of every libFuzzer target (their replays run in CTest below).
bash scripts/fuzz.sh
cd build
ctest --output-on-failure -j "$(nproc)" --timeout 600

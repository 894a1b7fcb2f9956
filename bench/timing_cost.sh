#!/usr/bin/env bash
# What timing every request costs the rates: builds kelvarin a second time
# with KELVARIN_TIME_REQUESTS=OFF (no clock read or histogram insert around a
# request) and lets bench/io_vs_fio.sh run both builds in alternating rounds.
# The second table it prints is timed / untimed; 1.00 means no cost.
#
#   bench/timing_cost.sh [path to the timed kelvarin]
#
# Environment: UNTIMED_BUILD (build-untimed beside build/), and those of
# bench/io_vs_fio.sh.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_dir=$(cd "$here/.." && pwd)
timed=${1:-${KELVARIN:-$source_dir/build/benchmark/kelvarin}}
untimed_build=${UNTIMED_BUILD:-$source_dir/build-untimed}

cmake -S "$source_dir" -B "$untimed_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKELVARIN_TIME_REQUESTS=OFF -DKELVARIN_BUILD_VIEWER=OFF -DKELVARIN_BUILD_TESTS=OFF \
  -DKELVARIN_BUILD_BENCH=OFF > /dev/null
cmake --build "$untimed_build" --target kelvarin -j"$(nproc)" > /dev/null
BASELINE=$untimed_build/benchmark/kelvarin exec "$here/io_vs_fio.sh" "$timed"

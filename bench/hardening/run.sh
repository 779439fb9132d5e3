#!/usr/bin/env bash
# Worst answers within the body limit: main-thread time and peak memory per case.
# Usage: bench/hardening/run.sh   (from the top of the tree)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=bench/build-hardening
cmake -S bench/hardening -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
for mib in 1 4 16; do
    for which in deep flat wide history; do
        HOME="$home" "$build/bench_hardening" "$which" "$mib"
    done
done

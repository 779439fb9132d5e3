#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer and runs each for FUZZ_SECONDS (60 by
# default) from the checked-in seeds. Any crash, sanitizer report or mismatch fails the run;
# libFuzzer leaves the input that caused it as build-fuzz/crash-* (or leak-*, timeout-*).
# Longer runs: FUZZ_SECONDS=3600 bash scripts/fuzz.sh
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-60}"
build=build-fuzz
CXX=clang++ cmake -S tests/fuzz -B "$build" -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
for target in fuzz_json_reader fuzz_delivery fuzz_history fuzz_secrets; do
    echo "-- $target for ${seconds}s"
    # New inputs go to a scratch folder, so the checked-in seeds stay as they are.
    found="$build/corpus-$target"
    mkdir -p "$found"
    (cd "$build" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
        "./$target" -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 "corpus-$target" ../tests/fuzz/seeds 2>"$target.log") || {
        tail -n 60 "$build/$target.log"
        echo "$target: finding, see $build/$target.log" >&2
        exit 1
    }
    grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$build/$target.log" || true
done

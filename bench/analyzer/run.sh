#!/usr/bin/env bash
# The analysis pipeline on a 60-second recording made like the tests make theirs: wall and CPU
# time per minute of recording, peak RSS, OCR word recall.
#   bench/analyzer/run.sh [runs] [scene]
# Scenes: "log" (default: a terminal scrolling a log, then a traceback, a red error line and an
# error dialog; a spoken narration) and "compiler" (first 240 lines of real g++ errors scroll
# through a 150x50 terminal, then the log scene with 60 log lines).
# SCREEN=WxH sets the recorded screen (1920x1080); KORVEL_CAPTURE=native records it at its own
# size at 10 fps, as the tray does for a local analysis. The analysis runs on the cores CORES
# names (0,1: the 2-core machine the goal is set for).
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=${1:-3}
scene=${2:-log}
screen=${SCREEN:-1920x1080}
cores=${CORES:-0,1}
build=bench/build-analyzer
cmake -S bench/analyzer -B "$build" -DCMAKE_BUILD_TYPE=Release$(command -v ccache >/dev/null && echo " -DCMAKE_CXX_COMPILER_LAUNCHER=ccache") >/dev/null
cmake --build "$build" -j"$(nproc)" --target analyzer_bench error_dialog >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The recording is kept when KEEP names a folder (to compare runs on the same input).
narration="The program crashed when I saved the order. Please help me fix this error. \
First the worker synced the customer records, then the order failed. \
I think the number of batches is zero. The server also answered with an internal error."
case "$scene" in
log) scene_args=(--log-lines 100) ;;
compiler) scene_args=(--log-lines 60 --compiler-lines 240 --terminal 150x50) ;;
*) echo "unknown scene: $scene (log or compiler)" >&2; exit 2 ;;
esac
tests/fixtures/make_recording.sh --out "$work/rec.mp4" --seconds 60 "${scene_args[@]}" \
    --screen "$screen" --narration "$narration" --dialog "$build/error_dialog"

pin=()
if command -v taskset >/dev/null; then pin=(taskset -c "$cores"); fi
for i in $(seq "$runs"); do
    echo "run $i: $("${pin[@]}" "$build/analyzer_bench" "$work/rec.mp4" "$work/rec.mp4.words")"
done
if [ -n "${KEEP:-}" ]; then cp "$work/rec.mp4" "$work/rec.mp4.words" "$KEEP/"; fi

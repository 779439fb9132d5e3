#!/usr/bin/env bash
# The analysis pipeline on a 60-second recording made like the tests make theirs (a terminal
# scrolling a log, then a traceback, a red error line and an error dialog; a spoken narration):
# wall and CPU time per minute of recording, peak RSS, OCR word recall.
#   bench/analyzer/run.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=${1:-3}
build=bench/build-analyzer
cmake -S bench/analyzer -B "$build" -DCMAKE_BUILD_TYPE=Release$(command -v ccache >/dev/null && echo " -DCMAKE_CXX_COMPILER_LAUNCHER=ccache") >/dev/null
cmake --build "$build" -j"$(nproc)" --target analyzer_bench error_dialog >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The recording is kept when KEEP names a folder (to compare runs on the same input).
narration="The program crashed when I saved the order. Please help me fix this error. \
First the worker synced the customer records, then the order failed. \
I think the number of batches is zero. The server also answered with an internal error."
tests/fixtures/make_recording.sh --out "$work/rec.mp4" --seconds 60 --log-lines 100 \
    --narration "$narration" --dialog "$build/error_dialog"

for i in $(seq "$runs"); do
    echo "run $i: $("$build/analyzer_bench" "$work/rec.mp4" "$work/rec.mp4.words")"
done
if [ -n "${KEEP:-}" ]; then cp "$work/rec.mp4" "$work/rec.mp4.words" "$KEEP/"; fi

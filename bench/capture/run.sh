#!/usr/bin/env bash
# Builds the capture benchmark (Release) and runs it against the X display :0, starting a
# virtual one (1920x1080) when none is there. Arguments go to the benchmark:
#   bench/capture/run.sh [start-runs] [10-s runs] [60-s runs]     (default 10 3 1)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=bench/build-capture
cmake -S bench/capture -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target bench_capture >/dev/null

xvfb_pid=""
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
if ! xdpyinfo -display :0 >/dev/null 2>&1; then
    Xvfb :0 -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 100); do xdpyinfo -display :0 >/dev/null 2>&1 && break; sleep 0.1; done
fi
DISPLAY=:0 QT_QPA_PLATFORM=offscreen "$build/bench_capture" "$@"

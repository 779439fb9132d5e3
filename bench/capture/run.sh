#!/usr/bin/env bash
# Builds the capture benchmarks (Release) and runs them.
#   bench/capture/run.sh [start-runs] [10-s runs] [60-s runs]     (default 10 3 1)
# 1. bench_capture against the X display :0, starting a virtual one (1920x1080) when none is
#    there: start, stop and CPU of a recording.
# 2. bench_capture_start on Xvfb servers of its own (1280x800, 2560x1440): press -> first
#    frame written; then the microphone probe, once with no sound device and once with a
#    private PulseAudio (null sink) as ALSA's default input.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=bench/build-capture
cmake -S bench/capture -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target bench_capture bench_capture_start >/dev/null

xvfb_pid=""
pulse_pid=""
runtime=$(mktemp -d)
cleanup() {
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    [ -n "$pulse_pid" ] && kill "$pulse_pid" 2>/dev/null || true
    rm -rf "$runtime"
}
trap cleanup EXIT
if ! xdpyinfo -display :0 >/dev/null 2>&1; then
    Xvfb :0 -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 100); do xdpyinfo -display :0 >/dev/null 2>&1 && break; sleep 0.1; done
fi
DISPLAY=:0 QT_QPA_PLATFORM=offscreen "$build/bench_capture" "$@"
echo
QT_QPA_PLATFORM=offscreen "$build/bench_capture_start" "${1:-10}" 50

# The probe against a sound server: ALSA's default routed to a null sink's monitor.
source bench/null_sound.sh
start_null_sound "$runtime"
KORVEL_BENCH_ASOUNDRC=$runtime/asoundrc QT_QPA_PLATFORM=offscreen \
    "$build/bench_capture_start" 1 50 probe-only | tail -n 3

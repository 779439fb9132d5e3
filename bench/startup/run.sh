#!/usr/bin/env bash
# Start-up time, idle memory and idle wake-ups of dalvo (release build) next to a minimal Qt 6
# tray program, on a private session bus with the test suite's fake desktop.
# Usage: bench/startup/run.sh [--runs N] [--idle SECONDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)

echo "== release build of dalvo (bench/build-release)" >&2
cmake -S . -B bench/build-release -DCMAKE_BUILD_TYPE=Release -DKORVEL_TESTS=OFF \
    -DKORVEL_SANITIZE=OFF >/dev/null
cmake --build bench/build-release -j2 --target dalvo >/dev/null

echo "== minimal tray program (bench/build-minimal)" >&2
cmake -S bench/startup -B bench/build-minimal -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build bench/build-minimal -j2 >/dev/null

export DISPLAY=${DISPLAY:-:0}
xvfb_pid=""
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
if ! xdpyinfo >/dev/null 2>&1; then
    Xvfb "$DISPLAY" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
fi
unset DBUS_SESSION_BUS_ADDRESS

echo "== measuring" >&2
/usr/bin/python3 bench/startup/measure.py "$@" \
    "dalvo=$root/bench/build-release/dalvo" \
    "minimal=$root/bench/build-minimal/minimal_tray $root/tray/ui/assets/icon_idle.png"

#!/usr/bin/env bash
# Builds the hotkey benchmark (Release, no sanitizers) and runs it on a private Xvfb display,
# so the keys it types reach nobody else's windows. Extra arguments go to the program, e.g.
#   bench/hotkey/run.sh --presses 200 --xdotool-presses 30 --idle-seconds 10 --typing-seconds 60
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build="$here/build"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 >/dev/null

display=""
for n in $(seq 70 99); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then
        display=":$n"
        break
    fi
done
[ -n "$display" ] || { echo "no free X display number in :70-:99" >&2; exit 1; }
Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
trap 'kill "$xvfb_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do xdpyinfo -display "$display" >/dev/null 2>&1 && break; sleep 0.1; done

echo "Machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs), $(nproc) cores;" \
    "Xvfb $display 1920x1080x24"
# The product's log lines go to a file: writing them is part of the measured path.
DISPLAY="$display" QT_QPA_PLATFORM=offscreen "$build/hotkey_bench" "$@" 2>"$build/bench.log"

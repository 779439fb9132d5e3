#!/usr/bin/env bash
# Wayland capture benchmark: the in-process recorder (screencast portal + GStreamer) on a
# headless sway session at 1920x1080, next to ffmpeg's x11grab on Xvfb at the same size, both
# recording a terminal with a running clock.
#   bench/wayland_capture/run.sh [seconds per run] [runs] [sound]      (default 10 3)
# With "sound" the in-process recorder takes the microphone too (a null sink's monitor on a
# PulseAudio of its own); the x11grab figures stay without it.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-10}
runs=${2:-3}
sound=${3:-}
build=bench/build-wayland-capture
cmake -S bench/wayland_capture -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 --target bench_wayland_capture >/dev/null
preload=$build/libkorvel_shm_as_dmabuf.so
gcc -shared -fPIC -O2 -o "$preload" tests/wayland/shm_as_dmabuf.c -ldl

echo "== in-process recorder, screencast portal, 1920x1080${sound:+, with sound}"
KORVEL_WL_SIZE=1920x1080 QT_QPA_PLATFORM=offscreen bash tests/wayland/run.sh "$preload" \
    "$build/bench_wayland_capture" "$build/bench_wayland_capture" tests/fixtures \
    "$seconds" "$runs" $sound

echo "== ffmpeg x11grab on Xvfb, 1920x1080"
work=$(mktemp -d)
xvfb_pid=""
term_pid=""
cleanup() {
    [ -n "$term_pid" ] && kill "$term_pid" 2>/dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
exec 5<> <(:)
Xvfb -displayfd 5 -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
read -r -u 5 number
display=:$number
DISPLAY=$display xterm -geometry 240x80+0+0 -bg '#1e5aa0' -fg white \
    -e sh -c 'while :; do printf "\r%s" "$(date +%T.%N)"; sleep 0.1; done' &
term_pid=$!
for _ in $(seq 100); do DISPLAY=$display xdotool search --class xterm >/dev/null 2>&1 && break; sleep 0.1; done
for run in $(seq "$runs"); do
    /usr/bin/python3 - "$display" "$seconds" "$work/x11grab.mp4" <<'PY'
import resource, subprocess, sys, time
display, seconds, out = sys.argv[1], sys.argv[2], sys.argv[3]
start = time.monotonic()
subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "x11grab", "-r", "30", "-video_size",
                "1920x1080", "-i", display, "-t", seconds, "-r", "30", "-vf",
                "scale=960:-2,format=yuv420p", "-c:v", "libx264", "-crf", "28", "-preset",
                "ultrafast", "-movflags", "+faststart", out], check=True,
               stdin=subprocess.DEVNULL)
wall = time.monotonic() - start
usage = resource.getrusage(resource.RUSAGE_CHILDREN)
print("ffmpeg: %.1f %% of one core over %.1f s, peak RSS %d kB"
      % (100 * (usage.ru_utime + usage.ru_stime) / wall, wall, usage.ru_maxrss))
PY
done

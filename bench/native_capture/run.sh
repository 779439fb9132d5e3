#!/usr/bin/env bash
# What the X11 recorder costs at the monitor's own size (KORVEL_CAPTURE=native), by frame rate.
#   bench/native_capture/run.sh [seconds]     (default 10)
# For each size (1920x1080, 2560x1440) an Xvfb of its own on :66 with an xterm that prints
# lines without pause, then the tray's native ffmpeg command line for that many seconds at 30,
# 15, 10 and 5 frames per second, under /usr/bin/time -v: CPU (user + system), wall time, peak
# RSS, and the file's size and picture count.
set -euo pipefail
seconds=${1:-10}
display=:66
work=$(mktemp -d)
xvfb_pid=""
term_pid=""
cleanup() {
    [ -n "$term_pid" ] && kill "$term_pid" 2>/dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
field() { sed -n "s/^\t$1: //p" "$2"; }
printf '%-9s %4s %7s %7s %7s %9s %9s %7s\n' size fps user_s sys_s wall rss_kb file_kb frames
for size in 1920x1080 2560x1440; do
    Xvfb "$display" -screen 0 "${size}x24" -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 100); do xdpyinfo -display "$display" >/dev/null 2>&1 && break; sleep 0.1; done
    DISPLAY=$display xterm -geometry 400x200+0+0 -e bash -c \
        'i=0; while :; do echo "line $i $(date +%T.%N) the quick brown fox jumps over the lazy dog"; i=$((i+1)); sleep 0.01; done' \
        2>/dev/null &
    term_pid=$!
    sleep 2
    for fps in 30 15 10 5; do
        out="$work/out.mp4"
        /usr/bin/time -v -o "$work/time.txt" \
            ffmpeg -nostdin -loglevel error -y -f x11grab -r "$fps" -video_size "$size" \
            -i "$display+0,0" -t "$seconds" -r "$fps" \
            -vf 'crop=trunc(iw/2)*2:trunc(ih/2)*2,format=yuv420p' -c:v libx264 -crf 28 \
            -preset ultrafast -movflags +faststart "$out"
        frames=$(ffprobe -v error -count_packets -select_streams v:0 \
            -show_entries stream=nb_read_packets -of csv=p=0 "$out")
        printf '%-9s %4s %7s %7s %7s %9s %9s %7s\n' "$size" "$fps" \
            "$(field 'User time (seconds)' "$work/time.txt")" \
            "$(field 'System time (seconds)' "$work/time.txt")" \
            "$(field 'Elapsed (wall clock) time (h:mm:ss or m:ss)' "$work/time.txt")" \
            "$(field 'Maximum resident set size (kbytes)' "$work/time.txt")" \
            "$(($(stat -c %s "$out") / 1024))" "$frames"
    done
    kill "$term_pid"; term_pid=""
    kill "$xvfb_pid"; wait "$xvfb_pid" 2>/dev/null || true; xvfb_pid=""
done

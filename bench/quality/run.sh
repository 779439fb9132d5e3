#!/usr/bin/env bash
# The diagnosis's quality on recordings made here, each with its ground truth (cases/NAME.truth):
# key-token recall, the right error and location in the summary, invented findings, wall time
# and peak memory per minute of video, at 960 px and at the screen's own size.
#   bench/quality/run.sh [960|native|both] [CASE...]        (default: both, every case)
# Each case (cases/NAME.sh) puts its scene on a private Xvfb (1920x1080) while the tray's own
# recorder (quality_record: a ScreenCapture with the microphone) records it; narration is
# spoken by flite into a private PulseAudio null sink whose monitor is ALSA's default input,
# so it lands in the recording's sound as a user's voice would. Recordings are kept in
# $BENCH_RECORDINGS (default bench/build-quality/recordings/SIZE/); with BENCH_REUSE=1 the ones
# there are scored again without recording (the quick way after a change to the analyzer).
# BENCH_FONT=FAMILY records the terminals in another monospaced font.
# Scoring: score.py; the figures go to standard output and $BENCH_RECORDINGS/SIZE/results.md.
set -euo pipefail
cd "$(dirname "$0")/../.."
here=bench/quality
build=bench/build-quality
sizes=${1:-both}
[ $# -gt 0 ] && shift
case "$sizes" in both) sizes="960 native" ;; 960 | native) ;; *) echo "size: 960, native or both" >&2; exit 2 ;; esac
cases=("$@")
if [ ${#cases[@]} -eq 0 ]; then
    for f in "$here"/cases/*.truth; do cases+=("$(basename "$f" .truth)"); done
fi
store=${BENCH_RECORDINGS:-$build/recordings}

# What the scenes need, installed by the bench itself (not by the test command).
need=()
# The compilers are Debian's own (a rustc or go elsewhere on PATH is not the one the truth
# was written for).
for p in xterm:xterm chromium:chromium flite:flite pulseaudio:pulseaudio paplay:pulseaudio-utils \
    xdotool:xdotool Xvfb:xvfb clang:clang /usr/bin/rustc:rustc javac:openjdk-17-jdk-headless \
    /usr/bin/go:golang-go tsc:node-typescript curl:curl zenity:zenity mcs:mono-mcs mono:mono-runtime; do
    command -v "${p%%:*}" >/dev/null || need+=("${p#*:}")
done
/usr/bin/python3 -c 'import requests' 2>/dev/null || need+=(python3-requests)
/usr/bin/python3 -c 'import pytest' 2>/dev/null || need+=(python3-pytest)
[ ${#need[@]} -eq 0 ] || apt-get install -y "${need[@]}"
if [ -n "${BENCH_FONT:-}" ] && [ -z "$(fc-list "$BENCH_FONT" family)" ]; then
    echo "BENCH_FONT: no font family \"$BENCH_FONT\" installed (fonts-liberation2 has" \
        "Liberation Mono, fonts-hack Hack, fonts-noto-mono Noto Mono)" >&2
    exit 2
fi

cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release$(command -v ccache >/dev/null && echo " -DCMAKE_CXX_COMPILER_LAUNCHER=ccache") >/dev/null
cmake --build "$build" -j6 --target quality_record analyzer_bench error_dialog >/dev/null

record_all() {
    local size=$1
    # shellcheck source=bench/quality/scene.sh
    source "$here/scene.sh"
    scene_env_start
    for name in "${cases[@]}"; do
        local dir="$store/$size"
        mkdir -p "$dir"
        if [ "${BENCH_REUSE:-0}" = 1 ] && [ -s "$dir/$name.mp4" ]; then continue; fi
        echo "recording $name ($size)" >&2
        if [ "$size" = native ]; then
            KORVEL_CAPTURE=native record_case "$name" "$dir"
        else
            KORVEL_CAPTURE='' record_case "$name" "$dir"
        fi
    done
    scene_env_stop
}

for size in $sizes; do
    (record_all "$size")
    echo "== $size"
    python3 "$here/score.py" --bench "$build/analyzer_bench" --cases "$here/cases" \
        --recordings "$store/$size" --label "$size" "${cases[@]}" | tee "$store/$size/results.md"
done

#!/usr/bin/env bash
# Crafted uploads against the real korvel-analyzer (Release): for each, the answer, its wall
# time, and the analyzer's peak RSS (VmHWM) after loading its models and after the upload.
#   bench/media_bombs/run.sh   (from the top of the tree; JOBS=N limits the build)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=bench/build-media-bombs
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release$(command -v ccache >/dev/null && echo " -DCMAKE_CXX_COMPILER_LAUNCHER=ccache") >/dev/null
cmake --build "$build" -j"${JOBS:-$(nproc)}" --target korvel-analyzer media_bomb >/dev/null
bomb=$build/tests/analyzer_server/media_bomb

work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT

hwm() { awk '/VmHWM/{print int($2/1024)}' "/proc/$1/status"; }

# One fresh analyzer per case, so each peak is that upload's alone.
measure() {
    local name=$1 file=$2
    OMP_THREAD_LIMIT=1 "$build/analyzer/korvel-analyzer" --port 0 --data "$work/data" \
        >"$work/out" 2>"$work/log" &
    pid=$!
    until grep -q listening "$work/out" 2>/dev/null; do sleep 0.1; done
    local port before start code wall after
    port=$(sed -n 's/.*127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/out")
    before=$(hwm "$pid")
    start=$(date +%s.%N)
    code=$(curl -s -o "$work/body" -w '%{http_code}' -F "video=@$file" \
        "http://127.0.0.1:$port/analyze")
    wall=$(echo "$(date +%s.%N) - $start" | bc)
    after=$(hwm "$pid")
    kill "$pid"
    wait "$pid" || true
    pid=
    printf '%-34s %6s KB  %s  %5.1f s  peak %4d MB (models %d MB)  %s\n' "$name" \
        "$(($(stat -c %s "$file") / 1024))" "$code" "$wall" "$after" "$before" \
        "$(head -c 110 "$work/body" | tr -d '\n')"
}

"$bomb" "$work/a.mov" --picture 16000x16000
measure "16000x16000, 1 stream" "$work/a.mov"
"$bomb" "$work/a.mov" --picture 16000x16000 --streams 4
measure "16000x16000, 4 streams" "$work/a.mov"
"$bomb" "$work/a.mov" --picture 16000x16000 --streams 8
measure "16000x16000, 8 streams" "$work/a.mov"
"$bomb" "$work/a.mov" --picture 16000x16000 --header 64x64
measure "16000x16000 pictures, 64x64 header" "$work/a.mov"
"$bomb" "$work/a.mov" --picture 8192x8192 --frames 100 --fps 25
measure "8192x8192 stills, 4 s at 25 fps" "$work/a.mov"
"$bomb" "$work/a.mov" --picture 4096x4096 --streams 16 --frames 5 --fps 1
measure "4096x4096, 16 streams, 5 s" "$work/a.mov"
"$bomb" "$work/a.mov" --picture 4096x4096 --frames 600 --fps 1
measure "4096x4096 stills, 600 frames" "$work/a.mov"
# A running analysis (the 600 stills) stopped: by SIGTERM (to the process's exit), and by its
# client going away (to the log's "Analysis stopped").
stop() {
    local how=$1 port client start
    OMP_THREAD_LIMIT=1 "$build/analyzer/korvel-analyzer" --port 0 --data "$work/data" \
        >"$work/out" 2>"$work/log" &
    pid=$!
    until grep -q listening "$work/out" 2>/dev/null; do sleep 0.1; done
    port=$(sed -n 's/.*127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/out")
    curl -s -o /dev/null -F "video=@$work/a.mov" "http://127.0.0.1:$port/analyze" &
    client=$!
    until grep -q "Analysing an upload" "$work/log"; do sleep 0.05; done
    start=$(date +%s.%N)
    if [ "$how" = SIGTERM ]; then
        kill -TERM "$pid"
        wait "$pid" || true
        pid=
        wait "$client" || true
        printf '%-34s process ended %.2f s after the signal\n' "stopped by SIGTERM" \
            "$(echo "$(date +%s.%N) - $start" | bc)"
    else
        kill "$client"
        wait "$client" || true
        until grep -q "Analysis stopped" "$work/log"; do sleep 0.01; done
        printf '%-34s analysis ended %.2f s after the client\n' "client gone" \
            "$(echo "$(date +%s.%N) - $start" | bc)"
        kill "$pid"
        wait "$pid" || true
        pid=
    fi
}
stop SIGTERM
stop client

"$bomb" "$work/a.mov" --picture 16x16 --frames 18001 --fps 30
measure "16x16, 18001 frames" "$work/a.mov"
"$bomb" "$work/a.mov" --picture 16x16 --streams 17
measure "16x16, 17 streams" "$work/a.mov"
# The decoder's worst case within the size bounds: H.264 keeping 16 reference pictures; in an
# MP4 (sizes in the headers, nothing probed) and as a bare stream (probed first).
for size in 2560x1440 4096x4096 5120x2880; do
    ffmpeg -nostdin -loglevel error -y -f lavfi -i "testsrc=s=$size:r=5:d=4" -c:v libx264 \
        -preset ultrafast -refs 16 -bf 0 -pix_fmt yuv420p "$work/refs.mp4"
    measure "$size H.264, 16 references" "$work/refs.mp4"
done
ffmpeg -nostdin -loglevel error -y -i "$work/refs.mp4" -c copy -f h264 "$work/refs.h264"
measure "5120x2880 H.264 bare, 16 references" "$work/refs.h264"
# A tray recording's size: 2560x1440, 60 s at 10 fps (a test picture: decoding and OCR).
ffmpeg -nostdin -loglevel error -y -f lavfi -i "testsrc=s=2560x1440:r=10:d=60" -c:v libx264 \
    -preset ultrafast -crf 28 -pix_fmt yuv420p -movflags +faststart "$work/tray.mp4"
measure "2560x1440 at 10 fps, 60 s" "$work/tray.mp4"

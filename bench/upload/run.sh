#!/usr/bin/env bash
# Upload of a 200 MB file to a loopback service: the upload worker against `curl -F`, side by
# side in one run, several rounds alternating. Prints the figures that FIGURES.md records.
#   bench/upload/run.sh [rounds]
set -euo pipefail
cd "$(dirname "$0")/../.."
rounds=${1:-5}
build=bench/build-upload
cmake -S bench/upload -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target upload_bench >/dev/null

work=$(mktemp -d)
service_pid=""
cleanup() { [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT

head -c $((200 * 1024 * 1024)) /dev/urandom >"$work/recording.mp4"
sync
# The service reads and discards the body, then answers with a small record.
echo '{"/analyze": {"sink": true}}' >"$work/control.json"
/usr/bin/python3 tests/fixtures/service.py --control "$work/control.json" >"$work/port" &
service_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(awk '/^PORT/ {print $2}' "$work/port")
url="http://127.0.0.1:$port"

echo "round worker_s curl_s worker_idle_kb worker_peak_kb"
: >"$work/results"
upload_worker() {
    # The worker deletes what it uploaded. A second name for the same file makes that an
    # unlink: freeing 200 MB of page cache (~0.15 s here) is the recording's deletion, not
    # the upload, and curl deletes nothing.
    ln -f "$work/recording.mp4" "$work/upload.mp4"
    KORVEL_API_URL="$url" "$build/upload_bench" "$work/upload.mp4"
}
upload_curl() {
    # "Expect:" as the worker does; otherwise curl waits a second for a "100 Continue".
    curl -sS -o /dev/null -w '%{time_total}' -H 'Expect:' \
        -F "video=@$work/recording.mp4;type=video/mp4" "$url/analyze"
}
for r in $(seq "$rounds"); do
    # Alternate which goes first, so neither always meets a warmer service.
    if [ $((r % 2)) -eq 1 ]; then
        w=$(upload_worker)
        c=$(upload_curl)
    else
        c=$(upload_curl)
        w=$(upload_worker)
    fi
    ws=$(echo "$w" | sed 's/.*"seconds": \([0-9.]*\).*/\1/')
    idle=$(echo "$w" | sed 's/.*"idle_kb": \([0-9]*\).*/\1/')
    peak=$(echo "$w" | sed 's/.*"peak_kb": \([0-9]*\).*/\1/')
    echo "$r $ws $c $idle $peak" | tee -a "$work/results"
done
/usr/bin/python3 - "$work/results" <<'PY'
import statistics, sys
rows = [list(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
w = statistics.median(r[1] for r in rows)
c = statistics.median(r[2] for r in rows)
growth = max(r[4] - r[3] for r in rows) / 1024
print(f"median worker {w:.3f} s, median curl -F {c:.3f} s, ratio {w / c:.2f} (goal <= 1.2)")
print(f"largest peak-over-idle RSS {growth:.1f} MB (goal <= 16 MB)")
PY

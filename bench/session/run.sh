#!/usr/bin/env bash
# Time from the second hotkey press to the clipboard holding the diagnosis, for recordings of
# RECORD_SECONDS (default 10), RUNS times (default 3). The loopback service answers at once,
# so the figure is the program's own part: ffmpeg finishing the file, the upload, the
# delivery. Needs an X display on :0 (scripts/test.sh or scripts/run.sh starts one) and a
# release build in build-release (scripts/run.sh makes it).
set -euo pipefail
cd "$(dirname "$0")/../.."
RUNS=${1:-3}
RECORD_SECONDS=${RECORD_SECONDS:-10}
export DISPLAY=:0
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; [ -n "${dalvo:-}" ] && kill -- -"$dalvo" 2>/dev/null; rm -rf "$work"' EXIT

/usr/bin/python3 tests/fixtures/service.py --port 0 --record "$work/records" --no-save \
    --control "$work/control.json" > "$work/service.out" &
for _ in $(seq 100); do grep -q '^PORT' "$work/service.out" 2>/dev/null && break; sleep 0.1; done
port=$(awk '/^PORT/{print $2}' "$work/service.out")

mkdir -p "$work/home/.config/korvel"
printf '[General]\nmic_enabled=false\n' > "$work/home/.config/korvel/tray.conf"
now() { date +%s.%N; }

echo "run  press->clipboard (s)"
for run in $(seq "$RUNS"); do
    printf 'marker-%s' "$run" | xclip -selection clipboard -i
    HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" KORVEL_API_URL="http://127.0.0.1:$port" \
        setsid dbus-run-session --config-file=scripts/session-bus.conf -- build-release/dalvo \
        2> "$work/dalvo.log" &
    dalvo=$!
    for _ in $(seq 200); do grep -q 'Hotkey registered' "$work/dalvo.log" && break; sleep 0.05; done
    xdotool key ctrl+shift+space
    sleep "$RECORD_SECONDS"
    start=$(now)
    xdotool key ctrl+shift+space
    until xclip -o -selection clipboard 2>/dev/null | grep -q '^\*\*Summary:\*\*'; do
        sleep 0.01
        if ! kill -0 "$dalvo" 2>/dev/null || [ "$(echo "$(now) - $start > 90" | bc)" = 1 ]; then
            echo "no diagnosis on the clipboard; the program's log:"; cat "$work/dalvo.log"; exit 1
        fi
    done
    end=$(now)
    printf '%3d  %.3f\n' "$run" "$(echo "$end - $start" | bc -l)"
    kill -- -"$dalvo"; wait "$dalvo" 2>/dev/null || true
done

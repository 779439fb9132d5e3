#!/usr/bin/env bash
# Installs what the program needs, builds it and starts it. Without a display it starts a
# virtual one (:0, 1920x1080) with a tray so the icon has a home.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${RUN_PACKAGES[@]}"

build=build-release
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVEL_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target dalvo

if [ -z "${DISPLAY:-}" ]; then
    export DISPLAY=:0
    if ! xdpyinfo -display :0 >/dev/null 2>&1 && ! [ -e /tmp/.X11-unix/X0 ]; then
        Xvfb :0 -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
        for _ in $(seq 100); do [ -e /tmp/.X11-unix/X0 ] && break; sleep 0.1; done
    elif ! [ -e /tmp/.X11-unix/X0 ]; then
        echo "Display :0 is taken; set DISPLAY to a free virtual display." >&2
        exit 1
    fi
    trayer --edge top --align right --widthtype request --height 24 >/dev/null 2>&1 &
    cat <<MSG
Started a virtual display on :0 (1920x1080) with a tray.
  Press the hotkey into it:   DISPLAY=:0 xdotool key ctrl+shift+space
  (press again to stop; the diagnosis lands on the clipboard and in ~/.korvel/last_diagnosis.json)
  Read the clipboard:          DISPLAY=:0 xclip -o -selection clipboard
  A virtual display has no sound device: the screen is recorded without sound.
MSG
fi
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    # No desktop session: make a bus of our own for the tray icon and notifications.
    exec dbus-run-session --config-file=scripts/session-bus.conf -- "$build/dalvo" "$@"
fi
exec "$build/dalvo" "$@"

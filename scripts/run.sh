#!/usr/bin/env bash
# Installs what the programs need, builds them, starts the local analysis service and the tray
# pointed at it, and stops everything it started when the tray quits. Without a display it
# runs a virtual one (:0, or the one KORVEL_VIRTUAL_DISPLAY names)
# with a tray host and a notification daemon.
# KORVEL_API_URL set in the environment: no local analyzer; the tray uses that service.
# The local analyzer gets the screen at its own size (KORVEL_CAPTURE=native): nothing is
# uploaded, so there is no reason for the small 960-px picture that suits a remote service.
# Root is needed only to install packages (through sudo when not root). Started with sudo, it
# builds and runs the programs as the user who invoked it, with that user's home, so settings,
# ~/.korvel, the keyring and the browser are theirs. Started as root without sudo, all is root's.
# KORVEL_PROGRAMS=DIR: run the programs already built in DIR (a build folder or an installed
# bin folder) instead of building them.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh

say() { echo "korvel: $*"; }

ensure_packages "${BUILD_PACKAGES[@]}" "${RUN_PACKAGES[@]}"

# The programs the run command builds; a new program is one more name here.
targets=(dalvo korvel-analyzer korvel-mcp)
build=build-release

# The command prefix that runs a command as USER in a clean environment (in `as_user`): their
# home, their session's runtime folder and bus where they have one, the display and Korvel's own
# settings passed on.
user_command() { # user_command USER
    local user=$1 entry uid gid home
    entry=$(getent passwd "$user") || {
        say "The user who started sudo ($user) is unknown here." >&2
        exit 1
    }
    IFS=: read -r _ _ uid gid _ home _ <<<"$entry"
    local vars=(HOME="$home" USER="$user" LOGNAME="$user" PATH="$PATH" LANG="${LANG:-C.UTF-8}")
    local runtime="/run/user/$uid"
    if [ -d "$runtime" ] && [ "$(stat -c %u "$runtime")" = "$uid" ]; then
        vars+=(XDG_RUNTIME_DIR="$runtime")
        [ -S "$runtime/bus" ] && vars+=(DBUS_SESSION_BUS_ADDRESS="unix:path=$runtime/bus")
    fi
    local var
    for var in DISPLAY XAUTHORITY WAYLAND_DISPLAY TERM KORVEL_API_URL KORVEL_SIGNUP_URL \
        KORVEL_CAPTURE KORVEL_ANALYZER_PORT KORVEL_VIRTUAL_DISPLAY KORVEL_PROGRAMS; do
        [ -n "${!var:-}" ] && vars+=("$var=${!var}")
    done
    as_user=(setpriv --reuid="$uid" --regid="$gid" --init-groups -- env -i "${vars[@]}")
}

if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
    user_command "$SUDO_USER"
    if ! "${as_user[@]}" test -r scripts/run.sh; then
        say "$SUDO_USER cannot read this checkout ($PWD): clone it where they can, or start" \
            "the command as root without sudo." >&2
        exit 1
    fi
    if [ -z "${KORVEL_PROGRAMS:-}" ] &&
        ! "${as_user[@]}" sh -c 'test -w . && { test ! -e "$1" || test -w "$1"; }' sh "$build"; then
        # A checkout (or an earlier build) of root's: built here, run as the user all the same.
        say "$PWD or its $build is not writable by $SUDO_USER: building as root."
        SUDO_USER="" KORVEL_BUILD_ONLY=1 bash scripts/run.sh
        KORVEL_PROGRAMS="$PWD/$build"
        user_command "$SUDO_USER"
    fi
    say "Running as $SUDO_USER, the user who started sudo."
    exec "${as_user[@]}" bash scripts/run.sh "$@"
fi

logs="${XDG_STATE_HOME:-$HOME/.local/state}/korvel"
mkdir -p "$logs"

if [ -n "${KORVEL_PROGRAMS:-}" ]; then
    build=$KORVEL_PROGRAMS
elif [ ! -x "$build/dalvo" ]; then
    say "First build of ${targets[*]}: this takes a few minutes on a small machine."
fi
if [ -z "${KORVEL_PROGRAMS:-}" ]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORVEL_TESTS=OFF >/dev/null
    # The compiler's lines go to a log; the terminal shows the progress, and the log's end on failure.
    set +e
    cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" 2>&1 | tee "$logs/build.log" |
        while IFS= read -r line; do
            if [[ $line =~ ^\[\ *([0-9]+)%\] ]]; then
                printf '\rkorvel: building... %3s%%' "${BASH_REMATCH[1]}"
            fi
        done
    status=${PIPESTATUS[0]}
    set -e
    printf '\n'
    if [ "$status" -ne 0 ]; then
        tail -n 40 "$logs/build.log" >&2
        say "The build failed; the whole log is in $logs/build.log" >&2
        exit 1
    fi
fi
[ -n "${KORVEL_BUILD_ONLY:-}" ] && exit 0
# A build folder has the analyzer in analyzer/, an installed bin folder beside the tray.
analyzer="$build/analyzer/korvel-analyzer"
[ -x "$analyzer" ] || analyzer="$build/korvel-analyzer"

# Everything started below is stopped when the tray quits (or this script is interrupted).
started=() # "pid name", in start order
stop_started() {
    # Once, and only from this shell (not from a command substitution's subshell).
    [ "$BASHPID" = "$$" ] || return 0
    local stopped=() pid name
    for ((i = ${#started[@]} - 1; i >= 0; i--)); do
        read -r pid name <<<"${started[$i]}"
        if kill "$pid" 2>/dev/null; then
            # Up to 10 s for a clean exit (the analyzer finishes a running analysis first).
            for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
            kill -9 "$pid" 2>/dev/null || true
        fi
        stopped+=("$name")
    done
    started=()
    if [ ${#stopped[@]} -gt 0 ]; then
        local IFS=,
        say "Stopped what this command started:${stopped[*]/#/ }."
    fi
}
trap stop_started EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
    export XDG_RUNTIME_DIR="/tmp/korvel-runtime-$(id -u)"
    mkdir -p -m 0700 "$XDG_RUNTIME_DIR"
fi

virtual=false
if [ -z "${DISPLAY:-}" ]; then
    virtual=true
    export DISPLAY="${KORVEL_VIRTUAL_DISPLAY:-:0}"
    if xdpyinfo >/dev/null 2>&1; then
        say "Using the display already running on $DISPLAY."
    elif [ -e "/tmp/.X11-unix/X${DISPLAY#:}" ]; then
        say "Display $DISPLAY is taken but does not answer; set KORVEL_VIRTUAL_DISPLAY to a" \
            "free one (:1, say)." >&2
        exit 1
    else
        Xvfb "$DISPLAY" -screen 0 1920x1080x24 -nolisten tcp >"$logs/xvfb.log" 2>&1 &
        started+=("$! virtual display $DISPLAY")
        for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
        say "Started a virtual display on $DISPLAY (1920x1080)."
    fi
    if xwininfo -root -tree 2>/dev/null | grep -qi '"trayer"'; then
        say "Using the tray host (trayer) already running on $DISPLAY."
    else
        trayer --edge top --align right --widthtype request --height 24 >"$logs/trayer.log" 2>&1 &
        started+=("$! tray host")
        say "Started a tray host (trayer) on $DISPLAY."
    fi
fi

if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    # No desktop session: a bus of our own for the tray icon and notifications, its messages in
    # a log rather than on the terminal.
    bus=$(dbus-daemon --config-file=scripts/session-bus.conf --fork --print-address=1 \
        --print-pid=1 2>>"$logs/session-bus.log")
    export DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p <<<"$bus")
    started+=("$(sed -n 2p <<<"$bus") session bus")
    if $virtual; then
        # Without a notification daemon Qt draws its own balloons, which cover the pills and
        # may stay for good.
        dunst >"$logs/dunst.log" 2>&1 &
        started+=("$! notification daemon")
        say "Started a notification daemon (dunst) on $DISPLAY."
    fi
fi

if [ -n "${KORVEL_API_URL:-}" ]; then
    say "KORVEL_API_URL is set: the tray uses $KORVEL_API_URL; no local analyzer started."
else
    data="${XDG_DATA_HOME:-$HOME/.local/share}/korvel"
    port=""
    for try_port in "${KORVEL_ANALYZER_PORT:-8765}" 0; do
        : >"$logs/analyzer.out"
        "$analyzer" --port "$try_port" --data "$data" \
            >"$logs/analyzer.out" 2>>"$logs/analyzer.log" &
        pid=$!
        # It prints its address once it accepts requests; the models load first.
        while kill -0 "$pid" 2>/dev/null; do
            port=$(sed -n 's|^listening on http://127\.0\.0\.1:\([0-9]*\)$|\1|p' "$logs/analyzer.out")
            [ -n "$port" ] && break
            sleep 0.1
        done
        [ -n "$port" ] && break
        wait "$pid" 2>/dev/null || true
        say "The analyzer did not start on port $try_port: $(tail -n 1 "$logs/analyzer.log")" >&2
    done
    if [ -z "$port" ]; then
        say "No local analyzer; its log is $logs/analyzer.log" >&2
        exit 1
    fi
    started+=("$pid analyzer")
    export KORVEL_API_URL="http://127.0.0.1:$port"
    export KORVEL_SIGNUP_URL="http://127.0.0.1:$port/auth.html"
    export KORVEL_CAPTURE=native
    say "Local analyzer on $KORVEL_API_URL (log: $logs/analyzer.log, history: $data)."
    say "To sign in (Session History): KORVEL_API_URL=$KORVEL_API_URL KORVEL_SIGNUP_URL=$KORVEL_SIGNUP_URL $build/dalvo --sign-in"
fi

if $virtual; then
    cat <<MSG
korvel: The tray runs on the virtual display $DISPLAY.
  Press the hotkey into it:   DISPLAY=$DISPLAY xdotool key ctrl+shift+space
  (press again to stop; the diagnosis lands on the clipboard and in ~/.korvel/last_diagnosis.json)
  Or toggle over the bus:      DBUS_SESSION_BUS_ADDRESS='$DBUS_SESSION_BUS_ADDRESS' $build/dalvo --toggle
  Read the clipboard:          DISPLAY=$DISPLAY xclip -o -selection clipboard
  A virtual display has no sound device: the screen is recorded without sound.
MSG
fi
say "Starting the tray; choose Quit in its menu (or press Ctrl+C here) to stop."
set +e
"$build/dalvo" "$@"
status=$?
set -e
exit "$status"

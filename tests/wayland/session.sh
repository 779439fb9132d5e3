#!/usr/bin/env bash
# Runs a command inside a headless Wayland desktop of the current (unprivileged) user: a private
# session bus, the compositor with a software renderer, PipeWire with its session manager, and
# the screencast portal (backend first, then the frontend). Each part is waited for by its
# socket or bus name. Usage: session.sh PRELOAD_LIBRARY COMMAND [ARGS...]
# The command gets WAYLAND_DISPLAY, SWAYSOCK, DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR, plus
# KORVEL_WL_SESSION_DIR (this session's folder) and KORVEL_WL_PORTAL_PID (the backend's pid).
set -euo pipefail
preload=$1
shift
[ "$(id -u)" -ne 0 ] || { echo "session.sh: the compositor refuses to run as root" >&2; exit 2; }

dir=$(mktemp -d "${TMPDIR:-/tmp}/korvel-wl.XXXXXX")
pids=()
cleanup() {
    local i
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do wait "${pids[i]}" 2>/dev/null || true; done
    rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

export XDG_RUNTIME_DIR=$dir/run XDG_CONFIG_HOME=$dir/config XDG_CURRENT_DESKTOP=sway
mkdir -m 700 "$XDG_RUNTIME_DIR"
mkdir -p "$XDG_CONFIG_HOME/xdg-desktop-portal-wlr" "$dir/log"
unset DISPLAY WAYLAND_DISPLAY

fail() {
    echo "session.sh: $*" >&2
    tail -n 20 "$dir"/log/* >&2 2>/dev/null || true
    exit 1
}

# The bus. It starts on demand only the portal's permission store (where the portal keeps what
# the user allowed); any other desktop service it might start would outlive the test. Its
# address is printed once it listens.
mkdir "$dir/services"
cp /usr/share/dbus-1/services/org.freedesktop.impl.portal.PermissionStore.service "$dir/services/"
cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:dir=$dir</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$dir/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
exec 3< <(exec dbus-daemon --config-file="$dir/bus.conf" --nofork --print-address=1 \
    --print-pid=1 2>"$dir/log/bus")
read -r -t 20 -u 3 DBUS_SESSION_BUS_ADDRESS || fail "the session bus did not start"
read -r -t 20 -u 3 bus_pid || fail "the session bus did not start"
pids+=("$bus_pid")
export DBUS_SESSION_BUS_ADDRESS

wait_name() {
    gdbus wait --session --timeout 20 "$1" || fail "$1 did not appear on the bus"
}

# The compositor tells its socket name through a pipe once its configuration has run.
mkfifo "$dir/ready"
cat >"$dir/sway.conf" <<CONF
output HEADLESS-1 mode ${KORVEL_WL_SIZE:-1280x720}
default_border none
exec echo "\$WAYLAND_DISPLAY \$SWAYSOCK" >"$dir/ready"
CONF
WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
    sway -c "$dir/sway.conf" >"$dir/log/sway" 2>&1 &
pids+=($!)
exec 4<>"$dir/ready"
read -r -t 20 -u 4 WAYLAND_DISPLAY SWAYSOCK || fail "the compositor did not start"
export WAYLAND_DISPLAY SWAYSOCK

pipewire >"$dir/log/pipewire" 2>&1 &
pids+=($!)
# The session manager gives up when the daemon's socket is not there yet.
for _ in $(seq 200); do
    [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break
    kill -0 "${pids[-1]}" 2>/dev/null || fail "pipewire ended"
    sleep 0.05
done
wireplumber >"$dir/log/wireplumber" 2>&1 &
pids+=($!)
# The session manager is ready once its own client shows on PipeWire.
for _ in $(seq 200); do
    pw-cli ls Client 2>/dev/null | grep -q 'application.name = "WirePlumber"' && break
    kill -0 "${pids[-1]}" 2>/dev/null || fail "wireplumber ended"
    sleep 0.1
done

cat >"$XDG_CONFIG_HOME/xdg-desktop-portal-wlr/config" <<CONF
[screencast]
output_name=HEADLESS-1
max_fps=30
chooser_type=none
CONF
LD_PRELOAD=$preload /usr/libexec/xdg-desktop-portal-wlr -r -l INFO \
    -c "$XDG_CONFIG_HOME/xdg-desktop-portal-wlr/config" >"$dir/log/portal-wlr" 2>&1 &
pids+=($!)
export KORVEL_WL_PORTAL_PID=$!
wait_name org.freedesktop.impl.portal.desktop.wlr
/usr/libexec/xdg-desktop-portal -r >"$dir/log/portal" 2>&1 &
pids+=($!)
wait_name org.freedesktop.portal.Desktop

export KORVEL_WL_SESSION_DIR=$dir
status=0
"$@" || status=$?
[ "$status" -eq 0 ] || tail -n 30 "$dir"/log/* >&2 2>/dev/null || true
exit "$status"

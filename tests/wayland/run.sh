#!/usr/bin/env bash
# ctest entry: runs a test program inside a headless Wayland desktop (session.sh). The
# compositor refuses root, so as root the desktop and the test run as the unprivileged user
# korvel-wl (created when missing), from a copy of the programs in a folder that user owns.
# Usage: run.sh PRELOAD_LIBRARY TEST_PROGRAM DALVO FIXTURES_DIR [ARGS...]
# The test finds the program and the fixtures through KORVEL_WL_DALVO and KORVEL_WL_FIXTURES.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
preload=$1
program=$2
dalvo=$3
fixtures=$4
shift 4
for tool in sway foot pipewire wireplumber /usr/libexec/xdg-desktop-portal \
    /usr/libexec/xdg-desktop-portal-wlr gdbus ffprobe; do
    command -v "$tool" >/dev/null 2>&1 || { echo "SKIP: $tool is not installed"; exit 77; }
done

if [ "$(id -u)" -ne 0 ]; then
    export KORVEL_WL_DALVO=$dalvo KORVEL_WL_FIXTURES=$fixtures
    exec bash "$here/session.sh" "$preload" "$program" "$@"
fi

user=korvel-wl
id "$user" >/dev/null 2>&1 || useradd --system --create-home --shell /usr/sbin/nologin "$user"
work=$(mktemp -d /tmp/korvel-wl-run.XXXXXX)
trap 'rm -rf "$work"' EXIT
cp "$preload" "$work/preload.so"
cp "$program" "$work/test"
cp "$here/session.sh" "$work/session.sh"
cp "$dalvo" "$work/dalvo"
cp -r "$fixtures" "$work/fixtures"
chown -R "$user:" "$work"
chmod 700 "$work"
# A clean environment: nothing of root's session (bus, display, runtime folder) leaks in.
keep=(PATH="/usr/local/bin:/usr/bin:/bin" HOME="$work" LANG=C.UTF-8 TMPDIR=/tmp
    KORVEL_WL_DALVO="$work/dalvo" KORVEL_WL_FIXTURES="$work/fixtures")
for var in QT_QPA_PLATFORM ASAN_OPTIONS UBSAN_OPTIONS KORVEL_WL_SIZE; do
    [ -n "${!var:-}" ] && keep+=("$var=${!var}")
done
setpriv --reuid="$user" --regid="$user" --init-groups --reset-env -- \
    env -i "${keep[@]}" bash "$work/session.sh" "$work/preload.so" "$work/test" "$@"

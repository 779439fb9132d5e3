#!/usr/bin/env bash
# Builds the Windows adapters' test programs with mingw-w64 and runs them under Wine, with a
# fresh Wine prefix and a private X display for the window parts.
# Usage: run_wine_tests.sh <source dir> <work dir>. Exit 77: the tools are missing (skipped).
set -euo pipefail
src=$1
work=$2

cxx=x86_64-w64-mingw32-g++-posix
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
for tool in "$cxx" wine "$wineserver" Xvfb xdotool xev; do
    if ! command -v "$tool" >/dev/null; then
        echo "skipped: $tool is not installed (bash scripts/test.sh installs it)"
        exit 77
    fi
done

rm -rf "$work"
mkdir -p "$work"
# The POSIX threading model gives the adapters std::thread and std::mutex; -static so the
# programs need no DLLs from the toolchain inside the prefix.
build() {
    local out=$1
    shift
    "$cxx" -std=c++20 -Wall -Wextra -Wpedantic -Werror -O1 -static -I"$src" -I"$src/tests/wine" \
        "$@" -o "$work/$out"
}
build test_wine_credential_store.exe "$src/tests/wine/test_wine_credential_store.cpp" \
    "$src/tray/service/credential_store_windows.cpp"
build test_wine_hotkey.exe "$src/tests/wine/test_wine_hotkey.cpp" \
    "$src/tray/hotkey/hotkey_windows.cpp" "$src/tray/hotkey/hotkey_listener.cpp"

export WINEPREFIX="$work/prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
export WINEARCH=win64

xvfb_pid=""
xev_pid=""
cleanup() {
    "$wineserver" -k >/dev/null 2>&1 || true
    [ -n "$xev_pid" ] && kill "$xev_pid" 2>/dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT

# A display number the X server picks itself, so parallel runs do not collide.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 200); do
    [ -s "$work/display" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || { echo "Xvfb did not start"; exit 1; }
    sleep 0.05
done
export DISPLAY=":$(tr -d '[:space:]' <"$work/display")"

# The other program's window, which the hook cannot see into.
xev -name korvel-other >/dev/null 2>&1 &
xev_pid=$!
timeout 30 xdotool search --sync --name '^korvel-other$' >/dev/null

# Wine's output goes to files, never to a pipe: its background processes would inherit the
# pipe and keep the reader waiting after the program ends.
status=0
for program in test_wine_credential_store test_wine_hotkey; do
    echo "== $program"
    rc=0
    (cd "$work" && timeout 300 wine "$program.exe" >"$program.out" 2>"$program.err") || rc=$?
    cat "$work/$program.out"
    if [ "$rc" -ne 0 ]; then
        echo "$program failed (exit $rc); Wine's messages are in $work/$program.err"
        status=1
    fi
done
exit "$status"

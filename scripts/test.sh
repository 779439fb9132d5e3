#!/usr/bin/env bash
# Installs what the tests need, checks formatting, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs every test (the Windows adapters compiled with mingw-w64 and
# run under Wine among them), then each fuzz target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"

echo "== formatting"
mapfile -t sources < <(git ls-files '*.cpp' '*.h' 2>/dev/null || find main.cpp tray tests bench -name '*.cpp' -o -name '*.h')
clang-format --dry-run --Werror "${sources[@]}"

echo "== browser driver (npm ci in tests/browser)"
(cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)

echo "== build"
build=build-test
# ccache, where installed, makes a second build of the same sources cheap; paths are taken
# relative to the checkout, so another clone of it shares the cache.
launcher=()
if command -v ccache >/dev/null; then
    export CCACHE_BASEDIR="$PWD"
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DKORVEL_SANITIZE=ON "${launcher[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)"

echo "== MCP client for the tests (npm registry, versions pinned in tests/mcp)"
(cd tests/mcp && npm ci --no-audit --no-fund)

echo "== tests"
# :0 is the shared test display (keyboard, clipboard, the real program); tests that need a
# screen of their own start their own Xvfb.
xvfb_pid=""
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
if ! xdpyinfo -display :0 >/dev/null 2>&1; then
    rm -f /tmp/.X0-lock /tmp/.X11-unix/X0
    Xvfb :0 -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 100); do xdpyinfo -display :0 >/dev/null 2>&1 && break; sleep 0.1; done
fi
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
unset DBUS_SESSION_BUS_ADDRESS
(cd "$build" && ctest --output-on-failure -j"$(nproc)" "$@")

echo "== fuzz (FUZZ_SECONDS=${FUZZ_SECONDS:-60} per target)"
bash scripts/fuzz.sh

#!/usr/bin/env bash
# ctest entry: `cmake --install` of this build into a DESTDIR lays out a desktop program: every
# file in its place with its mode and nothing else, the desktop and autostart entries valid and
# pointed at the local analyzer, the icons at the sizes their folders name, the systemd user
# units clean for systemd-analyze, and each installed program answering --version.
# Usage: install_tree.sh BUILD_DIR VERSION
set -euo pipefail
build=$1
version=$2
for tool in desktop-file-validate systemd-analyze python3; do
    command -v "$tool" >/dev/null 2>&1 || { echo "SKIP: $tool is not installed"; exit 77; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/korvel-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
check() { # check WHAT COMMAND...
    local what=$1
    shift
    if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}

root=$work/root
DESTDIR=$root cmake --install "$build" >"$work/install.log"
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
# GNUInstallDirs: /etc for the /usr prefix, <prefix>/etc for any other.
if [ "$prefix" = /usr ]; then sysconf=/etc; else sysconf=$prefix/etc; fi
p=${prefix#/}
s=${sysconf#/}

expected=$(
    cat <<LIST
755 $p/bin/dalvo
755 $p/bin/korvel-analyzer
755 $p/bin/korvel-mcp
644 $p/lib/systemd/user/korvel-analyzer.service
644 $p/lib/systemd/user/korvel-analyzer.socket
644 $p/share/applications/korvel.desktop
644 $p/share/doc/korvel/changelog.gz
644 $p/share/doc/korvel/copyright
644 $p/share/man/man1/dalvo.1.gz
644 $p/share/man/man1/korvel-analyzer.1.gz
644 $p/share/man/man1/korvel-mcp.1.gz
644 $p/share/icons/hicolor/16x16/apps/korvel.png
644 $p/share/icons/hicolor/22x22/apps/korvel.png
644 $p/share/icons/hicolor/24x24/apps/korvel.png
644 $p/share/icons/hicolor/32x32/apps/korvel.png
644 $p/share/icons/hicolor/48x48/apps/korvel.png
644 $p/share/icons/hicolor/64x64/apps/korvel.png
644 $s/xdg/autostart/korvel.desktop
LIST
)
actual=$(cd "$root" && find . ! -type d -printf '%m %P\n' | sort -k2)
check "the files and their modes" diff <(echo "$expected" | sort -k2) <(echo "$actual")
bad_dirs=$(cd "$root" && find . -type d ! -perm 755 -printf '%m %P\n')
check "every folder is 755" test -z "$bad_dirs"

menu=$root/$p/share/applications/korvel.desktop
autostart=$root/$s/xdg/autostart/korvel.desktop
for entry in "$menu" "$autostart"; do
    name=${entry#"$root"}
    check "$name passes desktop-file-validate" test -z "$(desktop-file-validate "$entry" 2>&1)"
done
exec_line="Exec=env KORVEL_API_URL=http://127.0.0.1:8765 \
KORVEL_SIGNUP_URL=http://127.0.0.1:8765/auth.html KORVEL_CAPTURE=native $prefix/bin/dalvo"
check "the autostart entry starts the tray pointed at the local analyzer" \
    grep -qxF "$exec_line" "$autostart"
check "the menu entry starts it the same way" cmp -s "$menu" "$autostart"
check "the menu entry is under Utility" \
    grep -qx 'Categories=Utility;' "$menu"
check "  ... named Korvel" grep -qx 'Name=Korvel' "$menu"
check "  ... Icon=korvel" grep -qx 'Icon=korvel' "$menu"

# The PNG header names the picture's size; the folder must name the same.
icon_sizes_match() {
    python3 - "$root/$p/share/icons/hicolor" <<'PY'
import pathlib, struct, sys
bad = []
for png in pathlib.Path(sys.argv[1]).glob("*/apps/korvel.png"):
    data = png.read_bytes()
    width, height = struct.unpack(">II", data[16:24])
    if data[:8] != b"\x89PNG\r\n\x1a\n" or png.parent.parent.name != f"{width}x{height}":
        bad.append(f"{png}: {width}x{height}")
print("\n".join(bad))
sys.exit(1 if bad else 0)
PY
}
check "each icon's size is its folder's" icon_sizes_match

units=$root/$p/lib/systemd/user
check "the socket listens on 127.0.0.1:8765" grep -qx 'ListenStream=127.0.0.1:8765' \
    "$units/korvel-analyzer.socket"
check "the service runs the installed analyzer with an idle exit" \
    grep -qx "ExecStart=$prefix/bin/korvel-analyzer --idle-exit [0-9]*" \
    "$units/korvel-analyzer.service"
check "  ... and comes back after a crash" grep -qx 'Restart=on-failure' \
    "$units/korvel-analyzer.service"
# systemd-analyze checks that ExecStart's program exists: point it into the DESTDIR copy.
mkdir -p "$work/units" "$work/runtime"
chmod 700 "$work/runtime"
cp "$units"/korvel-analyzer.* "$work/units/"
sed -i "s|=$prefix/bin/|=$root/$p/bin/|" "$work/units/korvel-analyzer.service"
verify_units() {
    local out
    out=$(cd "$work/units" && XDG_RUNTIME_DIR=$work/runtime systemd-analyze --user verify \
        --man=no korvel-analyzer.socket korvel-analyzer.service 2>&1) || { echo "$out"; return 1; }
    [ -z "$out" ] || { echo "$out"; return 1; }
}
check "systemd-analyze verify is clean" verify_units

for program in dalvo korvel-analyzer korvel-mcp; do
    check "$program --version prints $version" \
        test "$("$root/$p/bin/$program" --version 2>/dev/null)" = "$program $version"
done

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }

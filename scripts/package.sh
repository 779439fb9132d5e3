#!/usr/bin/env bash
# Builds the Debian package build-package/korvel_<version>_amd64.deb (CPack, under /usr, with
# Debian's own compiler and linker hardening flags) and checks it with lintian: an error fails.
# KORVEL_JOBS sets the build's parallel jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
ensure_packages "${BUILD_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}"

build=build-package
# The flags a Debian build uses, with all its hardening (fortified functions, stack protector,
# read-only relocations bound at start).
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS) -DNDEBUG"
ldflags=$(dpkg-buildflags --get LDFLAGS)
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
echo "== configure ($build)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr -DKORVEL_TESTS=OFF \
    -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" "${launcher[@]}" >/dev/null
echo "== build"
cmake --build "$build" -j"${KORVEL_JOBS:-$(nproc)}" >"$build/build.log" 2>&1 || {
    tail -n 40 "$build/build.log" >&2
    exit 1
}
echo "== package"
rm -f "$build"/korvel_*.deb
(cd "$build" && cpack -G DEB >cpack.log 2>&1) || {
    cat "$build/cpack.log" >&2
    exit 1
}
deb=$(ls "$build"/korvel_*_amd64.deb)
dpkg-deb --info "$deb" | sed -n '/Package:/,$p'
echo "== lintian"
lintian --fail-on error --display-info "$deb"
echo "Built $deb"

#!/usr/bin/env bash
# Compiles each Windows source of the build with mingw-w64 (syntax and warnings only; Qt and
# libcurl headers are platform-neutral, so the system's own serve).
# Usage: compile_windows_sources.sh <source dir> <Qt headers> <curl include dir> <file>...
# Exit 77: the compiler is missing (skipped).
set -euo pipefail
src=$1 qt=$2 curl_dir=$3
shift 3
cxx=x86_64-w64-mingw32-g++-posix
if ! command -v "$cxx" >/dev/null; then
    echo "skipped: $cxx is not installed (bash scripts/test.sh installs it)"
    exit 77
fi
# libcurl's headers sit in the multiarch folder beside Linux's own C headers, which must not
# shadow the Windows ones: only its curl/ folder is offered.
inc=$(mktemp -d)
trap 'rm -rf "$inc"' EXIT
ln -s "$curl_dir/curl" "$inc/curl"
failed=0
for f in "$@"; do
    if "$cxx" -std=c++20 -Wall -Wextra -Wpedantic -Werror -fsyntax-only -I"$src" \
        -isystem "$qt" -isystem "$qt/QtCore" -isystem "$qt/QtGui" -isystem "$qt/QtWidgets" \
        -isystem "$qt/QtNetwork" -isystem "$inc" "$f"; then
        echo "ok ${f#"$src"/}"
    else
        echo "FAILED ${f#"$src"/}"
        failed=1
    fi
done
exit $failed

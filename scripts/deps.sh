# Installs the Debian packages named in the arguments that are not installed yet.
# Sourced by run.sh and test.sh; quick when everything is in place.
ensure_packages() {
    local missing=()
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing ${#missing[@]} Debian packages (a few minutes the first time): ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    # Another apt (an unattended upgrade, say) may hold the lock: wait for it, not fail.
    local wait_lock=(-o DPkg::Lock::Timeout=600)
    $sudo apt-get "${wait_lock[@]}" update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get "${wait_lock[@]}" install -y -qq \
        --no-install-recommends "${missing[@]}" >/dev/null
}

BUILD_PACKAGES=(g++ make cmake pkg-config qt6-base-dev libgl-dev libcurl4-openssl-dev
    nlohmann-json3-dev libsecret-1-dev libx11-dev libxi-dev libxrandr-dev)
RUN_PACKAGES=(ffmpeg xvfb xauth x11-utils trayer xdotool dbus dbus-x11 gnome-keyring
    fonts-dejavu-core)
TEST_PACKAGES=(ffmpeg xvfb xauth xdotool xclip x11-utils dbus dbus-x11 gnome-keyring
    libsecret-tools python3 python3-dbus python3-gi openssl curl clang-format
    g++-mingw-w64-x86-64 g++-mingw-w64-x86-64-posix wine wine64 fonts-dejavu-core
    clang libclang-rt-14-dev pulseaudio pulseaudio-utils libasound2-plugins)
# The session-end test's session manager (X session management over ICE).
TEST_PACKAGES+=(libsm-dev libice-dev)
# The analyzer's pipeline: decoding, OCR, speech recognition and their models.
BUILD_PACKAGES+=(libavformat-dev libavcodec-dev libswscale-dev libswresample-dev libavutil-dev
    libtesseract-dev libleptonica-dev libpocketsphinx-dev libsphinxbase-dev)
RUN_PACKAGES+=(tesseract-ocr-eng pocketsphinx-en-us)
# The media bombs test crafts its files with libav and zlib (media_bomb).
TEST_PACKAGES+=(zlib1g-dev)
# The analyzer's service: HTTP server, history database; a notification daemon for the virtual
# session the run command creates.
BUILD_PACKAGES+=(libcpp-httplib-dev libsqlite3-dev)
RUN_PACKAGES+=(dunst)
# History in PostgreSQL (--database): libpq; the tests and the bench run a throw-away server.
BUILD_PACKAGES+=(libpq-dev)
RUN_PACKAGES+=(libpq5)
TEST_PACKAGES+=(postgresql)
# The team service's test: HAProxy in front of the instances, a certificate made with openssl.
TEST_PACKAGES+=(haproxy openssl)
# The sign-in test drives Debian's chromium with playwright-core from the npm registry, and the
# MCP tests drive korvel-mcp with the official client from it: Node.js and npm, from Debian
# unless the machine already has them.
TEST_PACKAGES+=(chromium)
command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || TEST_PACKAGES+=(nodejs npm)
TEST_PACKAGES+=(tesseract-ocr-eng pocketsphinx-en-us espeak-ng flite xterm)
# The hotkey under Wayland: a real GlobalShortcuts portal for the tests (the portal frontend,
# its KDE backend and KDE's global shortcut service, run under Xvfb on a private bus).
TEST_PACKAGES+=(xdg-desktop-portal xdg-desktop-portal-kde libkf5globalaccel-bin)
# Wayland sessions: the screencast portal's stream encoded in the program with GStreamer; the
# tests run a headless compositor, PipeWire and the portal (tests/wayland/).
BUILD_PACKAGES+=(libgstreamer1.0-dev)
RUN_PACKAGES+=(gstreamer1.0-pipewire gstreamer1.0-plugins-base gstreamer1.0-plugins-good
    gstreamer1.0-plugins-ugly pipewire wireplumber xdg-desktop-portal)
TEST_PACKAGES+=(gstreamer1.0-pipewire gstreamer1.0-plugins-base gstreamer1.0-plugins-good
    gstreamer1.0-plugins-ugly sway foot pipewire wireplumber xdg-desktop-portal
    xdg-desktop-portal-wlr libglib2.0-bin)
# Their sound: ALSA's default input (as on X11) encoded to AAC.
RUN_PACKAGES+=(gstreamer1.0-alsa gstreamer1.0-libav)
TEST_PACKAGES+=(gstreamer1.0-alsa gstreamer1.0-libav)
# The Debian package (scripts/package.sh): CPack's dependency lookup, the hardening flags, the
# checks; the tests check the installed tree's entries and units with the same tools.
PACKAGE_PACKAGES=(dpkg-dev file lintian desktop-file-utils systemd)
TEST_PACKAGES+=(desktop-file-utils systemd)

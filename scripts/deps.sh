# Installs the Debian packages named in the arguments that are not installed yet.
# Sourced by run.sh and test.sh; quick when everything is in place.
ensure_packages() {
    local missing=()
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null
}

BUILD_PACKAGES=(g++ make cmake pkg-config qt6-base-dev libgl-dev libcurl4-openssl-dev
    nlohmann-json3-dev libsecret-1-dev libx11-dev libxi-dev libxrandr-dev)
RUN_PACKAGES=(ffmpeg xvfb xauth x11-utils trayer xdotool dbus dbus-x11 gnome-keyring
    fonts-dejavu-core)
TEST_PACKAGES=(ffmpeg xvfb xauth xdotool xclip x11-utils dbus dbus-x11 gnome-keyring
    libsecret-tools python3 python3-dbus python3-gi openssl curl clang-format
    g++-mingw-w64-x86-64 g++-mingw-w64-x86-64-posix wine wine64 fonts-dejavu-core pulseaudio
    pulseaudio-utils libasound2-plugins espeak-ng clang libclang-rt-14-dev)

#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Kiv needs.
# Idempotent and quiet when everything is already there.
set -euo pipefail

packages=(
  # toolchain
  cmake ninja-build g++ ccache pkg-config clang libclang-rt-14-dev
  # libraries
  qt6-base-dev qt6-base-dev-tools qcoro-qt6-dev
  libicu-dev libarchive-dev libsoxr-dev libsndfile1-dev libfftw3-dev libopenblas-dev zlib1g-dev
  libatspi2.0-dev libpulse-dev libx11-dev libxi-dev libxtst-dev libxfixes-dev libxcb1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # runtime data
  sound-theme-freedesktop fonts-inter fonts-material-design-icons-iconfont
  # test services and fixtures
  xvfb xauth x11-utils xdotool dbus-x11 at-spi2-core pulseaudio pulseaudio-utils espeak-ng sox
  python3 python3-numpy python3-dbusmock
  # the flake hunt's load that also uses memory and the disk (make test-repeat LOADKIND=work)
  stress-ng
  # screenshots of the test desktop (import -window root), with and without a compositing manager
  imagemagick xcompmgr
  # a GTK window for the accessibility tests (tests/fieldwindow/gtk-field-window.py)
  python3-gi gir1.2-gtk-3.0
  # Wayland: the client library and protocols, native Qt windows, and the headless compositors and
  # portal front end of the test desktop (sway for wlroots, mutter for GNOME), with their clients
  libwayland-dev wayland-protocols qt6-wayland qt6-wayland-dev libevdev-dev
  sway mutter xwayland xdg-desktop-portal wl-clipboard wtype xclip
  # what a wlroots output shows, read back for the card tests and screenshots
  grim
  # word-list generator (tools/make-common-words.py)
  wamerican
  # installing: the desktop's validators and the Debian package (make deb, packaging/test-package.sh)
  desktop-file-utils appstream dpkg-dev file fakeroot
  # the kernel tables built for 64-bit Arm and run under emulation (tools/aarch64-kernel-tests.sh)
  g++-aarch64-linux-gnu qemu-user
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

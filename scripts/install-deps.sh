#!/usr/bin/env bash
# Installs every Debian 12 package that Tonvantara needs to build, run and
# test. Skips what is present; works as root or through sudo. Later work adds
# lines to PACKAGES only.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config
  # a compiler cache: a second build of the same sources (another clone, a
  # worktree, the next CI run) takes what the first one compiled
  ccache
  # the formatting check of CI (scripts/check-format.sh)
  clang-format
  # engine libraries
  libjpeg62-turbo-dev libraw-dev liblensfun-dev liblensfun-data-v1 libglib2.0-dev
  libcminpack-dev libopenexr-dev liblcms2-dev libtiff-dev libpng-dev
  # application
  qt6-base-dev dbus
  # metadata tool the programs run
  libimage-exiftool-perl
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # independent readers that check what we write
  libtiff-tools openexr imagemagick libjpeg-turbo-progs pfstools libxml2-utils
  libimath-dev libraw-bin icc-profiles-free
  # locale round trips
  locales
  # labels of the preset contact sheets (ImageMagick montage)
  fonts-dejavu-core
  # the application's .desktop check and the D-Bus scripting test (dbus-send)
  desktop-file-utils dbus-bin dbus-daemon
  # reading back the PDF user manual (pdfinfo, pdftotext, pdftoppm)
  poppler-utils
  # the window tests under a real X server: Xvfb, a small window manager,
  # xdotool to drive the windows, xwininfo (x11-utils) to measure them
  xvfb openbox xdotool x11-utils
  # the fuzz harnesses (scripts/fuzz.sh): clang and its libFuzzer runtime
  clang libclang-rt-14-dev
  # saving onto a FAT folder through FUSE, as USB sticks are mounted
  # (mkfs.vfat, fusefat, fusermount)
  dosfstools fusefat fuse3
  # descriptor limits and a small full folder of a run's own (prlimit,
  # unshare, mount)
  util-linux mount
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# A German locale, so the tests can prove numbers in text formats ignore it.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf8$'; then
  echo "install-deps: generating de_DE.UTF-8"
  $SUDO sed -i 's/^# *\(de_DE.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
  $SUDO locale-gen >/dev/null
fi
echo "install-deps: all packages present"

#!/usr/bin/env bash
# Installs every system package the build, the tests and the benchmarks need (Debian 12).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends \
  build-essential cmake pkg-config ninja-build \
  libbotan-2-dev libsqlite3-dev sqlite3 libsecret-1-dev libglib2.0-dev libacl1-dev acl attr \
  libboost-dev libwxgtk3.2-dev libgtk-3-dev \
  libgtest-dev googletest \
  gnome-keyring dbus dbus-x11 libsecret-tools xvfb xauth \
  python3 python3-cryptography python3-argon2 \
  faketime openssl util-linux clang libclang-rt-14-dev \
  at-spi2-core python3-pyatspi python3-dbus python3-gi gir1.2-glib-2.0 imagemagick python3-pil \
  libnotify4 fonts-dejavu-core desktop-file-utils shared-mime-info xdotool x11-utils openbox locales \
  dpkg-dev lintian man-db binutils strace devscripts git
# A German locale, so that the tests see the C library's own texts in German when LANG alone
# chooses German (the Debian way: enabled in /etc/locale.gen, then generated).
if ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
  $SUDO sed -i 's/^# *\(de_DE\.UTF-8 UTF-8\)$/\1/' /etc/locale.gen
  grep -qx 'de_DE.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
  $SUDO locale-gen
fi

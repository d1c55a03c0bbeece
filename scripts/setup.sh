#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the simulated campus need.
# Idempotent and non-interactive; run as root on Debian 12.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang-format clang-14 libfuzzer-14-dev libclang-rt-14-dev
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev qt6-translations-l10n libqt6svg6 qt6-qpa-plugins
  libcurl4-openssl-dev libpcap-dev libsqlite3-dev sqlite3 libssl-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev
  iproute2 nftables ethtool iputils-ping iperf3 curl tcpdump openssl libcap2-bin procps psmisc
  xvfb xauth trayer xdotool x11-utils imagemagick faketime dbus dbus-x11 python3-dbusmock
  at-spi2-core python3-pyatspi tesseract-ocr tesseract-ocr-deu fonts-dejavu-core
  python3-dbus qt6-wayland sway grim waybar mako-notifier
  gnome-shell gnome-shell-extension-appindicator gjs plasma-workspace plasma-desktop kded5
  xfce4-panel xfce4-notifyd
  dpkg-dev fakeroot librsvg2-bin lintian desktop-file-utils appstream man-db groff-base
  locales
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  if [ "$(id -u)" != 0 ]; then
    echo "Als root ausführen: fehlende Pakete ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Students run a German desktop: the tests run the program and the number readers in its locale.
if ! locale -a 2>/dev/null | grep -qix 'de_DE.utf8'; then
  if [ "$(id -u)" != 0 ]; then
    echo "Als root ausführen: die Locale de_DE.UTF-8 fehlt" >&2
    exit 1
  fi
  sed -i 's/^# *\(de_DE.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  grep -qx 'de_DE.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' >>/etc/locale.gen
  locale-gen >/dev/null
fi

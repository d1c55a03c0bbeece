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
  dpkg-dev fakeroot librsvg2-bin lintian desktop-file-utils appstream man-db groff-base
  locales qtkeychain-qt6-dev libsecret-1-0 gnome-keyring libsecret-tools
)

# The desktop shells for their end-to-end scenarios (tests/e2e/shells.py). They take about 70 s from
# the mirror: with ZEPA_SHELLS_IN_BACKGROUND=1 (scripts/test.sh) they install while the builds run;
# the scenarios wait for the install that the state files below describe.
shell_packages=(
  gnome-shell gnome-shell-extension-appindicator gjs plasma-workspace plasma-desktop kded5
  xfce4-panel xfce4-notifyd
)
shell_state=/var/tmp/zepa-shell-packages

missing_of() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
  done
}

mapfile -t missing < <(missing_of "${packages[@]}")
mapfile -t missing_shells < <(missing_of "${shell_packages[@]}")
# A background install under way already (a second set-up during the tests) has them in hand.
if [ -f "$shell_state.pid" ] && kill -0 "$(cat "$shell_state.pid")" 2>/dev/null; then
  missing_shells=()
fi

if ((${#missing[@]} + ${#missing_shells[@]})) && [ "$(id -u)" != 0 ]; then
  echo "Als root ausführen: fehlende Pakete ${missing[*]} ${missing_shells[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
if ((${#missing[@]})); then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
if ((${#missing_shells[@]})); then
  install_shells() {
    ((${#missing[@]})) || apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing_shells[@]}"
  }
  if [ "${ZEPA_SHELLS_IN_BACKGROUND:-0}" = 1 ]; then
    rm -f "$shell_state.rc"
    (
      status=0
      install_shells >"$shell_state.log" 2>&1 || status=$?
      echo "$status" >"$shell_state.rc"
      rm -f "$shell_state.pid"
    ) </dev/null &
    echo $! >"$shell_state.pid"
  else
    install_shells >/dev/null
  fi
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

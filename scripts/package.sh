#!/usr/bin/env bash
# Builds the binary Debian package dist/zepa-monitor_VERSION_ARCH.deb from a release build in
# build-package/ (kept between runs). A campus gives its own endpoints as CMake cache options:
#   sudo scripts/package.sh -DZEPA_LOGIN_URL=https://login.campus.example/cgi-bin/laklogin ...
# Run as root on Debian 12; it installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

dir=${ZEPA_PACKAGE_BUILD_DIR:-build-package}
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# Debian's build flags with every hardening feature (bindnow too). The project's own
# options start from their defaults every time, so a package holds exactly the endpoints given now.
ZEPA_TARGET=zepa-monitor bash scripts/build.sh "$dir" -U 'ZEPA_*' -DCMAKE_BUILD_TYPE=Release -DZEPA_BUILD_TESTS=OFF "${launcher[@]}" \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" "$@"
ZEPA_TARGET=zepa-desktop-files bash scripts/build.sh "$dir"

rm -f dist/zepa-monitor_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
ls dist/zepa-monitor_*.deb

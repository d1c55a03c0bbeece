#!/usr/bin/env bash
# Builds the binary Debian package dist/zepa-monitor_VERSION_ARCH.deb from a release build in
# build-package/ (kept between runs). A campus gives its own endpoints as CMake cache options:
#   sudo scripts/package.sh -DZEPA_LOGIN_URL=https://login.campus.example/cgi-bin/laklogin ...
# Run as root on Debian 12; it installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

source scripts/release-options.sh
dir=${ZEPA_PACKAGE_BUILD_DIR:-build-package}
# ZEPA_PACKAGE_FROM names a build made with the same options (scripts/test.sh's, which the tests run):
# packaged as it stands, so the release build is made once. Endpoints given here need a build of their own.
if (($# == 0)) && [ -n "${ZEPA_PACKAGE_FROM:-}" ] && built_with_release_options "$ZEPA_PACKAGE_FROM"; then
  dir=$ZEPA_PACKAGE_FROM
  cmake --build "$dir" --target zepa-monitor zepa-desktop-files
else
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # The project's own options start from their defaults every time, so a package holds exactly the
  # endpoints given now.
  ZEPA_TARGET=zepa-monitor bash scripts/build.sh "$dir" -U 'ZEPA_*' "${release_options[@]}" -DZEPA_BUILD_TESTS=OFF \
    "${launcher[@]}" "$@"
  ZEPA_TARGET=zepa-desktop-files bash scripts/build.sh "$dir"
fi

rm -f dist/zepa-monitor_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
ls dist/zepa-monitor_*.deb

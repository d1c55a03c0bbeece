# The package's build: a release build with Debian's build flags and every hardening feature (bindnow
# too). Sourced by scripts/package.sh, which builds the package with it, and by scripts/test.sh, whose
# tests then run the very program that the package holds. Sets release_options (CMake options).
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
release_options=(-DCMAKE_BUILD_TYPE=Release
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)")

# Succeeds when the configured build directory $1 was made with release_options (and no sanitizer),
# so that it can be packaged as it stands.
built_with_release_options() {
  local cache=$1/CMakeCache.txt option want
  [ -f "$cache" ] || return 1
  for option in "${release_options[@]}"; do
    want=${option#-D}
    grep -qxF "${want%%=*}:${want#*=}" <(sed -E 's/^([A-Z_]+):[A-Z]+=/\1:/' "$cache") || return 1
  done
  ! grep -qE '^ZEPA_(SANITIZE|FUZZ):BOOL=ON$' "$cache"
}

#!/usr/bin/env bash
# Sets everything up, builds, and runs every test; then the unit and component tests once more
# under AddressSanitizer and UndefinedBehaviorSanitizer, and every fuzz target for a short while
# (ZEPA_FUZZ_SECONDS, 30 by default). Run as root (the end-to-end tests build network namespaces).
#
# The tests run in parallel on the build that the package is made from (ZEPA_TEST_JOBS at a time);
# most of their time they wait for timers, servers and the display. Meanwhile the sanitizer and fuzz
# builds and their runs take the idle cores at a low priority, so that they do not take a core from a
# test that waits for a time-out. Their output follows the tests' at the end. Every stage is printed
# with the seconds since the start.
set -euo pipefail
cd "$(dirname "$0")/.."

started=$SECONDS
stage() { echo "== $1 (nach $((SECONDS - started)) s) =="; }

stage "Einrichten"
ZEPA_SHELLS_IN_BACKGROUND=1 bash scripts/setup.sh

stage "Bauen: Release-Build des Pakets, mit den Tests"
source scripts/release-options.sh
bash scripts/build.sh build "${release_options[@]}"

fuzz_seconds=${ZEPA_FUZZ_SECONDS:-30}
logs=out/test
mkdir -p "$logs"

# The sanitizer and fuzz builds at the lowest priority, then their runs a little above it: a fuzz
# target's time-out for one input (10 s) and the component tests' waits are wall-clock times.
background() {
  renice -n 19 -p "$BASHPID" >/dev/null || true
  stage "Bauen: AddressSanitizer+UBSan (build-asan)"
  # Line tables only (-g1): the sanitizers' reports keep their file and line, and the two builds on
  # the test command's longest path compile about a tenth faster than with full debug information.
  ZEPA_TARGET=zepa_checks bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DZEPA_SANITIZE=ON \
    -DCMAKE_CXX_FLAGS_DEBUG=-g1
  stage "Bauen: Fuzz-Ziele mit clang (build-fuzz)"
  ZEPA_TARGET=zepa_fuzz bash scripts/build.sh build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++-14 -DZEPA_FUZZ=ON -DZEPA_BUILD_TESTS=OFF \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
  renice -n 10 -p "$BASHPID" >/dev/null || true  # only root may raise it again
  (
    stage "Unit- und Komponententests mit AddressSanitizer+UBSan"
    cd build-asan && ctest --output-on-failure --timeout 900 -L 'unit|component' -j "$(nproc)"
  ) >"$logs/sanitizer.log" 2>&1 &
  local sanitizer=$! status=0
  stage "Fuzz-Ziele, je $fuzz_seconds s, ${ZEPA_FUZZ_JOBS:-$(nproc)} zugleich (Absturz, Leck oder Hänger ist ein Fehler)"
  bash fuzz/run.sh build-fuzz "$fuzz_seconds" || status=1
  stage "Ende der Fuzz-Ziele"
  wait "$sanitizer" || status=1
  cat "$logs/sanitizer.log"
  stage "Ende der Tests mit AddressSanitizer+UBSan"
  return $status
}

background >"$logs/background.log" 2>&1 &
background=$!

status=0
stage "Alle Tests (unit, component, e2e), ${ZEPA_TEST_JOBS:=8} zugleich"
(cd build && ctest --output-on-failure --timeout 900 -j "$ZEPA_TEST_JOBS") || status=1
stage "Ende aller Tests; warten auf Sanitizer und Fuzzing"
wait "$background" || status=1
cat "$logs/background.log"
stage "Fertig (Status $status)"
exit $status

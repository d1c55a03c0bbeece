#!/usr/bin/env bash
# Sets everything up, builds, and runs every test; then the unit and component tests once more
# under AddressSanitizer and UndefinedBehaviorSanitizer, and every fuzz target for a short while
# (ZEPA_FUZZ_SECONDS, 30 by default). Run as root (the end-to-end tests build network namespaces).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
ZEPA_TARGET=zepa_checks bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DZEPA_SANITIZE=ON
ZEPA_TARGET=zepa_fuzz bash scripts/build.sh build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-14 -DZEPA_FUZZ=ON -DZEPA_BUILD_TESTS=OFF

status=0
echo "== Alle Tests (unit, component, e2e) =="
(cd build && ctest --output-on-failure --timeout 900) || status=1
echo "== Unit- und Komponententests mit AddressSanitizer+UBSan =="
(cd build-asan && ctest --output-on-failure --timeout 900 -L 'unit|component') || status=1
echo "== Fuzz-Ziele, je ${ZEPA_FUZZ_SECONDS:-30} s (Absturz, Leck oder Hänger ist ein Fehler) =="
bash fuzz/run.sh build-fuzz "${ZEPA_FUZZ_SECONDS:-30}" || status=1
exit $status

#!/usr/bin/env bash
# Runs every test: installs what is missing, builds and tests the Debug build, then the
# sanitizer build (AddressSanitizer + UndefinedBehaviorSanitizer), then the Windows build
# (MinGW-w64, its libraries from scripts/windows-deps.sh) with its tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh

echo "== formatting of the C and C++ sources"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
fi

echo "== the page: type check and tests"
(cd ui && npm run --silent typecheck && npm test --silent)

jobs=$(nproc)
for preset in dev asan; do
    echo "== $preset: configure and build"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    echo "== $preset: tests"
    ctest --preset "$preset" -j "$jobs"
done

echo "== windows: the libraries (built once, then cached), configure and build"
./scripts/windows-deps.sh >/dev/null
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"
echo "== windows: tests under Wine"
ctest --preset windows -j "$jobs"

#!/bin/bash
# Builds tavo and runs every test: the whole suite in build/, then the tests
# that can run instrumented again in build-sanitize/ with AddressSanitizer and
# UndefinedBehaviorSanitizer. As root it first installs the Debian packages it
# needs. It leaves out the run of itself in a new Debian root (label
# fresh-test; `cd build && ctest -L fresh-test` runs it), which takes longer
# than everything else together.
#
#   scripts/test.sh            from anywhere in the source tree
#
# Environment: TAVO_FUZZ_SECONDS (seconds per fuzz target, default 30),
# TAVO_TEST_JOBS (parallel tests, default: the number of processors),
# TAVO_BUILD_DIR (default: build, next to the sources).

set -eu

source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${TAVO_BUILD_DIR:-$source_dir/build}
jobs=${TAVO_TEST_JOBS:-$(nproc)}
fuzz_seconds=${TAVO_FUZZ_SECONDS:-30}

"$source_dir/scripts/deps.sh" test

echo "== Build ($build_dir)"
cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBUILD_TESTING=ON -DTAVO_WERROR=ON -DTAVO_REQUIRE_MUSL=ON -DTAVO_FUZZ_SECONDS="$fuzz_seconds"
cmake --build "$build_dir"

echo "== Tests"
status=0
(cd "$build_dir" && ctest --output-on-failure -j "$jobs" -LE fresh-test) || status=1

echo "== Tests under AddressSanitizer and UndefinedBehaviorSanitizer ($build_dir-sanitize)"
cmake -S "$source_dir" -B "$build_dir-sanitize" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DBUILD_TESTING=ON -DTAVO_WERROR=ON -DTAVO_SANITIZE=ON -DTAVO_REQUIRE_MUSL=ON
cmake --build "$build_dir-sanitize"
(cd "$build_dir-sanitize" && ctest --output-on-failure -j "$jobs" -L sanitize) || status=1

if [ "$status" -eq 0 ]; then
    echo "== All tests passed"
else
    echo "== Some tests failed" >&2
fi
exit "$status"

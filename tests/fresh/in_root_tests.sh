#!/bin/bash
# Runs inside a new minimal Debian 12 root (fresh_root_test.sh made it), as
# root, from a clone at /root/tavo with nothing installed beforehand: the test
# line of the README's "Two commands" (scripts/test.sh), as written, from the
# top of the clone. It installs the test packages, builds, and runs every test
# and then the sanitizer-capable ones; its status is this script's. At the end
# the suite's summaries and the tests that failed or skipped (with the reason
# they printed) are repeated, so they are found without the build output.

set -u

top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top" || exit 1
readme=$top/README.md
source "$top/tests/fresh/readme.sh" # readme_blocks

line=$(readme_blocks "Two commands" | cut -f2 | grep '^scripts/test\.sh')
if [ -z "$line" ] || [ "$(wc -l <<<"$line")" -ne 1 ]; then
    echo "FAIL: README's Two commands has no single scripts/test.sh line"
    exit 1
fi

log=$(mktemp /tmp/readme-test-line.XXXXXX)
started=$SECONDS
echo "\$ $line"
# The line as written (its comment included), its output shown as it comes.
set -o pipefail
eval "$line" </dev/null 2>&1 | tee "$log"
status=$?
set +o pipefail

echo "=== the README's test command: exit status $status, $((SECONDS - started)) s"
# ctest's summary of each run and its failed tests; then each skipped test
# with the lines of its output that say why (ctest prints none of a skipped
# test's output; its log in the build directory has it all).
grep -E '^(== |[0-9]+% tests passed|Total Test time)' "$log"
awk '/^The following tests (FAILED|did not run):/ { list = 1; print; next }
     list && /^[[:space:]]+[0-9]+ - / { print; next }
     { list = 0 }' "$log"
build=${TAVO_BUILD_DIR:-$top/build}
for run in 1 2; do
    [ "$run" = 2 ] && build=$build-sanitize
    [ -f "$build/Testing/Temporary/LastTest.log" ] || continue
    # The names ctest's progress lines mark as skipped in this run (the
    # second run's lines follow "== Tests under").
    skipped=$(awk -v run="$run" '
        /^== Tests/ { section = /^== Tests under/ ? 2 : 1 }
        section == run && /\*\*\*Skipped/ { sub(/.*Test +#[0-9]+: /, ""); print $1 }' "$log")
    [ -n "$skipped" ] || continue
    echo "--- skipped in ${build#"$top"/}, and why:"
    awk -v names="$skipped" '
        BEGIN { n = split(names, list, "\n"); for (i = 1; i <= n; i++) wanted[list[i]] = 1 }
        /^[0-9]+\/[0-9]+ Test: / { name = $3; shown = 0; next }
        name in wanted && tolower($0) ~ /skip/ && shown < 2 { print "    " name ": " $0; shown++ }
    ' "$build/Testing/Temporary/LastTest.log"
done
rm -f "$log"
exit "$status"

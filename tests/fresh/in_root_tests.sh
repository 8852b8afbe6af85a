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
# ctest's summary of each run, its failed tests, and the skipped ones with the
# line they printed (a test's own "skipped: ..." or "SKIP: ...").
grep -E '^(== |[0-9]+% tests passed|Total Test time)' "$log"
sed -n '/^The following tests FAILED:/,/^[^ \t]/p' "$log" | grep -E '^(The following|[ \t]+[0-9]+ - )'
grep -E '\*\*\*Skipped|Not Run|Disabled' "$log" | sed 's/^ *//'
grep -ihE '^(skipped|SKIP)[: ]' "$log" | sort | uniq -c | sed 's/^ */    /'
rm -f "$log"
exit "$status"

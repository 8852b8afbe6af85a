#!/bin/bash
# Runs one soak test with a time limit that grows with its length.
#
#   run.sh SECONDS COMMAND [ARG...]
#
# TAVO_SOAK_FACTOR (a whole number from 1 to 1000, default 1) multiplies the
# work of every soak test: launches, rounds of windows. The default is the
# bounded run that CI makes; a local soak takes, for example,
# TAVO_SOAK_FACTOR=10. COMMAND gets SECONDS times the factor; when that runs
# out it is stopped with SIGTERM (SIGKILL 15 seconds later) and the test fails.

set -u
limit=${1:?usage: run.sh SECONDS COMMAND [ARG...]}
shift
factor=${TAVO_SOAK_FACTOR:-1}
if ! [[ "$factor" =~ ^[1-9][0-9]{0,3}$ ]] || [ "$factor" -gt 1000 ]; then
    echo "FAIL: TAVO_SOAK_FACTOR must be a whole number from 1 to 1000, not '$factor'" >&2
    exit 1
fi
export TAVO_SOAK_FACTOR=$factor
timeout --kill-after=15 $((limit * factor)) "$@"
status=$?
if [ $status -eq 124 ]; then
    echo "FAIL: the soak did not finish within $((limit * factor)) seconds" >&2
fi
exit $status

#!/bin/sh
# A shell script that starts two X programs side by side and waits for both;
# it ends with status 0 when both ended with status 0.
xterm -geometry 40x10 &
first=$!
xeyes &
second=$!
wait "$first"
first_status=$?
wait "$second"
second_status=$?
echo "xterm ended with $first_status, xeyes with $second_status"
[ "$first_status" -eq 0 ] && [ "$second_status" -eq 0 ]

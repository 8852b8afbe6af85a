# Several threads map windows over their own raw connections at once: each
# gets its own side connection and every window lands, with no deadlock.
#
#   threads.sh PROGRAM THREADS

source "$X_LIB"
program=${1:?usage: threads.sh PROGRAM THREADS}
threads=${2:?}

x_client_start threads env ORVEL_DESKTOP=6 ORVEL_DEBUG=1 "$program" "$threads"
x_client_wait_ready threads
for ((i = 0; i < threads; i++)); do
    x_expect_desktop "$(x_client_field threads "T$i" window)" 6
done
lines=$(grep -c "raw-map window=.* desktop=6" "$(x_client_err threads)")
x_expect_eq "$lines" "$threads" "placement lines"
x_client_stop threads || x_fail "program ended with status $?: $(cat "$(x_client_err threads)")"
grep -q "ThreadSanitizer" "$(x_client_err threads)" && x_fail "$(cat "$(x_client_err threads)")"
x_note "$threads windows placed from $threads threads at once"

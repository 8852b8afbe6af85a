#!/bin/sh
# tavo must be one self-contained executable: no program interpreter and no
# shared library it needs, so it starts on glibc and musl systems alike.
#   tavo_static_test.sh TAVO SANITIZE(ON/OFF)
tavo=$1
if [ "$2" = ON ]; then
    echo "skipped: a sanitized tavo is dynamically linked"
    exit 77
fi
headers=$(readelf --wide --program-headers "$tavo") || exit 1
dynamic=$(readelf --wide --dynamic "$tavo") || exit 1
status=0
if printf '%s\n' "$headers" | grep -q 'INTERP'; then
    echo "FAIL: $tavo has a program interpreter:"
    printf '%s\n' "$headers" | grep -A1 INTERP
    status=1
fi
if printf '%s\n' "$dynamic" | grep -q '(NEEDED)'; then
    echo "FAIL: $tavo needs shared libraries:"
    printf '%s\n' "$dynamic" | grep '(NEEDED)'
    status=1
fi
# And it runs with no loader path and an empty environment.
version=$(env -i "$tavo" --version) || status=1
if [ "$version" != "0.1.0" ]; then
    echo "FAIL: tavo --version printed '$version'"
    status=1
fi
[ $status -eq 0 ] && echo "tavo is static: no interpreter, no NEEDED entry"
exit $status

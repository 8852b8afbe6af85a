#!/bin/bash
# Checks what each build of the library exports and needs, from its dynamic
# section and dynamic symbol table:
#   library_elf_test.sh GNU_BUILD [MUSL_BUILD] -- INTERPOSER...
set -u
gnu=$1; shift
musl=
if [ "$1" != "--" ]; then musl=$1; shift; fi
shift
interposers=$(printf '%s\n' "$@" | sort)
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Defined dynamic symbols (UND entries are imports, not exports).
exported() { readelf --dyn-syms -W "$1" | awk 'NR > 3 && $7 != "UND" && $8 != "" { sub(/@.*/, "", $8); print $8 }' | sort -u; }
needed() { readelf -dW "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort; }
soname() { readelf -dW "$1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p'; }

check() {
    local lib=$1 want_exports=$2 want_needed=$3 want_soname=$4
    local header
    header=$(readelf -hW "$lib") || { fail "$lib is not an ELF file"; return; }
    grep -q 'Class:.*ELF64' <<<"$header" || fail "$lib: not ELF64"
    grep -q "little endian" <<<"$header" || fail "$lib: not little-endian"
    grep -q 'Type:.*DYN' <<<"$header" || fail "$lib: not a shared object"
    grep -q 'Machine:.*X86-64' <<<"$header" || fail "$lib: not x86-64"
    [ "$(exported "$lib")" = "$want_exports" ] ||
        fail "$lib exports:"$'\n'"$(exported "$lib")"$'\n'"expected:"$'\n'"$want_exports"
    [ "$(needed "$lib")" = "$want_needed" ] ||
        fail "$lib needs: $(needed "$lib" | tr '\n' ' ') expected: $(tr '\n' ' ' <<<"$want_needed")"
    [ "$(soname "$lib")" = "$want_soname" ] || fail "$lib SONAME '$(soname "$lib")', expected '$want_soname'"
    local imports
    imports=$(readelf --dyn-syms -W "$lib" | awk 'NR > 3 && $7 == "UND" { print $8 }')
    if grep -E '^(X[A-Z]|xcb_|_Z|__gxx|__cxa_[a-eg-z])' <<<"$imports"; then
        fail "$lib imports Xlib, XCB or C++ runtime functions at link time"
    fi
    readelf -lW "$lib" | grep -q 'TLS' || fail "$lib has no thread-local segment"
}

check "$gnu" "$interposers" $'ld-linux-x86-64.so.2\nlibc.so.6' "mapsling.so"
if [ -n "$musl" ]; then
    check "$musl" "$(printf '%s\n' "$interposers" _init _fini | sort)" "libc.so" ""
else
    echo "note: no musl build in this tree"
fi

[ "$failures" -eq 0 ] && echo "ok: library builds export and need exactly what they should"
exit $((failures > 0))

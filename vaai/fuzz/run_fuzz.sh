#!/bin/bash
# Builds the NFSv4 reply-decoder fuzz target with clang and libFuzzer and
# runs it briefly on a seed corpus written here. Fails when the fuzzer finds
# a crash (or a leak); exits 77 (skipped) when clang, libFuzzer or rpcgen is
# missing.
#
#   run_fuzz.sh <source-dir> <work-dir> [seconds]

set -u
src=${1:?source directory}
work=${2:?work directory}
seconds=${3:-20}

# shellcheck source=../../cmake/libfuzzer.sh
. "$src/cmake/libfuzzer.sh"
fuzz_can_build "$work"
for tool in clang rpcgen; do
    if ! command -v $tool >/dev/null 2>&1; then
        echo "$tool not found: fuzz test skipped"
        exit 77
    fi
done

vaai=$src/vaai
mkdir -p "$work/gen" "$work/obj"
(cd "$work/gen" && rm -f nfs4_prot.h nfs4_prot_xdr.c && cp "$vaai/nfs4_prot.x" . &&
    rpcgen -h -o nfs4_prot.h nfs4_prot.x && rpcgen -c -i 0 -o nfs4_prot_xdr.c nfs4_prot.x) ||
    { echo "rpcgen failed"; exit 1; }

san="-g -O1 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"
incs="-I$vaai -I$work/gen $(pkg-config --cflags libtirpc)"
objs=()
for c in "$work/gen/nfs4_prot_xdr.c" "$vaai/nfs4_dirlist.c"; do
    o=$work/obj/$(basename "$c").o
    # shellcheck disable=SC2086
    clang $san $incs -c "$c" -o "$o" || { echo "failed to build $c"; exit 1; }
    objs+=("$o")
done
for c in compound fattr4 plugin_log; do
    o=$work/obj/$c.o
    # shellcheck disable=SC2086
    clang++ -std=c++20 $san $incs -c "$vaai/$c.cpp" -o "$o" || { echo "failed to build $c"; exit 1; }
    objs+=("$o")
done
# shellcheck disable=SC2086
fuzz_build "$work/nfs4_reply_fuzz" $incs "$vaai/fuzz/nfs4_reply_fuzz.cpp" "${objs[@]}" $(pkg-config --libs libtirpc) \
    -lpthread

seed() { printf "$2" >"$work/corpus/$1"; }
# The frame: status, tag "t", result count; then results.
seed version '\0\0\0\0\0\0\0\1t\0\0\0\0\0\0\1\0\0\0\x63\0\0\0\0\0\0\0\x063.7.11\0\0\0\0\0\3\0\0\0\7\0\0\0\x0b'
seed getattr '\0\0\0\0\0\0\0\1t\0\0\0\0\0\0\2\0\0\0\x16\0\0\0\0\0\0\0\x09\0\0\0\0\0\0\0\3\0\0\0\x10\0\0\x20\0\0\0\x60\0\0\0\0\x1c\0\0\0\0\0\xa0\0\0\0\0\0\0\0\x20\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x20\0'
seed copy '\0\0\x27\x18\0\0\0\1t\0\0\0\0\0\0\1\0\0\0\x3b\0\0\x27\x18\0\0\0\0\0\0\x30\x39'
seed open '\0\0\0\0\0\0\0\1t\0\0\0\0\0\0\1\0\0\0\x12\0\0\0\0\0\0\0\1ABCDEFGHIJKL\0\0\0\1\0\0\0\0\0\0\0\1\0\0\0\0\0\0\0\2\0\0\0\6\0\0\0\0\0\0\0\0'
seed readdir '\0\0\0\0\0\0\0\1t\0\0\0\0\0\0\1\0\0\0\x1a\0\0\0\0COOKIEVF\0\0\0\1\0\0\0\0\0\0\0\1\0\0\0\1n\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\1'

fuzz_run "$work/nfs4_reply_fuzz" "$work" "$seconds" 4096

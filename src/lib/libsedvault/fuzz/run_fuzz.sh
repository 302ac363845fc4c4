#!/bin/bash
# Builds a libsedvault fuzz target with clang++ and libFuzzer from the
# sources given and runs it briefly on a seed corpus written here. Fails
# when the fuzzer finds a crash or a leak; exits 77 (skipped) when clang++
# or libFuzzer is missing.
#
#   run_fuzz.sh <source-dir> <work-dir> <target> <seconds> <source>...
# The sources are paths in the source tree: the target's and what it calls.

set -u
src=${1:?source directory}
work=${2:?work directory}
target=${3:?fuzz target}
seconds=${4:?seconds}
shift 4

. "$src/cmake/libfuzzer.sh"
fuzz_can_build "$work"

lib=$src/src/lib/libsedvault
plat=$src/platform
incs="-I$lib -I$plat/include -I$plat/root -I$plat/errno -I$plat/devnode -I$plat/hostid -I$plat/libnvpair"
incs="$incs -I$plat/sysmon -I$plat/libdiskmgt -I$plat/syslog -I$plat/fileio $(pkg-config --cflags jansson 2>/dev/null)"
sources=""
for s in "$@"; do
    sources="$sources $src/$s"
done
libs="-lpthread -ldl"
case "$sources" in *keyfile*) libs="$libs -lcrypto" ;; esac
case "$sources" in *fileio*) libs="$libs $(pkg-config --libs jansson 2>/dev/null || echo -ljansson)" ;; esac

# shellcheck disable=SC2086
fuzz_build "$work/$target" $incs "$lib/fuzz/$target.cpp" $sources $libs

# Seeds, each the decoder's selector byte and an input.
hex() { printf "$(echo "$2" | sed 's/\(..\)/\\x\1/g')" >"$work/corpus/$1"; }
zeros() { printf '%0*d' $(($1 * 2)) 0; }
compacket() { # a ComPacket around tokens given in hex
    local n=$((${#1} / 2)) padded=$(((${#1} / 2 + 3) / 4 * 4))
    printf '00000000%04x%s%08x%08x%08x%s%08x%s%08x%s' 4096 "$(zeros 10)" $((36 + padded)) 4097 0x8a3f1c02 \
        "$(zeros 12)" $((12 + padded)) "$(zeros 8)" "$n" "$1"
}
nvstr() { printf '%08x' "${#1}" | sed 's/\(..\)\(..\)\(..\)\(..\)/\4\3\2\1/'; printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }
le32() { printf '%08x' "$1" | sed 's/\(..\)\(..\)\(..\)\(..\)/\4\3\2\1/'; }
case $target in
drive_reply_fuzz)
    # discovery, a failing method reply, a SyncSession, an MSID reply, an active key, a Band0 reply
    hex discovery "00$(printf '%08x' 84)$(zeros 44)0001100c11$(zeros 11)0002100c0b$(zeros 11)0203101010000001$(zeros 12)"
    hex status "01$(compacket f0f1f9f0010000f1)"
    hex session "02$(compacket f8a800000000000000ffa8000000000000ff03f0848a3f1c028400001001f1f9f0000000f1)"
    hex msid "03$(compacket f0f0f203d020$(zeros 32)f3f1f1f9f0000000f1)"
    hex key "04$(compacket f0f0f20aa80000080600000001f3f1f1f9f0000000f1)"
    hex fixed "05$(compacket f0f0f0f2a3504944a80000080200000001f3f1f1f1f9f0000000f1)"
    ;;
stored_files_fuzz)
    # a key file of the current form (header, status, two keys), and a cache file with one entry
    key="$(le32 9)$(nvstr tcg-keyfile-header)$(le32 1)$(nvstr ENCRYPTION_KEYFILE_V2)"
    key="$key$(le32 21)$(nvstr tcg-keyfile-passcode-status)$(le32 1)$(le32 0)"
    key="$key$(le32 10)$(nvstr tcg-keyfile-primary-key)$(le32 32)$(zeros 32)"
    key="$key$(le32 10)$(nvstr tcg-keyfile-secondary-key)$(le32 32)$(zeros 32)"
    hex keyfile "00$(printf NVL1 | od -An -tx1 | tr -d ' \n')$(le32 1)$(le32 4)$key"
    entry="$(le32 5)$(nvstr status)$(le32 1)$(le32 0)$(le32 21)$(nvstr locked)$(le32 1)$(le32 1)"
    hex cache "01$(printf NVL1 | od -An -tx1 | tr -d ' \n')$(le32 1)$(le32 1)$(le32 19)$(nvstr /dev/rdsk/c0t5000CCA2A1B2C001d0p0)$(le32 1)$(le32 1)$(le32 2)$entry"
    ;;
esac

fuzz_run "$work/$target" "$work" "$seconds" 600
exit 0

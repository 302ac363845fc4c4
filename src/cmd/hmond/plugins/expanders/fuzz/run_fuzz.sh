#!/bin/bash
# Builds the phy_decode fuzz target with clang++ and libFuzzer and runs it
# briefly on a seed corpus written here. Fails when the fuzzer finds a crash
# (or a leak); exits 77 (skipped) when clang++ or libFuzzer is missing.
#
#   run_fuzz.sh <source-dir> <work-dir> [seconds]

set -u
src=${1:?source directory}
work=${2:?work directory}
seconds=${3:-10}
# shellcheck source=../../../../../../cmake/libfuzzer.sh
. "$src/cmake/libfuzzer.sh"
fuzz_can_build "$work"

plugin=$src/src/cmd/hmond/plugins/expanders
incs="-I$plugin -I$src/src/cmd/hmond -I$src/src/lib/libhmond -I$src/src/lib/daemon_support -I$src/platform/include -I$src/platform/libnvpair"
incs="$incs -I$src/platform/libkstat -I$src/platform/regex $(pkg-config --cflags jansson 2>/dev/null)"
libs="$(pkg-config --libs jansson 2>/dev/null || echo -ljansson) -lnanomsg -luuid"
# The decoders with the daemon's own sas_address_json (and what it needs).
# shellcheck disable=SC2086
if ! clang++ $FUZZ_FLAGS $incs "$plugin/fuzz/phy_decode_fuzz.cpp" "$plugin/phy_decode.cpp" \
        "$src/src/cmd/hmond/json_util.cpp" "$src/src/lib/daemon_support/identity.cpp" "$src/src/lib/daemon_support/safe_file.cpp" "$src/src/lib/libhmond/log.cpp" "$src/platform/regex/libgen_regex.cpp" \
        $libs -o "$work/phy_decode_fuzz"; then
    echo "failed to build the fuzz target"
    exit 1
fi

seed() { printf "$2" >"$work/corpus/$1"; }
z8='\x00\x00\x00\x00\x00\x00\x00\x00'
seed discover "\x41\x10\x00\x1a\x01\x23\x00\x00\x00\x09\x00\x00\x12\x3a\x0a\x05\x50\x03\x04\x80\x0a\x1b\x2c\x3f\x50\x00\xcc\xa2\xa1\xb2\xc0\xf6\x01$z8$z8$z8$z8$z8$z8$z8\x4b\x00"
seed error-log "\x41\x11\x00\x06\x00\x05\x00\x00\x00\x03\x00\x00\x00\x00\x00\x07\x00\x00\x01\x00\x80\x00\x00\x00\xff\xff\xff\xff"
seed events "\x41\x14\x00\x0a\x00\x05\x00\x00\x00\x03\x00\x00\x00\x00\x03\x09\x00\x00\x00\x2b\x00\x00\x00\x11\x00\x00\x03\xe8\x00\x00\x00\x02"

fuzz_run "$work/phy_decode_fuzz" "$work" "$seconds" 1100

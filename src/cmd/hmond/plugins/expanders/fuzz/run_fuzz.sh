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
fuzz_hmond_json "$src"
# The decoders with the daemon's own sas_address_json (and what it needs).
# shellcheck disable=SC2086
fuzz_build "$work/phy_decode_fuzz" -I"$plugin" $HMOND_INCS "$plugin/fuzz/phy_decode_fuzz.cpp" "$plugin/phy_decode.cpp" \
    $HMOND_SOURCES $HMOND_LIBS

seed() { printf "$2" >"$work/corpus/$1"; }
z8='\x00\x00\x00\x00\x00\x00\x00\x00'
seed discover "\x41\x10\x00\x1a\x01\x23\x00\x00\x00\x09\x00\x00\x12\x3a\x0a\x05\x50\x03\x04\x80\x0a\x1b\x2c\x3f\x50\x00\xcc\xa2\xa1\xb2\xc0\xf6\x01$z8$z8$z8$z8$z8$z8$z8\x4b\x00"
seed error-log "\x41\x11\x00\x06\x00\x05\x00\x00\x00\x03\x00\x00\x00\x00\x00\x07\x00\x00\x01\x00\x80\x00\x00\x00\xff\xff\xff\xff"
seed events "\x41\x14\x00\x0a\x00\x05\x00\x00\x00\x03\x00\x00\x00\x00\x03\x09\x00\x00\x00\x2b\x00\x00\x00\x11\x00\x00\x03\xe8\x00\x00\x00\x02"

fuzz_run "$work/phy_decode_fuzz" "$work" "$seconds" 1100

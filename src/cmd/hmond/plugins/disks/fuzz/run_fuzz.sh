#!/bin/bash
# Builds the disks decoders' fuzz target with clang++ and libFuzzer and runs
# it briefly on a seed corpus written here. Fails when the fuzzer finds a
# crash (or a leak); exits 77 (skipped) when clang++ or libFuzzer is missing.
#
#   run_fuzz.sh <source-dir> <work-dir> [seconds]

set -u
src=${1:?source directory}
work=${2:?work directory}
seconds=${3:-10}
# shellcheck source=../../../../../../cmake/libfuzzer.sh
. "$src/cmake/libfuzzer.sh"
fuzz_can_build "$work"

plugin=$src/src/cmd/hmond/plugins/disks
fuzz_hmond_json "$src"
# The decoders with the daemon's own sas_address_json (and what it needs).
# shellcheck disable=SC2086
fuzz_build "$work/disks_decode_fuzz" -I"$plugin" $HMOND_INCS "$plugin/fuzz/disks_decode_fuzz.cpp" \
    "$plugin/psp_decode.cpp" "$plugin/nvme_decode.cpp" $HMOND_SOURCES $HMOND_LIBS

seed() { printf "$2" >"$work/corpus/$1"; }
z8='\x00\x00\x00\x00\x00\x00\x00\x00'
z4='\x00\x00\x00\x00'
phy="\x00\x00\x00\x3c\x21\x1b\x00\x02\x50\x00\xcc\xa2\xa1\xb2\xc0\x02\x50\x03\x04\x80\x0a\x1b\x2c\x3f\x08\x00\x00\x00$z4$z4\x00\x00\x00\x03$z4$z4\xff\xff\xff\xff\x00\x00\x0c\x01\x00\x00\x00\x2c\x00\x00\x00\x14\x00\x00\x03\xe8"
seed page "\x02\x18\x00\x00\x44\x00\x01\x03\x40\x06\x00\x01\x01$phy"
seed report "\x01\x01\x00\x00\x80\x03\x03\x00\x00\x00\x01$z4$z8\x00\x00\x21\x01\x01\x00\x00\x00\x00\x00\xaa$z4\x00\x00\x00\x80$z4\x00\x00\x01"
seed short-page "\x04\x18\x00\x01\x00\x00\x01\x03\xff"

fuzz_run "$work/disks_decode_fuzz" "$work" "$seconds" 1100

#!/bin/bash
# Builds the SPD decoder fuzz target with clang and libFuzzer and runs it
# briefly on a seed corpus of the SPD images of the tree. Fails when the
# fuzzer finds a crash; exits 77 (skipped) when clang or libFuzzer is missing.
#
#   run_fuzz.sh <source-dir> <work-dir> [seconds]

set -u
src=${1:?source directory}
work=${2:?work directory}
seconds=${3:-15}

# shellcheck source=../../../../../cmake/libfuzzer.sh
. "$src/cmake/libfuzzer.sh"
fuzz_can_build "$work"

drv=$src/i86pc/io/i2c/clients
kern=$src/platform/kernel
incs="-I$drv -I$kern -I$src/platform/include -I$src/platform/root -I$src/platform/fileio $(pkg-config --cflags jansson)"
# shellcheck disable=SC2086
if ! clang ${FUZZ_FLAGS/-std=c++20/-std=gnu11} -c $incs "$drv/spd_image.c" -o "$work/spd_image.o"; then
    echo "failed to build spd_image.c"
    exit 1
fi
# shellcheck disable=SC2086
fuzz_build "$work/spd_decoders_fuzz" $incs "$drv/fuzz/spd_decoders_fuzz.cpp" "$kern/machine.cpp" \
    "$kern/controller_file.cpp" "$work/spd_image.o" "$src/platform/root/plat_root.cpp" "$src/platform/fileio/fileio.cpp" \
    "$src/platform/fileio/root_walk.cpp" \
    $(pkg-config --libs jansson)
cp "$src"/platform/kernel/tests/images/*.hex "$src"/machines/appliance/platform/spd/*.hex "$work/corpus/"

fuzz_run "$work/spd_decoders_fuzz" "$work" "$seconds" 8192

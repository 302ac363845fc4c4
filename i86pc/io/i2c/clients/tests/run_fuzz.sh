#!/bin/bash
# Builds the SPD decoder fuzz target with clang and libFuzzer and runs it
# briefly on a seed corpus of the test images. Fails when the fuzzer finds
# a crash; exits 77 (skipped) when clang or libFuzzer is missing.
#
#   run_fuzz.sh <source-dir> <work-dir> [seconds]

set -u
src=${1:?source directory}
work=${2:?work directory}
seconds=${3:-15}

if ! command -v clang++ >/dev/null 2>&1; then
    echo "clang++ not found: fuzz test skipped"
    exit 77
fi
drv=$src/i86pc/io/i2c/clients
kern=$src/platform/kernel
mkdir -p "$work/corpus" "$work/artifacts"
probe=$work/probe.cpp
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }' >"$probe"
if ! clang++ -fsanitize=fuzzer "$probe" -o "$work/probe" >/dev/null 2>&1; then
    echo "clang++ cannot build libFuzzer targets: fuzz test skipped"
    exit 77
fi
flags="-g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined"
incs="-I$drv -I$kern -I$src/platform/include -I$src/platform/root $(pkg-config --cflags jansson)"
if ! clang -std=gnu11 $flags -c $incs "$drv/spd_image.c" -o "$work/spd_image.o" ||
   ! clang++ -std=c++20 $flags $incs "$drv/fuzz/spd_decoders_fuzz.cpp" "$kern/machine.cpp" "$kern/controller_file.cpp" "$work/spd_image.o" \
        "$src/platform/root/plat_root.cpp" $(pkg-config --libs jansson) -o "$work/spd_decoders_fuzz"; then
    echo "failed to build the fuzz target"
    exit 1
fi
for f in "$src"/platform/kernel/tests/images/*.hex "$src"/machines/appliance/platform/spd/*.hex; do
    cp "$f" "$work/corpus/"
done
"$work/spd_decoders_fuzz" -max_total_time="$seconds" -max_len=8192 -rss_limit_mb=2048 \
    -artifact_prefix="$work/artifacts/" "$work/corpus"
rc=$?
if [ $rc -ne 0 ]; then
    echo "the fuzzer found a failure (exit $rc); inputs are in $work/artifacts"
    exit 1
fi
exit 0

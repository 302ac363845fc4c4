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

if ! command -v clang++ >/dev/null 2>&1; then
    echo "clang++ not found: fuzz test skipped"
    exit 77
fi

plugin=$src/src/cmd/hmond/plugins/expanders
mkdir -p "$work/corpus" "$work/artifacts"
flags="-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined"
incs="-I$plugin -I$src/src/cmd/hmond -I$src/src/lib/libhmond -I$src/platform/include -I$src/platform/libnvpair"
incs="$incs -I$src/platform/libkstat -I$src/platform/regex $(pkg-config --cflags jansson 2>/dev/null)"
libs="$(pkg-config --libs jansson 2>/dev/null || echo -ljansson) -lnanomsg -luuid"

probe=$work/probe.cpp
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }' >"$probe"
if ! clang++ -fsanitize=fuzzer "$probe" -o "$work/probe" >/dev/null 2>&1; then
    echo "clang++ cannot build libFuzzer targets: fuzz test skipped"
    exit 77
fi

# The decoders with the daemon's own sas_address_json (and what it needs).
# shellcheck disable=SC2086
if ! clang++ $flags $incs "$plugin/fuzz/phy_decode_fuzz.cpp" "$plugin/phy_decode.cpp" \
        "$src/src/cmd/hmond/json_util.cpp" "$src/src/lib/libhmond/log.cpp" \
        "$src/platform/regex/libgen_regex.cpp" $libs -o "$work/phy_decode_fuzz"; then
    echo "failed to build the fuzz target"
    exit 1
fi

seed() { printf "$2" >"$work/corpus/$1"; }
z8='\x00\x00\x00\x00\x00\x00\x00\x00'
seed discover "\x41\x10\x00\x1a\x01\x23\x00\x00\x00\x09\x00\x00\x12\x3a\x0a\x05\x50\x03\x04\x80\x0a\x1b\x2c\x3f\x50\x00\xcc\xa2\xa1\xb2\xc0\xf6\x01$z8$z8$z8$z8$z8$z8$z8\x4b\x00"
seed error-log "\x41\x11\x00\x06\x00\x05\x00\x00\x00\x03\x00\x00\x00\x00\x00\x07\x00\x00\x01\x00\x80\x00\x00\x00\xff\xff\xff\xff"
seed events "\x41\x14\x00\x0a\x00\x05\x00\x00\x00\x03\x00\x00\x00\x00\x03\x09\x00\x00\x00\x2b\x00\x00\x00\x11\x00\x00\x03\xe8\x00\x00\x00\x02"

"$work/phy_decode_fuzz" -max_total_time="$seconds" -max_len=1100 -rss_limit_mb=2048 \
    -artifact_prefix="$work/artifacts/" "$work/corpus"
rc=$?
if [ $rc -ne 0 ]; then
    echo "the fuzzer found a failure (exit $rc); inputs are in $work/artifacts"
    exit 1
fi
exit 0

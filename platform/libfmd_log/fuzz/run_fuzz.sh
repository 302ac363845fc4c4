#!/bin/bash
# Builds the log-line fuzz target with clang++ and libFuzzer and runs it
# briefly on a seed corpus written here. Fails when the fuzzer finds a crash
# (or a leak); exits 77 (skipped) when clang++ or libFuzzer is missing.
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

mkdir -p "$work/corpus" "$work/artifacts"
probe=$work/probe.cpp
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }' >"$probe"
if ! clang++ -fsanitize=fuzzer "$probe" -o "$work/probe" >/dev/null 2>&1; then
    echo "clang++ cannot build libFuzzer targets: fuzz test skipped"
    exit 77
fi

log=$src/platform/libfmd_log
nv=$src/platform/libnvpair
flags="-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined"
incs="-I$log -I$nv -I$src/platform/include $(pkg-config --cflags jansson 2>/dev/null)"
libs="$(pkg-config --libs jansson 2>/dev/null || echo -ljansson)"
# shellcheck disable=SC2086
if ! clang++ $flags $incs "$log/fuzz/log_line_fuzz.cpp" "$log/log_line.cpp" "$nv/nvpair.cpp" \
        "$nv/nvpair_pack.cpp" $libs -o "$work/log_line_fuzz"; then
    echo "failed to build the fuzz target"
    exit 1
fi

seed() { printf '%s' "$2" >"$work/corpus/$1"; }
seed plain '{"time": [1734200000, 123456789], "class": "ereport.io.scsi.cmd.disk.dev.rqs.derr"}'
seed members '{"time": [1, 2], "class": "fault.io.disk", "uuid": "u", "ena": 1, "d": -2, "r": 0.5, "b": true, "n": null, "o": {"scheme": "hc"}}'
seed arrays '{"time": [1, 2], "class": "c", "s": ["a", "b"], "i": [1, -2], "u": [1, 2], "t": [true, false], "l": [{}, {"k": 1}], "e": []}'
seed xrefs '{"time": [5, 0], "class": "list.suspect", "xrefs": [{"time": [1, 0], "class": "ereport.x", "detector": {"scheme": "dev"}}]}'
seed damaged '{"time": [1, 1000000000], "class": ""}'

"$work/log_line_fuzz" -max_total_time="$seconds" -max_len=2048 -rss_limit_mb=2048 \
    -artifact_prefix="$work/artifacts/" "$work/corpus"
rc=$?
if [ $rc -ne 0 ]; then
    echo "the fuzzer found a failure (exit $rc); inputs are in $work/artifacts"
    exit 1
fi
exit 0

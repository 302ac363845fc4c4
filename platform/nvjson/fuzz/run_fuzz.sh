#!/bin/bash
# Builds the nvlist_json fuzz target with clang++ and libFuzzer and runs it
# briefly on a seed corpus of packed lists made by simctl. Fails when the
# fuzzer finds a crash (or a leak); exits 77 (skipped) when clang++ or
# libFuzzer is missing.
#
#   run_fuzz.sh <source-dir> <work-dir> <simctl> [seconds]

set -u
src=${1:?source directory}
work=${2:?work directory}
simctl=${3:?simctl}
seconds=${4:-15}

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

nv=$src/platform/libnvpair
flags="-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined"
incs="-I$src/platform/nvjson -I$nv -I$src/platform/include $(pkg-config --cflags jansson 2>/dev/null)"
libs="$(pkg-config --libs jansson 2>/dev/null || echo -ljansson)"
# shellcheck disable=SC2086
if ! clang++ $flags $incs "$src/platform/nvjson/fuzz/nvlist_json_fuzz.cpp" "$src/platform/nvjson/nvlist_json.cpp" \
        "$nv/nvpair.cpp" "$nv/nvpair_pack.cpp" "$nv/type_names.cpp" $libs -o "$work/nvlist_json_fuzz"; then
    echo "failed to build the fuzz target"
    exit 1
fi

seed() {
    printf '%s' "$2" >"$work/$1.json"
    "$simctl" nvlist pack "$work/$1.json" "$work/corpus/$1" || exit 1
}
seed pool '[{"name": "version", "int32": 1}, {"name": "syncrep_heartbeat", "nvlist": [{"name": "g", "nvlist": [
  {"name": "local_ips", "string": "10.1.1.1,10.1.1.2"}, {"name": "remote_ips", "string": "10.2.2.1"},
  {"name": "trans_type", "int32": 1}]}]}]'
seed scalars '[{"name": "f", "boolean": true}, {"name": "b", "boolean_value": false}, {"name": "u64", "uint64": "18446744073709551615"},
  {"name": "d", "double": 0.5}, {"name": "t", "hrtime": -1}, {"name": "i8", "int8": -3}]'
seed arrays '[{"name": "sa", "string_array": ["x", ""]}, {"name": "la", "nvlist_array": [[{"name": "y", "uint16": 7}], []]},
  {"name": "u8a", "uint8_array": [1, 2]}, {"name": "ba", "boolean_array": [true]}]'

"$work/nvlist_json_fuzz" -max_total_time="$seconds" -max_len=2048 -rss_limit_mb=2048 \
    -artifact_prefix="$work/artifacts/" "$work/corpus"
rc=$?
if [ $rc -ne 0 ]; then
    echo "the fuzzer found a failure (exit $rc); inputs are in $work/artifacts"
    exit 1
fi
exit 0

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

# shellcheck source=../../../cmake/libfuzzer.sh
. "$src/cmake/libfuzzer.sh"
fuzz_can_build "$work"

nv=$src/platform/libnvpair
incs="-I$src/platform/nvjson -I$nv -I$src/platform/include $(pkg-config --cflags jansson 2>/dev/null)"
libs="$(pkg-config --libs jansson 2>/dev/null || echo -ljansson)"
# shellcheck disable=SC2086
fuzz_build "$work/nvlist_json_fuzz" $incs "$src/platform/nvjson/fuzz/nvlist_json_fuzz.cpp" \
    "$src/platform/nvjson/nvlist_json.cpp" "$nv/nvpair.cpp" "$nv/nvpair_pack.cpp" "$nv/type_names.cpp" $libs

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

fuzz_run "$work/nvlist_json_fuzz" "$work" "$seconds" 2048

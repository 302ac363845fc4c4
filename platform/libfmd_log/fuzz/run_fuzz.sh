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

# shellcheck source=../../../cmake/libfuzzer.sh
. "$src/cmake/libfuzzer.sh"
fuzz_can_build "$work"

log=$src/platform/libfmd_log
nv=$src/platform/libnvpair
incs="-I$log -I$nv -I$src/platform/include $(pkg-config --cflags jansson 2>/dev/null)"
libs="$(pkg-config --libs jansson 2>/dev/null || echo -ljansson)"
# shellcheck disable=SC2086
fuzz_build "$work/log_line_fuzz" $incs "$log/fuzz/log_line_fuzz.cpp" "$log/log_line.cpp" "$nv/nvpair.cpp" \
    "$nv/nvpair_pack.cpp" $libs

seed() { printf '%s' "$2" >"$work/corpus/$1"; }
seed plain '{"time": [1734200000, 123456789], "class": "ereport.io.scsi.cmd.disk.dev.rqs.derr"}'
seed members '{"time": [1, 2], "class": "fault.io.disk", "uuid": "u", "ena": 1, "d": -2, "r": 0.5, "b": true, "n": null, "o": {"scheme": "hc"}}'
seed arrays '{"time": [1, 2], "class": "c", "s": ["a", "b"], "i": [1, -2], "u": [1, 2], "t": [true, false], "l": [{}, {"k": 1}], "e": []}'
seed xrefs '{"time": [5, 0], "class": "list.suspect", "xrefs": [{"time": [1, 0], "class": "ereport.x", "detector": {"scheme": "dev"}}]}'
seed damaged '{"time": [1, 1000000000], "class": ""}'

fuzz_run "$work/log_line_fuzz" "$work" "$seconds" 2048

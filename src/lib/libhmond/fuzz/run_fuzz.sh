#!/bin/bash
# Builds the hmondp_decode fuzz target with clang++ and libFuzzer and runs it
# briefly on a seed corpus written here. Fails when the fuzzer finds a crash
# (or a leak); exits 77 (skipped) when clang++ or libFuzzer is missing.
#
#   run_fuzz.sh <source-dir> <work-dir> [seconds]

set -u
src=${1:?source directory}
work=${2:?work directory}
seconds=${3:-20}

# shellcheck source=../../../../cmake/libfuzzer.sh
. "$src/cmake/libfuzzer.sh"
fuzz_can_build "$work"

lib=$src/src/lib/libhmond
incs="-I$lib -I$src/platform/include -I$src/platform/fileio -I$src/platform/root $(pkg-config --cflags jansson 2>/dev/null)"
libs="$(pkg-config --libs jansson 2>/dev/null || echo -ljansson) -lz"

# shellcheck disable=SC2086
fuzz_build "$work/hmondp_decode_fuzz" $incs "$lib/fuzz/hmondp_decode_fuzz.cpp" "$lib/protocol_codec.cpp" \
    "$lib/log.cpp" "$src/platform/fileio/fileio.cpp" "$src/platform/fileio/root_walk.cpp" \
    "$src/platform/root/plat_root.cpp" $libs

seed() { printf "$2" >"$work/corpus/$1"; }
seed request 'HMONDP version=1,cmd=getInfo,compression=none,dataSize=0,property=maxMessageSize\n'
seed request-body 'HMONDP version=1,cmd=transferSnapshot,compression=none,dataSize=13,machineUUID=m\n{"a":[1,"b"]}'
seed request-quoted 'HMONDP version=1,cmd=restart,authority="t\\"o\\\\k",n=-12, f=true\n'
# {"a":[1,"b"]} deflated with zlib
seed request-deflate 'HMONDP version=1,cmd=x,compression=deflate,dataSize=13\n\x78\x9c\xab\x56\x4a\x54\xb2\x8a\x36\xd4\x51\x4a\x52\x8a\xad\x05\x00\x18\x73\x03\x93'
seed answer 'HMONDP error=0,errorString="",version=1,compression=none,dataSize=15\n{"errors":null}'
seed answer-error 'HMONDP error=22,errorString="Bad "x", y",version=1,compression=none,dataSize=2\n{}'
seed published 'hmond.newSnapshot.DIMM\0{"uuid":"u1"}\0'

fuzz_run "$work/hmondp_decode_fuzz" "$work" "$seconds" 4096

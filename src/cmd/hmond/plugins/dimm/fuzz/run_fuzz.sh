#!/bin/bash
# Builds the nvdimm_tables fuzz target with clang++ and libFuzzer and runs it
# briefly on a seed corpus written here. Fails when the fuzzer finds a crash
# (or a leak); exits 77 (skipped) when clang++ or libFuzzer is missing.
#
#   run_fuzz.sh <source-dir> <work-dir> [seconds]

set -u
src=${1:?source directory}
work=${2:?work directory}
seconds=${3:-8}
# shellcheck source=../../../../../../cmake/libfuzzer.sh
. "$src/cmake/libfuzzer.sh"
fuzz_can_build "$work"

plugin=$src/src/cmd/hmond/plugins/dimm
incs="-I$plugin -I$src/src/cmd/hmond -I$src/src/lib/libhmond -I$src/platform/include -I$src/platform/libnvpair"
incs="$incs -I$src/platform/libkstat -I$src/platform/devnode -I$src/i86pc/io/i2c/clients -I$src/platform/fileio"
incs="$incs -I$src/src/lib/daemon_support -I$src/platform/root"
incs="$incs $(pkg-config --cflags jansson 2>/dev/null)"
libs="$(pkg-config --libs jansson 2>/dev/null || echo -ljansson)"
cflags="-g -O1 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"

# The tables are C; the engine, its decoders, the conversion of their texts
# and the logging facility C++.
# shellcheck disable=SC2086
for t in smart_tables jesd245_tables; do
    if ! clang -std=c11 $cflags $incs -c "$plugin/$t.c" -o "$work/$t.o"; then
        echo "failed to build $t.c"
        exit 1
    fi
done
# shellcheck disable=SC2086
fuzz_build "$work/nvdimm_tables_fuzz" $incs "$plugin/fuzz/nvdimm_tables_fuzz.cpp" "$plugin/nvdimm_props.cpp" \
    "$plugin/nvdimm_decoders.cpp" "$src/src/cmd/hmond/outside_text.cpp" "$src/src/lib/daemon_support/utf8_sequence.cpp" \
    "$src/src/lib/libhmond/log.cpp" "$src/platform/fileio/fileio.cpp" "$src/platform/fileio/root_walk.cpp" \
    "$src/platform/root/plat_root.cpp" "$work/smart_tables.o" "$work/jesd245_tables.o" $libs

seed() { printf "$2" >"$work/corpus/$1"; }
seed zeros '\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00'
seed ones '\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff'
seed supercap 'SSC14041SMCD011B\x8a\x79\x1d\x1d\xd6\x01\x05\x01\x05\x07\xfa\x00\x78\x00\xf3\x00\x7d\x00\xc4\x01'
seed pgem 'AGIGA PGEM-U4000\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xffHCAP-40F-2R7V-01PG731002'

fuzz_run "$work/nvdimm_tables_fuzz" "$work" "$seconds" 512

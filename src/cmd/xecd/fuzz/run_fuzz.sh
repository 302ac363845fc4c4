#!/bin/bash
# Builds one of xecd's fuzz targets with clang++ and libFuzzer and runs it
# briefly on a seed corpus written here. Fails when the fuzzer finds a crash
# (or a leak); exits 77 (skipped) when clang++ or libFuzzer is missing.
#
#   run_fuzz.sh <request_decode|description_parse> <source-dir> <work-dir> [seconds]

set -u
target=${1:?target}
src=${2:?source directory}
work=${3:?work directory}
seconds=${4:-15}

# shellcheck source=../../../../cmake/libfuzzer.sh
. "$src/cmake/libfuzzer.sh"
fuzz_can_build "$work"

x=$src/src/cmd/xecd
incs="-I$x -I$src/src/lib/libhmond -I$src/src/lib/daemon_support -I$src/platform/include -I$src/platform/root
      -I$src/platform/errno -I$src/platform/fileio $(pkg-config --cflags jansson 2>/dev/null)"
libs="$(pkg-config --libs jansson libcrypto uuid 2>/dev/null || echo -ljansson -lcrypto -luuid) -lpthread"
case $target in
request_decode)
    sources="$x/fuzz/request_decode_fuzz.cpp $x/request_codec.cpp $x/masking.cpp $src/src/lib/libhmond/log.cpp
             $src/platform/fileio/fileio.cpp $src/platform/fileio/root_walk.cpp $src/platform/root/plat_root.cpp"
    printf '{"requestUUID":"u-1","authority":"x","op":"frob","args":{}}\0' >"$work/corpus/request"
    printf '{"requestUUID":"u","authority": "s3cr\\"et","op":"get","args":{"properties":["state"]}}' >"$work/corpus/escaped"
    printf '{"authority": 12, "authority":"x", oops' >"$work/corpus/broken"
    printf '[{"requestUUID":"u","\\u0061uthority":"x","args":{"authority":"y"}}]' >"$work/corpus/nested"
    ;;
description_parse)
    sources="$x/fuzz/description_parse_fuzz.cpp $x/scripts.cpp $x/error_stack.cpp $x/state.cpp
             $src/src/lib/libhmond/log.cpp $src/src/lib/daemon_support/identity.cpp
             $src/src/lib/daemon_support/safe_file.cpp $src/platform/root/plat_root.cpp
             $src/platform/errno/plat_errno.cpp $src/platform/fileio/fileio.cpp $src/platform/fileio/root_walk.cpp
             $src/platform/fileio/folder_listing.cpp"
    printf '{"name": "n", "path": "/x", "digest": "", "authority": "a", "timeout": 0, "isNonBlocking": false, "allowConcurrentExecution": true, "redactArguments": [0, 2], "killSignals": [{"signal": 15, "timeout": 2}]}' >"$work/corpus/good"
    printf '{"name": "n", "redactArguments": [31]}' >"$work/corpus/short"
    ;;
*)
    echo "unknown target $target"
    exit 1
    ;;
esac
# shellcheck disable=SC2086
fuzz_build "$work/fuzz" $incs $sources $libs
fuzz_run "$work/fuzz" "$work" "$seconds" 4096

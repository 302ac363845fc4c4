#!/bin/bash
# Builds the concurrency program of libovks with ThreadSanitizer, together
# with the libkstat stand-in and the machine root it reads, and runs it on a
# machine root of its own. Fails on any data race; exits 77 (skipped) when
# the compiler cannot build with ThreadSanitizer.
#
#   run_tsan.sh <source-dir> <work-dir>

set -u
src=${1:?source directory}
work=${2:?work directory}
mkdir -p "$work"

probe=$work/probe.cpp
echo 'int main() { return 0; }' >"$probe"
if ! g++ -fsanitize=thread "$probe" -o "$work/probe" >/dev/null 2>&1 || ! "$work/probe"; then
    echo "g++ cannot build with ThreadSanitizer here: test skipped"
    exit 77
fi

lib=$src/src/lib/libovks
plat=$src/platform
# shellcheck disable=SC2046
if ! g++ -std=c++20 -g -O1 -fsanitize=thread -I"$lib" -I"$plat/libkstat" -I"$plat/include" \
        -I"$plat/root" -I"$plat/errno" -I"$plat/fileio" $(pkg-config --cflags jansson) \
        "$lib"/tests/ovks_concurrency.cpp "$lib"/*.cpp "$plat"/libkstat/kstat.cpp \
        "$plat"/libkstat/kstat_file.cpp "$plat"/root/plat_root.cpp "$plat"/errno/plat_errno.cpp \
        "$plat"/fileio/fileio.cpp "$plat"/fileio/root_walk.cpp \
        $(pkg-config --libs jansson) -lpthread -o "$work/ovks_concurrency_tsan"; then
    echo "failed to build the concurrency program"
    exit 1
fi
rm -rf "$work/root"
PLATFORM_ROOT=$work/root TSAN_OPTIONS="halt_on_error=1 exitcode=66" "$work/ovks_concurrency_tsan"

# Steps that every fuzz-test script shares; sourced by them, not run.
#
#   fuzz_can_build <work-dir>   exits 77 (the test is skipped) unless clang++
#                               can build libFuzzer targets
#   fuzz_run <target> <work-dir> <seconds> <max-len>
#                               runs the target on <work-dir>/corpus and exits
#                               1 when it finds a failure (inputs are kept in
#                               <work-dir>/artifacts), else 0
#   fuzz_build <target> <clang++ arguments...>
#                               builds <target> with FUZZ_FLAGS; exits 1 when
#                               it cannot be built
#   fuzz_hmond_json <src-dir>   sets HMOND_INCS, HMOND_SOURCES and HMOND_LIBS:
#                               the daemon's JSON helpers and what they call,
#                               for plug-in decoders that make its values
#   FUZZ_FLAGS                  the compiler flags of a fuzz target

FUZZ_FLAGS="-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined"

fuzz_can_build() {
    if ! command -v clang++ >/dev/null 2>&1; then
        echo "clang++ not found: fuzz test skipped"
        exit 77
    fi
    mkdir -p "$1/corpus" "$1/artifacts"
    echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }' >"$1/probe.cpp"
    if ! clang++ -fsanitize=fuzzer "$1/probe.cpp" -o "$1/probe" >/dev/null 2>&1; then
        echo "clang++ cannot build libFuzzer targets: fuzz test skipped"
        exit 77
    fi
}

fuzz_build() {
    local target=$1
    shift
    if ! clang++ $FUZZ_FLAGS "$@" -o "$target"; then
        echo "failed to build the fuzz target"
        exit 1
    fi
}

fuzz_hmond_json() {
    HMOND_INCS="-I$1/src/cmd/hmond -I$1/src/lib/libhmond -I$1/src/lib/daemon_support -I$1/platform/include"
    HMOND_INCS="$HMOND_INCS -I$1/platform/libnvpair -I$1/platform/libkstat -I$1/platform/regex -I$1/platform/fileio"
    HMOND_INCS="$HMOND_INCS -I$1/platform/root"
    HMOND_INCS="$HMOND_INCS $(pkg-config --cflags jansson 2>/dev/null)"
    HMOND_SOURCES="$1/src/cmd/hmond/json_util.cpp $1/src/lib/libhmond/log.cpp $1/platform/regex/libgen_regex.cpp"
    HMOND_SOURCES="$HMOND_SOURCES $1/platform/regex/posix_ere.cpp"
    HMOND_SOURCES="$HMOND_SOURCES $1/src/lib/daemon_support/identity.cpp $1/src/lib/daemon_support/safe_file.cpp"
    HMOND_SOURCES="$HMOND_SOURCES $1/platform/fileio/fileio.cpp $1/platform/fileio/root_walk.cpp"
    HMOND_SOURCES="$HMOND_SOURCES $1/platform/root/plat_root.cpp"
    HMOND_LIBS="$(pkg-config --libs jansson 2>/dev/null || echo -ljansson) -lnanomsg -luuid"
    HMOND_LIBS="$HMOND_LIBS $(pkg-config --libs re2 2>/dev/null || echo -lre2)"
}

fuzz_run() {
    "$1" -max_total_time="$3" -max_len="$4" -rss_limit_mb=2048 -artifact_prefix="$2/artifacts/" "$2/corpus"
    local rc=$?
    if [ $rc -ne 0 ]; then
        echo "the fuzzer found a failure (exit $rc); inputs are in $2/artifacts"
        exit 1
    fi
    exit 0
}

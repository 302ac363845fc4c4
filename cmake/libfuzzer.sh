# Steps that every fuzz-test script shares; sourced by them, not run.
#
#   fuzz_can_build <work-dir>   exits 77 (the test is skipped) unless clang++
#                               can build libFuzzer targets
#   fuzz_run <target> <work-dir> <seconds> <max-len>
#                               runs the target on <work-dir>/corpus and exits
#                               1 when it finds a failure (inputs are kept in
#                               <work-dir>/artifacts), else 0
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

fuzz_run() {
    "$1" -max_total_time="$3" -max_len="$4" -rss_limit_mb=2048 -artifact_prefix="$2/artifacts/" "$2/corpus"
    local rc=$?
    if [ $rc -ne 0 ]; then
        echo "the fuzzer found a failure (exit $rc); inputs are in $2/artifacts"
        exit 1
    fi
    exit 0
}

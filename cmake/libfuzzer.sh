# Shared steps of the fuzz-target scripts (sourced, not run):
#   libfuzzer_ready <work-dir>   exits 77 (skipped) unless clang++ builds libFuzzer targets
#   libfuzzer_run <binary> <work-dir> <seconds> <max-len>
#                                runs the target on <work-dir>/corpus; exits 1 on a failure
# LIBFUZZER_FLAGS holds the compiler flags every target is built with.

LIBFUZZER_FLAGS="-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined"

libfuzzer_ready() {
    local work=$1
    if ! command -v clang++ >/dev/null 2>&1; then
        echo "clang++ not found: fuzz test skipped"
        exit 77
    fi
    mkdir -p "$work/corpus" "$work/artifacts"
    echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }' >"$work/probe.cpp"
    if ! clang++ -fsanitize=fuzzer "$work/probe.cpp" -o "$work/probe" >/dev/null 2>&1; then
        echo "clang++ cannot build libFuzzer targets: fuzz test skipped"
        exit 77
    fi
}

libfuzzer_run() {
    local binary=$1 work=$2 seconds=$3 max_len=$4
    "$binary" -max_total_time="$seconds" -max_len="$max_len" -rss_limit_mb=2048 \
        -artifact_prefix="$work/artifacts/" "$work/corpus"
    local rc=$?
    if [ $rc -ne 0 ]; then
        echo "the fuzzer found a failure (exit $rc); inputs are in $work/artifacts"
        exit 1
    fi
}

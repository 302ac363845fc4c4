# Shell functions shared by the fuzz scripts (each run as a CTest): the
# check that clang++ can build libFuzzer targets, and a brief run over a
# seed corpus. Source it from a script that uses `set -u`.

# fuzz_prepare <work-dir>: makes corpus/ and artifacts/ under work-dir;
# exits 77 (skipped) when clang++ or libFuzzer is missing.
fuzz_prepare() {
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

# The flags of every fuzz target.
FUZZ_FLAGS="-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined"

# fuzz_run <target> <work-dir> <seconds> <max-len>: runs the target over
# work-dir/corpus; exits 1 when it finds a failure, 0 otherwise.
fuzz_run() {
    local target=$1 work=$2 seconds=$3 max_len=$4
    "$target" -max_total_time="$seconds" -max_len="$max_len" -rss_limit_mb=2048 \
        -artifact_prefix="$work/artifacts/" "$work/corpus"
    local rc=$?
    if [ $rc -ne 0 ]; then
        echo "the fuzzer found a failure (exit $rc); inputs are in $work/artifacts"
        exit 1
    fi
    exit 0
}

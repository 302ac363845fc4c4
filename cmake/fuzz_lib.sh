# Shared steps of the fuzz scripts (sourced, not run): each script sets
# `work` (its work folder) and `seconds`, then calls
#   fuzz_require_clang         exit 77 (skipped) without clang++ and libFuzzer
#   fuzz_build <name> <args>   clang++ with libFuzzer and the sanitizers, or exit 1
#   fuzz_seed <file> <printf>  one input of the seed corpus
#   fuzz_run <name> <max-len>  run briefly; exit 1 when the fuzzer finds a crash or a leak

fuzz_flags="-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined"

fuzz_require_clang() {
    if ! command -v clang++ >/dev/null 2>&1; then
        echo "clang++ not found: fuzz test skipped"
        exit 77
    fi
    mkdir -p "$work/corpus" "$work/artifacts"
    local probe=$work/probe.cpp
    echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }' >"$probe"
    if ! clang++ -fsanitize=fuzzer "$probe" -o "$work/probe" >/dev/null 2>&1; then
        echo "clang++ cannot build libFuzzer targets: fuzz test skipped"
        exit 77
    fi
}

fuzz_build() {
    local name=$1
    shift
    # shellcheck disable=SC2086
    if ! clang++ $fuzz_flags "$@" -o "$work/$name"; then
        echo "failed to build the fuzz target"
        exit 1
    fi
}

fuzz_seed() {
    # shellcheck disable=SC2059
    printf "$2" >"$work/corpus/$1"
}

fuzz_run() {
    "$work/$1" -max_total_time="$seconds" -max_len="$2" -rss_limit_mb=2048 \
        -artifact_prefix="$work/artifacts/" "$work/corpus"
    local rc=$?
    if [ $rc -ne 0 ]; then
        echo "the fuzzer found a failure (exit $rc); inputs are in $work/artifacts"
        exit 1
    fi
    exit 0
}

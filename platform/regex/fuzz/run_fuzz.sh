#!/bin/bash
# Builds the regular-expression differential fuzz target with clang++ and
# libFuzzer and runs it briefly on a seed corpus written here. Fails when the
# fuzzer finds a crash, a leak, or an expression that selects other subjects
# than the C library's regexec; exits 77 (skipped) when clang++ or libFuzzer
# is missing.
#
#   run_fuzz.sh <source-dir> <work-dir> [seconds]

set -u
src=${1:?source directory}
work=${2:?work directory}
seconds=${3:-15}

# shellcheck source=../../../cmake/libfuzzer.sh
. "$src/cmake/libfuzzer.sh"
fuzz_can_build "$work"

rx=$src/platform/regex
libs="$(pkg-config --libs re2 2>/dev/null || echo -lre2)"
# shellcheck disable=SC2086
fuzz_build "$work/regex_differential_fuzz" -I"$rx" $(pkg-config --cflags re2 2>/dev/null) \
    "$rx/fuzz/regex_differential_fuzz.cpp" "$rx/libgen_regex.cpp" "$rx/posix_ere.cpp" $libs

seed() { printf '%s' "$2" >"$work/corpus/$1"; }
seed interval '={,1}bay'
seed bracket '[]a[:alpha:][.-.][=x=]\-]'
seed words '\<sensor|bay=1\>'
seed anchors '(^a|b$)\`\B\w+'
seed subjects '\<a[^b]*$'
printf '(.|\n)^x\0a\nx\0x' >"$work/corpus/newline"

fuzz_run "$work/regex_differential_fuzz" "$work" "$seconds" 32

#!/usr/bin/env bash
# Builds the snapshot-manager and event-port tests with ThreadSanitizer (no
# AddressSanitizer) in the build folder given (default build-tsan) and runs
# them. Usage: src/cmd/hmond/tests/run_tsan.sh [build-dir]
set -euo pipefail
src="$(cd "$(dirname "$0")/../../../.." && pwd)"
build="${1:-$src/build-tsan}"
tests=(hmond_update_cycle_test hmond_snapshot_store_test hmond_snapshot_diff_test hmond_plugin_loader_test
       plat_port_test plat_sysevent_test)
flags="-fsanitize=thread"
cmake -S "$src" -B "$build" -DHMON_SANITIZE=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  -DCMAKE_SHARED_LINKER_FLAGS="$flags" -DCMAKE_MODULE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$build" -j4 --target "${tests[@]}" testobject testdependent
export TSAN_OPTIONS="halt_on_error=1 suppressions=$src/src/cmd/hmond/tests/tsan.supp"
status=0
for t in "${tests[@]}"; do
  # Death tests fork, which ThreadSanitizer does not follow well.
  "$build/tests/$t" --gtest_filter='-*Death*' || status=1
done
exit $status

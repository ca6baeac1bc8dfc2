#!/usr/bin/env bash
# Builds and runs every test: a Release build with warnings as errors, then the same tests built
# with AddressSanitizer and UndefinedBehaviorSanitizer, then the threaded tests with
# ThreadSanitizer. Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
"$(pwd)/scripts/install-deps.sh"
jobs=$(nproc)
run() {  # run <build-dir> <build-type> <sanitizers> [ctest args...]
  local dir=$1 type=$2 san=$3; shift 3
  echo "=== $dir: build ($type${san:+, -fsanitize=$san})"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" -DOX_SANITIZE="$san" >/dev/null
  local targets=()
  if [[ $# -gt 0 ]]; then
    # A run that selects tests builds only their programs (each test is named after its program).
    mapfile -t targets < <(cd "$dir" && ctest -N "$@" | sed -n 's/^ *Test *#[0-9]*: *//p')
    if [[ ${#targets[@]} -eq 0 ]]; then
      echo "=== $dir: no tests selected"
      return
    fi
  fi
  cmake --build "$dir" -j "$jobs" ${targets[@]:+--target "${targets[@]}"}
  echo "=== $dir: tests"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" "$@")
}
run build/release Release ""
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export LSAN_OPTIONS="suppressions=$(pwd)/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run build/asan Debug "address,undefined"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$(pwd)/scripts/tsan.supp"
run build/tsan Debug "thread" -L threaded
echo "=== all test builds passed"

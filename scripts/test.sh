#!/usr/bin/env bash
# Installs what is missing, then builds and runs every check CI runs:
#   includes  includes point the allowed ways; module folders name no OS or
#             codec header
#   linux     the tests (ctest)
#   sanitize  the tests again with AddressSanitizer and UndefinedBehaviorSanitizer
#   tsan      the test programs of the module, the loader, the imaging library
#             and its base libraries again with ThreadSanitizer
#   windows   the tests cross-built with mingw-w64, run under wine
#   fuzz      the fuzz targets briefly over their seeds (when fuzz/ exists);
#             scripts/fuzz.sh runs them for longer
#   install   a build installed, moved and run, the examples built against it,
#             its .deb unpacked and run (tests/package/install_test.sh)
# Usage: scripts/test.sh [LANE...]   (default: all lanes, in this order)
# Build trees go to $KX_BUILD_ROOT (default: build/ in the project root).
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_root=${KX_BUILD_ROOT:-$root/build}
jobs=$(nproc)
ctest_args=(--output-on-failure -j "$jobs" --timeout 900)

"$root/scripts/install-deps.sh" || exit 1

configure_and_build() {
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -G "Unix Makefiles" "$@" && cmake --build "$dir" -j "$jobs"
}

lane_includes() {
  "$root/scripts/check-includes.sh"
}

lane_linux() {
  local dir=$build_root/linux
  configure_and_build "$dir" && ctest --test-dir "$dir" "${ctest_args[@]}"
}

lane_sanitize() {
  local dir=$build_root/sanitize
  configure_and_build "$dir" -DKX_SANITIZE=ON || return 1
  # Any report ends the test program with a failure.
  ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir "$dir" "${ctest_args[@]}"
}

lane_tsan() {
  local dir=$build_root/tsan
  local programs=(platform_kxbase_tests platform_os_tests platform_imaging_tests loader_tests image_tests
                  services_tests conversion_tests module_tests)
  cmake -S "$root" -B "$dir" -G "Unix Makefiles" -DKX_TSAN=ON &&
    cmake --build "$dir" -j "$jobs" --target "${programs[@]}" || return 1
  # Any report ends the test program with a failure. An allocation that
  # fails returns null, as the C library's does: the tests of running out of
  # memory expect it. Left out are the tests of what ThreadSanitizer cannot
  # follow: a named mutex is one mutex mapped at a different address in each
  # handle, and a timed lock that finds its owner dead is not seen to lock.
  local regex
  regex="^($(IFS='|'; echo "${programs[*]}"))\$"
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:allocator_may_return_null=1 \
  GTEST_FILTER='-NamedMutex.*:ForgedBlockTest.AnAbandonedMutexFailsTheLoad' \
    ctest --test-dir "$dir" "${ctest_args[@]}" -R "$regex"
}

lane_windows() {
  local dir=$build_root/windows
  configure_and_build "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" || return 1
  (
    export WINEPREFIX=$dir/wineprefix WINEARCH=win64 WINEDEBUG=-all
    # wine stores Windows file names in the Unix locale's encoding: without a
    # UTF-8 locale, names outside ASCII cannot be created.
    export LC_ALL=C.UTF-8
    mkdir -p "$WINEPREFIX"
    # A wineserver started by the first test would hold ctest's output pipe:
    # start a persistent one of our own, detached from every pipe, and stop it
    # afterwards. It puts itself in the background once it accepts clients, so
    # waiting for it leaves wineboot no chance to start another.
    wineserver -k >/dev/null 2>&1  # one left over from an interrupted run
    trap 'wineserver -k >/dev/null 2>&1' EXIT
    wineserver -p </dev/null >/dev/null 2>&1 || { echo "wineserver did not start" >&2; exit 1; }
    wineboot -i </dev/null >/dev/null 2>&1 || { echo "wineboot failed" >&2; exit 1; }
    ctest --test-dir "$dir" "${ctest_args[@]}"
  )
}

lane_fuzz() {
  if [[ ! -f $root/fuzz/CMakeLists.txt ]]; then
    echo "no fuzz/ folder: nothing to run"
    return 0
  fi
  local dir=$build_root/fuzz
  # Only what fuzz/ builds (the fuzz targets, their replay programs and what
  # they link), and only the runs fuzz/ registers: the replays of the seeds
  # and committed corpora, and bounded runs from them with the targets'
  # allocation limits. The targets that write each input to a file do so on
  # a memory-backed folder where there is one.
  CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G "Unix Makefiles" -DKX_FUZZ=ON &&
    make -C "$dir/fuzz" -j "$jobs" --no-print-directory || return 1
  (
    [[ -d /dev/shm && -w /dev/shm ]] && export TMPDIR=/dev/shm
    ctest --test-dir "$dir/fuzz" "${ctest_args[@]}"
  )
}

lane_install() {
  local dir=$build_root/install
  configure_and_build "$dir" -DBUILD_TESTING=OFF && "$root/tests/package/install_test.sh" "$dir"
}

all_lanes=(includes linux sanitize tsan windows fuzz install)
lanes=("$@")
if (( ${#lanes[@]} == 0 )); then
  lanes=("${all_lanes[@]}")
fi
for lane in "${lanes[@]}"; do
  if ! declare -F "lane_$lane" >/dev/null; then
    echo "unknown lane '$lane'; lanes: ${all_lanes[*]}" >&2
    exit 2
  fi
done

results=()
failed=0
total_start=$SECONDS
for lane in "${lanes[@]}"; do
  echo
  echo "==== lane $lane"
  start=$SECONDS
  if "lane_$lane"; then
    outcome=passed
  else
    outcome=FAILED
    failed=1
  fi
  results+=("$(printf '%-9s %-7s %5d s' "$lane" "$outcome" $((SECONDS - start)))")
done

echo
echo "==== summary"
printf '%s\n' "${results[@]}"
printf 'total               %5d s\n' $((SECONDS - total_start))
exit "$failed"

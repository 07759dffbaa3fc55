#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for SECONDS (default 60),
# all at once, with the flags and seed folders fuzz/ gives them, going on past
# what they find. New inputs go to a corpus folder per target in the build
# tree and are kept between runs; inputs that break an invariant, crash or
# allocate past the limit go to a findings folder beside it. Ends with what
# each target found; exits non-zero when any found something.
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]   (default: every target)
# Targets: those fuzz/CMakeLists.txt registers (bmp_stream, image_png, ...).
# Build tree: $KX_BUILD_ROOT/fuzz (default build/fuzz).
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
dir=${KX_BUILD_ROOT:-$root/build}/fuzz
seconds=60
if [[ ${1:-} =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi

"$root/scripts/install-deps.sh" || exit 1
CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G "Unix Makefiles" -DKX_FUZZ=ON >/dev/null &&
  make -C "$dir/fuzz" -j "$(nproc)" --no-print-directory >/dev/null || exit 1

targets=("$@")
if (( ${#targets[@]} == 0 )); then
  for flags in "$dir"/fuzz/*.flags; do
    targets+=("$(basename "$flags" .flags)")
  done
fi
for target in "${targets[@]}"; do
  if [[ ! -f $dir/fuzz/$target.flags ]]; then
    echo "unknown target '$target'; targets: $(cd "$dir/fuzz" && ls ./*.flags | sed 's|^\./||; s|\.flags$||' | tr '\n' ' ')" >&2
    exit 2
  fi
done

# What this run finds is what is newer than this mark.
mark=$dir/fuzz/findings/.run
mkdir -p "$dir/fuzz/findings" && touch "$mark"
pids=()
for target in "${targets[@]}"; do
  corpus=$dir/fuzz/corpus/$target
  findings=$dir/fuzz/findings/$target
  mkdir -p "$corpus" "$findings"
  mapfile -t flags <"$dir/fuzz/$target.flags"
  mapfile -t seeds <"$dir/fuzz/$target.seeds"
  echo "fuzzing $target for $seconds s: ${flags[*]}"
  # The first folder takes new inputs; the seed folders are only read. A
  # child process fuzzes, and a new one goes on after each finding.
  "$dir/bin/${target}_fuzz" -fork=1 -ignore_crashes=1 -max_total_time="$seconds" "${flags[@]}" \
    -artifact_prefix="$findings/" "$corpus" "${seeds[@]}" >"$dir/fuzz/$target.log" 2>&1 &
  pids+=($!)
done

found=0
echo
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  wait "${pids[$i]}"
  status=$?
  log=$dir/fuzz/$target.log
  # The last progress line: "#runs: cov: ... oom/timeout/crash: a/b/c ...".
  progress=$(grep -E '^#[0-9]+: cov:' "$log" | tail -n 1)
  runs=$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$progress")
  coverage=$(grep -oE 'cov: [0-9]+' <<<"$progress")
  inputs=$(find "$dir/fuzz/corpus/$target" -type f | wc -l)
  mapfile -t artifacts < <(find "$dir/fuzz/findings/$target" -type f -newer "$mark" 2>/dev/null)
  printf '%-16s %8s runs, %s, %d inputs in its corpus, %d findings\n' \
    "$target" "${runs:-?}" "${coverage:-cov: ?}" "$inputs" "${#artifacts[@]}"
  if (( status != 0 )) || (( ${#artifacts[@]} != 0 )); then
    found=1
    # Each finding run once more, for what it broke.
    mapfile -t flags <"$dir/fuzz/$target.flags"
    for artifact in "${artifacts[@]:0:5}"; do
      echo "    $artifact"
      "$dir/bin/${target}_fuzz" "${flags[@]}" "$artifact" 2>&1 |
        grep -m 1 -E 'invariant broken|ERROR: (AddressSanitizer|libFuzzer)|runtime error' | sed 's/^/      /'
    done
    (( ${#artifacts[@]} > 5 )) && echo "    ... and $(( ${#artifacts[@]} - 5 )) more"
    echo "    log: $log"
  fi
done
exit "$found"

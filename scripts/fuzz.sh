#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for SECONDS (default 60),
# with the flags and seed folders fuzz/ gives them (its committed corpus
# first), going on past what they find: crashes, allocations past the limit
# and timeouts alike. New inputs go to a corpus folder per target and are
# kept between runs; inputs that break an invariant, crash or allocate past
# the limit go to a findings folder beside it. Ends with what each target
# found; exits non-zero when any found something.
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]   (default: every target)
#        scripts/fuzz.sh merge [TARGET...]
# Targets: those fuzz/CMakeLists.txt registers (bmp_stream, host_png, ...).
# merge minimises each target's corpus folder, with its committed corpus,
# into fuzz/corpus/TARGET (inputs that crash stay out; the largest are left
# out past KX_FUZZ_CORPUS_KB, default 300, of the folder).
# Build tree: $KX_BUILD_ROOT/fuzz (default build/fuzz). Corpus, findings and
# logs: $KX_FUZZ_CORPUS, $KX_FUZZ_FINDINGS, $KX_FUZZ_LOGS (default: folders of
# that build tree), a folder per target in each. At most $KX_FUZZ_CORES
# targets (default: half the cores) run at once, the others as they end; a
# target stops early after $KX_FUZZ_RUNS inputs when that is set.
set -uo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
dir=${KX_BUILD_ROOT:-$root/build}/fuzz
seconds=60
if [[ ${1:-} =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi

merging=0
if [[ ${1:-} == merge ]]; then
  merging=1
  shift
fi

"$root/scripts/install-deps.sh" || exit 1
CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G "Unix Makefiles" -DKX_FUZZ=ON >/dev/null &&
  make -C "$dir/fuzz" -j 4 --no-print-directory >/dev/null || exit 1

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

corpus_root=${KX_FUZZ_CORPUS:-$dir/fuzz/corpus}
findings_root=${KX_FUZZ_FINDINGS:-$dir/fuzz/findings}
logs=${KX_FUZZ_LOGS:-$dir/fuzz}
cores=${KX_FUZZ_CORES:-$(( ($(nproc) + 1) / 2 ))}
mkdir -p "$logs"
# The targets write each input to a file: on a memory-backed folder where
# there is one.
[[ -d /dev/shm && -w /dev/shm ]] && export TMPDIR=/dev/shm

if (( merging )); then
  cap_kb=${KX_FUZZ_CORPUS_KB:-300}
  for target in "${targets[@]}"; do
    mapfile -t flags <"$dir/fuzz/$target.flags"
    committed=$root/fuzz/corpus/$target
    fresh=$(mktemp -d)
    sources=("$corpus_root/$target")
    [[ -d $committed ]] && sources+=("$committed")
    "$dir/bin/${target}_fuzz" -merge=1 "${flags[@]}" "$fresh" "${sources[@]}" >"$logs/$target.merge.log" 2>&1
    # The smallest first, while they fit in the cap.
    rm -rf "$committed.new" && mkdir -p "$committed.new"
    total=0
    while read -r bytes file; do
      (( total + bytes > cap_kb * 1024 )) && break
      total=$(( total + bytes ))
      cp "$file" "$committed.new/"
    done < <(find "$fresh" -type f -printf '%s %p\n' | sort -n)
    rm -rf "$committed" "$fresh" && mv "$committed.new" "$committed"
    printf '%-16s %5d inputs, %6d bytes in %s\n' "$target" "$(find "$committed" -type f | wc -l)" "$total" \
      "${committed#"$root"/}"
  done
  exit 0
fi

# What this run finds is what is newer than this mark.
mark=$logs/.run
mkdir -p "$findings_root" && touch "$mark"
runs=()
[[ -n ${KX_FUZZ_RUNS:-} ]] && runs=(-runs="$KX_FUZZ_RUNS")
pids=()
for target in "${targets[@]}"; do
  # Wait for a free core.
  while (( $(jobs -rp | wc -l) >= cores )); do
    sleep 1
  done
  corpus=$corpus_root/$target
  findings=$findings_root/$target
  mkdir -p "$corpus" "$findings"
  mapfile -t flags <"$dir/fuzz/$target.flags"
  mapfile -t seeds <"$dir/fuzz/$target.seeds"
  echo "fuzzing $target for $seconds s: ${flags[*]}"
  # The first folder takes new inputs; the seed folders are only read. A
  # child process fuzzes, and a new one goes on after each finding.
  "$dir/bin/${target}_fuzz" -fork=1 -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1 \
    -max_total_time="$seconds" "${runs[@]}" -print_final_stats=1 "${flags[@]}" \
    -artifact_prefix="$findings/" "$corpus" "${seeds[@]}" >"$logs/$target.log" 2>&1 &
  pids+=($!)
done

found=0
echo
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  wait "${pids[$i]}"
  status=$?
  log=$logs/$target.log
  # The last progress line: "#runs: cov: ... oom/timeout/crash: a/b/c ...".
  progress=$(grep -E '^#[0-9]+: cov:' "$log" | tail -n 1)
  runs_done=$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$progress")
  coverage=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' <<<"$progress")
  inputs=$(find "$corpus_root/$target" -type f | wc -l)
  mapfile -t artifacts < <(find "$findings_root/$target" -type f -newer "$mark" 2>/dev/null)
  printf '%-16s %9s runs, %s, %d inputs in its corpus, %d findings\n' \
    "$target" "${runs_done:-?}" "${coverage:-cov: ?}" "$inputs" "${#artifacts[@]}"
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

#!/usr/bin/env bash
# Installs what is missing (and the benchmark peers), builds Release with the
# benchmarks, runs bmp_bench and the same work with Pillow and OpenCV, and
# prints the ratios against the targets.
# Usage: scripts/bench.sh [DIR]
# DIR: where the generated inputs and written files go (about 1.2 GB), kept
# afterwards; by default a folder in /dev/shm (memory), removed afterwards.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${KX_BUILD_ROOT:-$root/build}/bench
if (( $# > 0 )); then
  data=$1
else
  data=$(mktemp -d /dev/shm/kx-bmp-bench.XXXXXX)
  trap 'rm -rf "$data"' EXIT
fi

"$root/scripts/install-deps.sh" libbenchmark-dev python3-pil python3-opencv

cmake -S "$root" -B "$build" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release -DKX_BENCH=ON -DBUILD_TESTING=OFF
cmake --build "$build" -j "$(nproc)" --target bmp_bench

echo
echo "==== bmp_bench (the module; plain read() and write() for reference)"
"$build/bin/bmp_bench" --dir="$data" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_out="$build/bmp_bench.json" --benchmark_out_format=json

echo
echo "==== peers"
# Debian's interpreter: the one python3-pil and python3-opencv install into.
/usr/bin/python3 "$root/bench/bmp_peers.py" --dir "$data" --kx-results "$build/bmp_bench.json"

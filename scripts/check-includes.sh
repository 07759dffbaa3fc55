#!/usr/bin/env bash
# The module's folders consume interfaces only: OS calls live in platform/os,
# codec libraries in platform/imaging. Fails when a module folder (or host/,
# whose headers every module file includes) names an OS or codec header.
set -euo pipefail
cd "$(dirname "$0")/.."

folders=(module services image conversion loader host)

os_headers='windows|win[a-z0-9]*|windef|ntdef|ntstatus|objbase|ole2|shlwapi|shlobj|shellapi|gdiplus[a-z]*|wincodec|psapi|tlhelp32|processthreadsapi|synchapi|memoryapi|handleapi|fileapi|libloaderapi|direct|io|process|unistd|fcntl|dlfcn|pthread|semaphore|spawn|dirent|poll|termios|pwd|grp|syslog|mqueue|aio|sched'
os_dirs='sys|linux|asm|mach|netinet|arpa|net|bits'
codec_headers='png|pngconf|pnglibconf|spng|jpeglib|jerror|jconfig|jmorecfg|turbojpeg|tiffio|tiff|tiffconf|tiffvers|gif_lib|openjpeg|opj_config|zlib|zconf|lzma|webp/[a-z_]+|jxl/[a-z_]+'
pattern="^(($os_headers|$codec_headers)\.h|($os_dirs)/.*|openjpeg-[0-9.]+/.*|gdiplus/.*)$"

existing=()
for folder in "${folders[@]}"; do
  [[ -d $folder ]] && existing+=("$folder")
done

violations=0
while IFS= read -r line; do
  file=${line%%:*}
  rest=${line#*:}
  number=${rest%%:*}
  text=${rest#*:}
  header=$(sed -E 's/^[[:space:]]*#[[:space:]]*include(_next)?[[:space:]]*[<"]([^>"]*)[>"].*/\2/' <<<"$text")
  if grep -qiE "$pattern" <<<"$header"; then
    echo "$file:$number: includes <$header>: module folders use host/ interfaces instead" >&2
    violations=$((violations + 1))
  fi
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include(_next)?[[:space:]]*[<"]' \
           --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.cc' --include='*.inl' \
           "${existing[@]}" || true)

if (( violations )); then
  echo "check-includes: $violations forbidden include(s) in ${existing[*]}" >&2
  exit 1
fi
echo "check-includes: no OS or codec header in ${existing[*]}"

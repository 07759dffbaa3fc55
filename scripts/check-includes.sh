#!/usr/bin/env bash
# Two rules on #include lines, failing with the file, the include and the rule:
#
# Directions. The layers point one way: each folder includes only the folders
# its row below allows. host/ is the bottom: the interfaces and templates
# that host and module share. The platform stand-ins implement host/ and never
# reach up into the module. The module's folders use host/ and those below
# them in module_folders, which lists them from the top down: services/
# (the raster services) over module/ (the module object and its
# registrations) over conversion/ over image/ (the raster images) over
# loader/ (the loaded image behind a file view).
# Tools are executables beside the module: they reach the module only by
# loading it and the platform only through its host/ interfaces (loadImage
# calls the imaging library and the OS layer through their host/ headers), so
# none includes platform/. The examples are hosts as a host project writes
# them: host/ alone. Tests, benchmarks and fuzz targets may include anything.
# A folder without a row fails, so that a new folder states its place.
#
# OS and codec headers. The module's folders consume interfaces only: OS calls
# live in platform/os, codec libraries in platform/imaging. No module folder
# (nor host/, whose headers every module file includes) names an OS or codec
# header.
set -euo pipefail
cd "$(dirname "$0")/.."

module_folders='services module conversion image loader'
# including folders : folders they may include ('*': any)
directions=(
  "host : host"
  "platform : host platform"
  "tools : host tools"
  "examples : host"
  "tests bench fuzz : *"
)
below=$module_folders
for folder in $module_folders; do
  directions+=("$folder : host $below")
  below=${below#"$folder"}
  below=${below# }
done

os_free_folders=($module_folders host)
os_headers='windows|win[a-z0-9]*|windef|ntdef|ntstatus|objbase|ole2|shlwapi|shlobj|shellapi|gdiplus[a-z]*|wincodec|psapi|tlhelp32|processthreadsapi|synchapi|memoryapi|handleapi|fileapi|libloaderapi|direct|io|process|unistd|fcntl|dlfcn|pthread|semaphore|spawn|dirent|poll|termios|pwd|grp|syslog|mqueue|aio|sched'
os_dirs='sys|linux|asm|mach|netinet|arpa|net|bits'
codec_headers='png|pngconf|pnglibconf|spng|isa-l/[a-z_]+|jpeglib|jerror|jconfig|jmorecfg|turbojpeg|tiffio|tiff|tiffconf|tiffvers|gif_lib|openjpeg|opj_config|zlib|zconf|lzma|webp/[a-z_]+|jxl/[a-z_]+'
os_pattern="^(($os_headers|$codec_headers)\.h|($os_dirs)/.*|openjpeg-[0-9.]+/.*|gdiplus/.*)$"

# The row of a top-level folder: sets $allowed, or fails.
row_of() {
  local entry from
  for entry in "${directions[@]}"; do
    for from in ${entry%% : *}; do
      if [[ $from == "$1" ]]; then
        allowed=${entry#* : }
        return 0
      fi
    done
  done
  return 1
}

include_line='^[[:space:]]*#[[:space:]]*include(_next)?[[:space:]]*([<"])([^>"]*)[>"]'
violations=0
report() {
  echo "$1" >&2
  violations=$((violations + 1))
}

while IFS= read -r line; do
  file=${line%%:*}
  rest=${line#*:}
  number=${rest%%:*}
  text=${rest#*:}
  [[ $text =~ $include_line ]] || continue
  quote=${BASH_REMATCH[2]}
  header=${BASH_REMATCH[3]}
  folder=${file%%/*}

  if [[ " ${os_free_folders[*]} " == *" $folder "* ]]; then
    shopt -s nocasematch
    if [[ $header =~ $os_pattern ]]; then
      report "$file:$number: includes <$header>: module folders use host/ interfaces instead"
    fi
    shopt -u nocasematch
  fi

  # A project header: beside the includer (quoted only) or from the root.
  target=
  if [[ $quote == '"' && -f ${file%/*}/$header ]]; then
    target=$(realpath --relative-to=. "${file%/*}/$header")
  elif [[ -f $header ]]; then
    target=$header
  fi
  [[ -n $target ]] || continue
  if ! row_of "$folder"; then
    report "$file:$number: includes \"$header\": $folder/ has no row in the include directions of scripts/check-includes.sh"
    continue
  fi
  [[ $allowed == '*' ]] && continue
  to=${target%%/*}
  if [[ " $allowed " != *" $to "* ]]; then
    report "$file:$number: includes \"$header\": $folder/ may include only $(sed -E 's/([a-z]+)/\1\//g; s/ /, /g' <<<"$allowed") (the include directions in scripts/check-includes.sh)"
  fi
done < <(find . -mindepth 1 \( -name '.*' -o -path './build*' -o -path ./out \) -prune -o -type f \
           \( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cpp' -o -name '*.cc' -o -name '*.inl' \) \
           -printf '%P\0' | sort -z | xargs -0 grep -nE '^[[:space:]]*#[[:space:]]*include' /dev/null || true)

if (( violations )); then
  echo "check-includes: $violations forbidden include(s)" >&2
  exit 1
fi
echo "check-includes: includes point the allowed ways; no OS or codec header in ${os_free_folders[*]}"

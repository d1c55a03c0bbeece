#!/usr/bin/env bash
# Prints the include graph between folders (with the number of #include lines), then between the two
# libraries: zepa_core must include nothing of zepa, so a low layer reaching up shows at once.
#   scripts/include-graph.sh [FOLDER...]
set -eu
cd "$(dirname "$0")/.."
folders=("$@")
((${#folders[@]})) || folders=(app traffic access settings notices platform campus)

echo "folders (includer -> included, #include lines):"
for folder in "${folders[@]}"; do
  grep -rhoE '^#include "[A-Za-z]+/[^"]+"' "$folder" --include='*.cpp' --include='*.h' --include='*.in' |
    sed -E 's|#include "([A-Za-z]+)/.*|\1|' | { grep -vx "$folder" || true; } | sort | uniq -c |
    while read -r count target; do printf '  %-9s -> %-9s %3d\n' "$folder" "$target" "$count"; done
done

# The files of a library as its folders' CMakeLists.txt list them in target_sources(LIBRARY ...).
library_files() {
  local list dir
  for list in */CMakeLists.txt; do
    dir=$(dirname "$list")
    sed -n "/target_sources($1 /,/)/p" "$list" | grep -oE '[A-Za-z0-9_]+\.(h|cpp)' | sed "s|^|$dir/|"
  done
}

mapfile -t core < <(library_files zepa_core)
mapfile -t gui < <(library_files zepa)
echo
echo "libraries: zepa_core ${#core[@]} files, zepa ${#gui[@]} files"
declare -A in_gui=()
for f in "${gui[@]}"; do [[ $f == *.h ]] && in_gui[$f]=1; done
up=0
for f in "${core[@]}"; do
  while read -r included; do
    if [[ -n ${in_gui[$included]:-} ]]; then
      echo "  zepa_core -> zepa: $f includes $included"
      up=$((up + 1))
    fi
  done < <(grep -oE '^#include "[^"]+"' "$f" | sed -E 's/#include "(.*)"/\1/' || true)
done
echo "  zepa_core -> zepa: $up includes"
core_to_core=0
gui_to_core=0
declare -A in_core=()
for f in "${core[@]}"; do [[ $f == *.h ]] && in_core[$f]=1; done
for f in "${gui[@]}"; do
  while read -r included; do
    [[ -n ${in_core[$included]:-} ]] && gui_to_core=$((gui_to_core + 1))
  done < <(grep -oE '^#include "[^"]+"' "$f" | sed -E 's/#include "(.*)"/\1/' || true)
done
echo "  zepa -> zepa_core: $gui_to_core includes"
((up == 0))

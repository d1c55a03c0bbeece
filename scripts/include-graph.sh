#!/usr/bin/env bash
# Prints the include graph between folders (a gui/ subfolder is a folder of its own) with the number of
# #include lines, then checks the layers: nothing outside a gui/ folder includes a gui/ header, every
# gui/ header carries the layer mark, no two folders include each other, and the monitor form's
# members are defined in app/gui/ only. Exits non-zero when a check fails.
#   scripts/include-graph.sh [FOLDER...]
set -eu
cd "$(dirname "$0")/.."
folders=("$@")
((${#folders[@]})) || folders=(app traffic access settings notices platform campus capture)

mapfile -t files < <(for folder in "${folders[@]}"; do
  find "$folder" \( -name '*.cpp' -o -name '*.h' -o -name '*.in' \) -type f
done | sort)

declare -A edges=()
bad=0
for file in "${files[@]}"; do
  from=$(dirname "$file")
  while read -r included; do
    [[ -z $included ]] && continue
    to=$(dirname "$included")
    [[ $to == "$from" ]] && continue
    edges["$from -> $to"]=$((${edges["$from -> $to"]:-0} + 1))
    if [[ $from != */gui && $to == */gui ]]; then
      echo "core includes gui: $file includes $included"
      bad=1
    fi
  done < <(grep -oE '^#include "[A-Za-z]+/[^"]+"' "$file" | sed -E 's/#include "(.*)"/\1/' || true)
done

echo "folders (includer -> included, #include lines):"
for edge in "${!edges[@]}"; do printf '  %-28s %3d\n' "$edge" "${edges[$edge]}"; done | sort

echo
for edge in "${!edges[@]}"; do
  from=${edge% -> *}
  to=${edge#* -> }
  if [[ $from < $to && -n ${edges["$to -> $from"]:-} ]]; then
    echo "folders include each other: $from <-> $to"
    bad=1
  fi
done

for file in "${files[@]}"; do
  if [[ $file == */gui/*.h && $file != platform/gui/Layer.h ]] &&
    ! grep -q '^#include "platform/gui/Layer.h"' "$file"; then
    echo "gui header without the layer mark: $file"
    bad=1
  fi
  if [[ $file != app/gui/* ]] && grep -qE '^[^/]*\bTFrmMonitor::' "$file"; then
    echo "monitor form member defined outside app/gui/: $file"
    bad=1
  fi
done

core=0
gui=0
for file in "${files[@]}"; do [[ $file == */gui/* ]] && gui=$((gui + 1)) || core=$((core + 1)); done
echo "core: $core files, gui: $gui files; layer checks $([[ $bad == 0 ]] && echo passed || echo FAILED)"
exit $bad

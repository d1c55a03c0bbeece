#!/usr/bin/env bash
# Prints which folder includes headers of which other folder, with the number of #include lines,
# so that a layer reaching up shows at once: scripts/include-graph.sh [FOLDER...]
set -euo pipefail
cd "$(dirname "$0")/.."
folders=("$@")
((${#folders[@]})) || folders=(app traffic access settings notices platform campus)
for folder in "${folders[@]}"; do
  grep -rhoE '^#include "[A-Za-z]+/[^"]+"' "$folder" --include='*.cpp' --include='*.h' --include='*.in' |
    sed -E 's|#include "([A-Za-z]+)/.*|\1|' | grep -vx "$folder" | sort | uniq -c |
    while read -r count target; do printf '%-9s -> %-9s %3d\n' "$folder" "$target" "$count"; done
done

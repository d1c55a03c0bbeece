#!/usr/bin/env bash
# Runs fuzz targets over their seed corpora for a given time each and prints one line per target.
# Usage: fuzz/run.sh BUILD_DIR SECONDS [TARGET...]   (no targets: all of them)
# ZEPA_FUZZ_JOBS targets run at a time (default: one per core); each gets its SECONDS all the same.
# New inputs go to a temporary directory, never into fuzz/corpus; findings (crash-*, leak-*,
# timeout-*, oom-*) and each target's log are kept under out/fuzz/TARGET. Exits 1 on any finding.
set -uo pipefail
cd "$(dirname "$0")/.."

build=${1:?build directory}
seconds=${2:?seconds per target}
shift 2
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(html_to_text answer_page lenient_number days_unblocked statistic_address echo_address
           notice chart store instance capture history)
fi

# Leaks are findings; UBSan stops at its first report like a crash.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/fuzz/lsan.supp:print_suppressions=0
export QT_QPA_PLATFORM=offscreen

work=$(mktemp -d -p "$([ -d /dev/shm ] && echo /dev/shm || echo /tmp)")
trap 'rm -rf "$work"' EXIT
export ZEPA_FUZZ_TMP=$work

# One target: its line of the table goes to $work/$t.line, ending in "ok" when nothing was found.
fuzz_one() {
  local t=$1 bin=$build/fuzz/fuzz_$1 out=out/fuzz/$1 rc execs done_line cov corpus findings result
  mkdir -p "$out" "$work/$t"
  rm -f "$out"/crash-* "$out"/leak-* "$out"/timeout-* "$out"/oom-*
  if [ ! -x "$bin" ]; then
    printf '%-18s %12s %8s %8s %8s  %s\n' "$t" - - - - "fehlt: $bin" >"$work/$t.line"
    return
  fi
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
    -print_final_stats=1 -artifact_prefix="$out/" "$work/$t" "fuzz/corpus/$t" >"$out/log" 2>&1
  rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/log" | tail -1)
  done_line=$(grep -E '^#[0-9]+' "$out/log" | tail -1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")
  corpus=$(sed -n 's/.* corp: \([0-9]*\)\/.*/\1/p' <<<"$done_line")
  findings=$(find "$out" -maxdepth 1 \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
    -o -name 'oom-*' \) | wc -l)
  result=ok
  ((rc == 0 && findings == 0)) || result="FEHLER (rc $rc, siehe $out/log)"
  printf '%-18s %12s %8s %8s %8s  %s\n' "$t" "${execs:--}" "${corpus:--}" "${cov:--}" "$findings" "$result" \
    >"$work/$t.line"
}

jobs=${ZEPA_FUZZ_JOBS:-$(nproc)}
for t in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do
    wait -n || true
  done
  fuzz_one "$t" &
done
wait

status=0
printf '%-18s %12s %8s %8s %8s  %s\n' Ziel Ausfuehrungen Korpus cov Funde Ergebnis
for t in "${targets[@]}"; do
  cat "$work/$t.line" 2>/dev/null || printf '%-18s %62s\n' "$t" "FEHLER (kein Ergebnis)"
  grep -qE ' ok$' "$work/$t.line" 2>/dev/null || status=1
done
exit $status

#!/usr/bin/env bash
# Fuzzes the state reader: every seed once, then new inputs for a bounded time.
#   tests/fuzz/run.sh BUILD_DIR [SECONDS]
# BUILD_DIR is configured with clang, -DORVELKAM_SANITIZE=address,undefined and
# -DORVELKAM_BUILD_FUZZ=ON, and built. New inputs and any crash go to a scratch
# folder, never into the seed corpus; a crash leaves its input there and fails.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: run.sh BUILD_DIR [SECONDS]}
seconds=${2:-60}
fuzzer=$build/tests/fuzz/orvelkam_state_fuzz
[ -x "$fuzzer" ] || { echo "no fuzzer at $fuzzer (configure with -DORVELKAM_BUILD_FUZZ=ON)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/orvelkam-fuzz.XXXXXX")
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

echo "== seeds"
"$fuzzer" -runs=0 "$here/corpus"

echo "== fuzzing for $seconds s (scratch: $work)"
mkdir -p "$work/corpus" "$work/crashes"
if ! "$fuzzer" -max_total_time="$seconds" -max_len=20000 -timeout=10 -rss_limit_mb=2048 \
     -print_final_stats=1 -artifact_prefix="$work/crashes/" "$work/corpus" "$here/corpus"; then
  echo "fuzzing found a fault; inputs in $work/crashes" >&2
  ls -l "$work/crashes" >&2
  exit 1
fi
rm -rf "$work"

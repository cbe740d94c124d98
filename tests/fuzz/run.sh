#!/usr/bin/env bash
# Runs one fuzzer: every seed once, then new inputs for a bounded time.
#   tests/fuzz/run.sh BUILD_DIR FUZZER [SECONDS]
# FUZZER is state (the state reader, seeds in corpus/) or number (the number reader
# against strtod_l, seeds in number_corpus/, words in number.dict). BUILD_DIR is configured with clang,
# -DORVELKAM_SANITIZE=address,undefined and -DORVELKAM_BUILD_FUZZ=ON, and built. New
# inputs and any crash go to a scratch folder, never into the seed corpus; a crash
# leaves its input there and fails.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
usage="usage: run.sh BUILD_DIR state|number [SECONDS]"
build=${1:?$usage}
name=${2:?$usage}
seconds=${3:-60}
case $name in
  state) seeds=$here/corpus max_len=20000 options=() ;;
  number) seeds=$here/number_corpus max_len=4096 options=(-dict="$here/number.dict") ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
fuzzer=$build/tests/fuzz/orvelkam_${name}_fuzz
[ -x "$fuzzer" ] || { echo "no fuzzer at $fuzzer (configure with -DORVELKAM_BUILD_FUZZ=ON)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/orvelkam-fuzz.XXXXXX")
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

echo "== $name: seeds"
"$fuzzer" -runs=0 "$seeds"

echo "== $name: fuzzing for $seconds s (scratch: $work)"
mkdir -p "$work/corpus" "$work/crashes"
if ! "$fuzzer" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
     -print_final_stats=1 -artifact_prefix="$work/crashes/" "${options[@]}" "$work/corpus" "$seeds"; then
  echo "fuzzing found a fault; inputs in $work/crashes" >&2
  ls -l "$work/crashes" >&2
  exit 1
fi
rm -rf "$work"

#!/usr/bin/env bash
# The VST 3 SDK's validator for Windows, under Wine, on the Windows ORVELKAM.vst3 in both forms:
#   - the bundle folder BUILD/ORVELKAM.vst3: 0 failed tests in the basic and extensive (-e) runs;
#   - the single file BUILD/single-file/ORVELKAM.vst3: exactly one failed test, the bundle
#     structure ("Not a bundle"); every test of the plug-in itself succeeds.
#   scripts/vst3-validator-windows.sh BUILD_FOLDER
# The validator is taken from VST3_VALIDATOR_WINDOWS (validator.exe); without it the check
# says so and ends with 77, which CTest counts as skipped. Runs in the caller's Wine prefix
# (scripts/windows-check.sh makes one).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: vst3-validator-windows.sh BUILD_FOLDER}" && pwd)
validator=${VST3_VALIDATOR_WINDOWS:-}
if [ -z "$validator" ] || [ ! -f "$validator" ]; then
  echo "SKIPPED: the VST 3 SDK's validator for Windows (VST3_VALIDATOR_WINDOWS is not set or names no file)"
  exit 77
fi
logs=$(mktemp -d "${TMPDIR:-/tmp}/vst3-validator-windows.XXXXXX")
trap 'rm -rf "$logs"' EXIT
failed=0

# run NAME PATH [flags...]: the validator's report in $logs/NAME.log, its exit code in $code.
# Wine wants the module as a drive path with forward slashes, or its name comes out empty.
run() {
  local name=$1 path=$2; shift 2
  "$here/wine-run.sh" "$validator" "$@" "Z:$path" >"$logs/$name.log" 2>&1
  code=$?
}
result_line() { grep -m1 '^Result:' "$logs/$1.log" || echo "Result: none (the validator did not finish)"; }
failed_count() { result_line "$1" | sed -n 's/.* \([0-9][0-9]*\) tests failed.*/\1/p'; }

for run_kind in basic extensive; do
  flags=(); [ "$run_kind" = extensive ] && flags=(-e)
  run "bundle-$run_kind" "$build/ORVELKAM.vst3" "${flags[@]}"
  echo "bundle folder, $run_kind: $(result_line "bundle-$run_kind")"
  if [ "$code" -ne 0 ] || [ "$(failed_count "bundle-$run_kind")" != 0 ]; then
    grep -B4 -A8 -i 'failed' "$logs/bundle-$run_kind.log" >&2 || cat "$logs/bundle-$run_kind.log" >&2
    echo "FAILED: the bundle folder's $run_kind run (exit code $code)" >&2
    failed=1
  fi
done

run single "$build/single-file/ORVELKAM.vst3"
echo "single file, basic: $(result_line single)"
if [ "$(failed_count single)" != 1 ] || ! grep -q 'Invalid bundle structure: Not a bundle' "$logs/single.log" ||
   grep -q '^\[Failed\]' "$logs/single.log"; then
  cat "$logs/single.log" >&2
  echo "FAILED: the single file must fail the bundle-structure test and nothing else" >&2
  failed=1
fi
exit $failed

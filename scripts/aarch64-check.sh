#!/usr/bin/env bash
# The aarch64 stage of check.sh: cross-builds ORVELKAM.clap, ORVELKAM.vst3 (bundle folder
# aarch64-linux), our host library and the test suite for aarch64 Linux with Debian's
# g++-aarch64-linux-gnu, and runs the suite under qemu-user (cmake/aarch64-linux-gnu.cmake makes
# qemu CTest's emulator). Then it holds the aarch64 deliverables against the x86-64 ones of the
# native build (exports, libraries needed, the module info with its class id, and a fixed render
# through both ORVELKAM.clap, which must sound the same), runs the VST 3 SDK's validator for
# aarch64 under qemu (VST3_VALIDATOR_AARCH64, basic and -e; without it that part is skipped), and
# makes and checks the release archive ORVELKAM-<version>-linux-aarch64.tar.gz.
# Times under qemu mean nothing: the processing benchmark runs here as a check of its outputs.
# Installs what a fresh Debian 12 machine lacks (as root).
#   scripts/aarch64-check.sh [BUILD_FOLDER [NATIVE_BUILD_FOLDER]]   (default build-aarch64, build)
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p "${1:-build-aarch64}" "${2:-build}"
build_dir=$(cd "${1:-build-aarch64}" && pwd)
native_dir=$(cd "${2:-build}" && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
started=$(date +%s)

packages=(cmake make dpf-source googletest python3 binutils binutils-aarch64-linux-gnu g++-aarch64-linux-gnu
          qemu-user)
scripts/install-missing.sh "${packages[@]}"
sysroot=/usr/aarch64-linux-gnu
qemu=(qemu-aarch64 -L "$sysroot")

# The orvelkam command is not cross-built: its libraries for arm64 (libsndfile1-dev:arm64 and
# kin) install only beside amd64 packages of exactly their versions, which would mean
# upgrading the build machine's own C library and more in this stage.
cmake -S . -B "$build_dir" -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVELKAM_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build_dir" -j "$jobs"

echo "== aarch64: the suite under qemu"
ctest --test-dir "$build_dir" -j "$jobs" --output-on-failure
# What could not run under the emulator, and why (ctest lists which above).
grep -h -A1 -E '\.(h|cpp):[0-9]+: Skipped$' "$build_dir/Testing/Temporary/LastTest.log" |
  grep -v -E -e '^--$' -e ': Skipped$' | LC_ALL=C sort | uniq -c | sed 's/^ */   skipped, times: /' || true

echo "== aarch64 beside x86-64: exports, libraries needed, module info and class id"
if [ ! -f "$native_dir/CMakeCache.txt" ]; then
  cmake -S . -B "$native_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$native_dir" -j "$jobs" --target orvelkam_clap orvelkam_vst3 orvelkam_cross_render
exports() { nm -D --defined-only "$1" | awk '{print $NF}' | LC_ALL=C sort | tr '\n' ' '; }
needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sed 's/^ld-linux.*/ld-linux/' |
  LC_ALL=C sort | tr '\n' ' '; }
x86_files=(ORVELKAM.clap ORVELKAM.vst3/Contents/x86_64-linux/ORVELKAM.so)
arm_files=(ORVELKAM.clap ORVELKAM.vst3/Contents/aarch64-linux/ORVELKAM.so)
for i in 0 1; do
  name=${arm_files[i]} x86=$native_dir/${x86_files[i]} arm=$build_dir/${arm_files[i]}
  [ "$(exports "$x86")" = "$(exports "$arm")" ] ||
    { echo "$name exports $(exports "$arm")but the x86-64 one $(exports "$x86")" >&2; exit 1; }
  case " $(needed "$arm")" in
    *" libstdc++"* | *" libgcc_s"*)
      echo "$name needs a shared compiler runtime: $(needed "$arm")" >&2
      exit 1 ;;
  esac
  echo "$name: exports $(exports "$arm")- needs $(needed "$arm")"
done
# Not one fused multiply-add in either module: the filters' results depend on separate rounding.
for module in ORVELKAM.clap ORVELKAM.vst3/Contents/aarch64-linux/ORVELKAM.so; do
  fused=$(aarch64-linux-gnu-objdump -d --no-show-raw-insn -C "$build_dir/$module" |
    awk '/^[0-9a-f]+ <.*>:$/ {f = $0} /\t(fmadd|fmsub|fnmadd|fnmsub|fmla|fmls)\t/ {print f}' | sort -u)
  [ -z "$fused" ] || { echo "fused multiply-adds in $module:" >&2; echo "$fused" >&2; exit 1; }
done
echo "no fused multiply-add in either aarch64 module"
tools=
if [ -n "${VST3_VALIDATOR_AARCH64:-}" ] && [ -x "${VST3_VALIDATOR_AARCH64}" ]; then
  tools=$(dirname "$VST3_VALIDATOR_AARCH64")
fi
if [ -n "$tools" ] && [ -x "$tools/moduleinfotool" ] && [ -x "$tools/../moduleinfotool" ]; then
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")
  "${qemu[@]}" "$tools/moduleinfotool" -create -version "$version" -path "$build_dir/ORVELKAM.vst3" \
    >"$build_dir/moduleinfo.json"
  "$tools/../moduleinfotool" -create -version "$version" -path "$native_dir/ORVELKAM.vst3" \
    >"$native_dir/moduleinfo.json"
  if ! diff "$native_dir/moduleinfo.json" "$build_dir/moduleinfo.json" >&2; then
    echo "the module info of the two bundles differs" >&2
    exit 1
  fi
  echo "moduleinfo.json of both bundles alike, class id $(sed -n 's/.*"CID": "\(.*\)".*/\1/p' "$build_dir/moduleinfo.json")"
else
  echo "SKIPPED: the module-info comparison (no moduleinfotool beside VST3_VALIDATOR_AARCH64)"
fi

echo "== the same sound: a fixed render through the x86-64 ORVELKAM.clap (native) and the aarch64 one (qemu)"
renders=$build_dir/cross-render
mkdir -p "$renders"
"$native_dir/tests/orvelkam_cross_render" render "$native_dir/ORVELKAM.clap" "$renders/x86_64.raw"
"${qemu[@]}" "$build_dir/tests/orvelkam_cross_render" render "$build_dir/ORVELKAM.clap" "$renders/aarch64.raw"
"$native_dir/tests/orvelkam_cross_render" compare "$renders/x86_64.raw" "$renders/aarch64.raw"

echo "== VST3: the SDK's validator for aarch64 on $build_dir/ORVELKAM.vst3 under qemu, basic and -e"
validate() {  # validate BUNDLE WHAT
  local run log flags
  for run in basic extensive; do
    log=$build_dir/vst3-validator-$run.log
    flags=(); [ "$run" = extensive ] && flags=(-e)
    if ! "${qemu[@]}" "$VST3_VALIDATOR_AARCH64" "${flags[@]}" "$1" >"$log" 2>&1; then
      grep -B2 -A6 -i 'failed' "$log" >&2 || cat "$log" >&2
      echo "the aarch64 VST3 validator's $run run failed on $2 (whole report: $log)" >&2
      exit 1
    fi
    echo "$2, $run: $(grep '^Result:' "$log")"
  done
}
if [ -n "$tools" ]; then
  validate "$build_dir/ORVELKAM.vst3" "the build's bundle"
else
  echo "SKIPPED: the VST 3 SDK's validator for aarch64 (VST3_VALIDATOR_AARCH64 names no executable)"
fi

echo "== the aarch64 release archive (cpack): its files, and the plug-ins inside loaded and validated"
(cd "$build_dir" && cpack >/dev/null)
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build_dir/CPackConfig.cmake")
name=ORVELKAM-$version-linux-aarch64
archive=$build_dir/$name.tar.gz
[ -f "$archive" ] || { echo "cpack made no $archive" >&2; exit 1; }
expected="ORVELKAM.clap ORVELKAM.vst3/Contents/aarch64-linux/ORVELKAM.so README.md orvelkam-packages.txt"
unpacked=$(mktemp -d "${TMPDIR:-/tmp}/orvelkam-archive.XXXXXX")
trap 'rm -rf "$unpacked"' EXIT
(cd "$unpacked" && cmake -E tar xf "$archive")
found=$(cd "$unpacked/$name" && find . -type f | sed 's|^\./||' | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')
echo "$(basename "$archive"): $found"
[ "$found" = "$expected" ] || { echo "the archive should hold exactly: $expected" >&2; exit 1; }
ORVELKAM_INSTALLED_CLAP=$unpacked/$name/ORVELKAM.clap ORVELKAM_INSTALLED_VST3=$unpacked/$name/ORVELKAM.vst3 \
  "${qemu[@]}" "$build_dir/tests/orvelkam_installed_tests" --gtest_brief=1
[ -n "$tools" ] && validate "$unpacked/$name/ORVELKAM.vst3" "the archive's bundle"

echo "== aarch64 stage: passed in $(($(date +%s) - started)) s"

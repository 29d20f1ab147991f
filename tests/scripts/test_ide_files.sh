#!/usr/bin/env bash
# What an IDE reads: every CMake preset lists and configures with this
# machine's CMake, and configures the very folder the Makefile builds in (one
# source folder for all three), and build/compile_commands.json serves clangd
# the firmware with its cross compiler beside the host sources, with no error
# on either. Checked on a copy of the tree, so that the real build is left alone.
set -uo pipefail
tree=${1:?usage: test_ide_files.sh TREE}
work=$(mktemp -d "${TMPDIR:-/tmp}/tw-ide-files.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

# Run from make test SANITIZE=1, the outer make's variables would reach the make here.
unset MAKEFLAGS MFLAGS MAKELEVEL
copy=$work/tree
mkdir -p "$copy"
tar -C "$tree" --exclude=./build --exclude=./.git -cf - . | tar -C "$copy" -xf -
cd "$copy" || exit 1

presets=(firmware-debug firmware-release host)
listed=$(cmake --list-presets 2>&1) || fail "cmake --list-presets: $listed"
for p in "${presets[@]}"; do
  grep -q "\"$p\"" <<<"$listed" || fail "cmake --list-presets does not list $p: $listed"
done

cache_value() { sed -n "s/^$2:[A-Z]*=//p" "$copy/build/cmake/$1/CMakeCache.txt"; }
for p in "${presets[@]}"; do
  cmake --preset "$p" >"$work/$p.log" 2>&1 || { fail "cmake --preset $p:"; tail -5 "$work/$p.log"; }
done
# (The toolchain file sets the compilers; the cache keeps the tools found beside them.)
case $(cache_value firmware-debug CMAKE_CXX_COMPILER_AR) in
  */arm-none-eabi-gcc-ar) ;; *) fail "firmware-debug uses '$(cache_value firmware-debug CMAKE_CXX_COMPILER_AR)'" ;;
esac
[ "$(cache_value firmware-release CMAKE_BUILD_TYPE)" = Release ] || fail "firmware-release is no Release build"

# The Makefile takes over the folders the presets made, as they are.
make -s configure BUILD="$copy/build" >"$work/make.log" 2>&1 || { fail "make configure:"; cat "$work/make.log"; }
grep -q "afresh" "$work/make.log" && { fail "make configured a preset's folder afresh:"; cat "$work/make.log"; }

db=$copy/build/compile_commands.json
python3 - "$db" "$copy" <<'PY' || fail "compile_commands.json"
import json, os, shlex, sys
db, tree = sys.argv[1], sys.argv[2]
entries = json.load(open(db))
compiler = {}
for e in entries:
    compiler[os.path.relpath(e["file"], tree)] = os.path.basename(shlex.split(e["command"])[0])
wanted = {"firmware/Src/main.cpp": "arm-none-eabi-g++", "firmware/Src/i2c.cpp": "arm-none-eabi-g++",
          "firmware/Src/uart.cpp": "arm-none-eabi-g++", "sim/cli/main.cpp": "c++", "sim/periph/i2c.cpp": "c++"}
bad = [f"{f}: {compiler.get(f, 'no entry')}, not {c}" for f, c in wanted.items()
       if not compiler.get(f, "").endswith(c)]
twice = len(entries) - len({e["file"] for e in entries})
if bad or twice:
    print("compile_commands.json:", "; ".join(bad), f"({twice} files twice)" if twice else "")
    sys.exit(1)
PY

# clangd's own diagnostics (its --check also tries refactorings at each
# token, and reports those that do not apply as errors: they are not counted).
for f in firmware/Src/main.cpp firmware/Src/i2c.cpp sim/cli/main.cpp; do
  clangd --compile-commands-dir="$copy/build" --check="$copy/$f" >"$work/clangd.log" 2>&1
  errors=$(grep -E '^E\[[0-9:.]+\] \[' "$work/clangd.log")
  [ -z "$errors" ] || fail "clangd on $f: $errors"
  grep -q "All checks completed" "$work/clangd.log" || { fail "clangd did not check $f:"; tail -3 "$work/clangd.log"; }
done

[ "$failures" -eq 0 ] && echo "IDE files: ${#presets[@]} presets configure, clangd reads the firmware and the host sources"
exit $((failures > 0))

#!/usr/bin/env bash
# make run builds what it runs and nothing else: the two images and the
# emulator, no test image, test or bench; and once they are up to date it
# says nothing before the run. Built in a copy of the tree (a few seconds).
set -uo pipefail
tree=${1:?usage: test_make_run.sh TREE}
work=$(mktemp -d "${TMPDIR:-/tmp}/tw-make-run.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

copy=$work/tree
mkdir -p "$copy"
tar -C "$tree" --exclude=./build --exclude=./.git -cf - . | tar -C "$copy" -xf -
build=$copy/build
args=(-C "$copy" --no-print-directory JOBS=3 BUILD="$build" SIM_ARGS="--fast --seconds 0.2" SANITIZE=)
# Run from make test SANITIZE=1, the outer make's variables would reach this one.
unset MAKEFLAGS MFLAGS MAKELEVEL

make "${args[@]}" run >"$work/first" 2>&1 || { fail "make run:"; tail -20 "$work/first"; }
grep -q "Found I2C device at address 0x68" "$work/first" || fail "make run did not run the firmware"
for built in tickwell.elf release/tickwell.elf tickwell-sim; do
  [ -f "$build/$built" ] || fail "make run did not build $built"
done
for unwanted in test-images/main-returns.elf release/test-images/main-returns.elf main.o tickwell-bench \
                cmake/host/tests/model_tests cmake/host/tests/image_tests; do
  [ -e "$build/$unwanted" ] && fail "make run built $unwanted"
done

make "${args[@]}" run >"$work/again" 2>&1 || fail "make run, up to date"
# What is left is the emulator's command and its run: the console's lines.
noise=$(grep -v -e "^$build/tickwell-sim --fast" -e "^Found I2C device" -e "^RTC time is:" "$work/again")
[ -z "$noise" ] || fail "make run, up to date, printed:"$'\n'"$noise"

[ "$failures" -eq 0 ] && echo "make run: builds the images and the emulator only, quietly when up to date"
exit $((failures > 0))

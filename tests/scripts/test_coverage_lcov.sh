#!/usr/bin/env bash
# scripts/coverage-lcov on the coverage probe: the emulator's coverage file,
# mapped through the probe's line table, gives each line of its assembly the
# hit or miss it must have; coverage files of one image merge; bad input is
# one clear line and a non-zero exit.
set -uo pipefail
tree=${1:?usage: test_coverage_lcov.sh TREE SIM FIRMWARE_DIR}
sim=${2:?}
images=${3:?}
probe="$images/test-images/coverage-probe.elf"
source="$tree/firmware/test/coverage_probe.s"
work=$(mktemp -d "${TMPDIR:-/tmp}/tw-coverage.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
lcov() { "$tree/scripts/coverage-lcov" --image "$probe" --under "$tree/firmware/test" "$@"; }

"$sim" --fast --seconds 1 --coverage "$work/run.cov" "$probe" >/dev/null 2>&1
[ $? -eq 4 ] || fail "the probe did not park in its fault handler"
lcov -o "$work/probe.info" "$work/run.cov" >"$work/out" 2>&1 || { fail "coverage-lcov failed"; cat "$work/out"; }
record=$(awk -v f="$source" '$0 == "SF:" f {on=1} on {print} on && /^end_of_record/ {exit}' "$work/probe.info")
[ -n "$record" ] || fail "no record for $source"

# The source line that holds an instruction, found by its text.
line_of() { grep -n -F -- "$1" "$source" | head -1 | cut -d: -f1; }
expect_line() {  # text, count
  local n
  n=$(line_of "$1")
  grep -qx "DA:$n,$2" <<<"$record" || fail "line $n ($1): want count $2, have $(grep "^DA:$n," <<<"$record")"
}
expect_line "moveq r1, #1" 1    # the IT's then, taken
expect_line "movne r1, #2" 0    # its else, skipped
expect_line "movs  r2, #3" 0    # jumped over
expect_line "movs  r2, #1" 1    # before the fault
expect_line "ldr   r0, [r4]" 1  # the fault
expect_line "movs  r2, #2" 0    # after the fault
expect_line "movs  r2, #4" 0    # a branch target not taken
expect_line "movs  r0, #7" 1    # a function called
expect_line "movs  r0, #9" 0    # a function never called
grep -qx "FNDA:1,probe_called" <<<"$record" || fail "probe_called not hit"
grep -qx "FNDA:0,probe_never_called" <<<"$record" || fail "probe_never_called hit"
# The totals agree with the lines.
lf=$(grep -c '^DA:' <<<"$record"); lh=$(grep -c '^DA:[0-9]*,[1-9]' <<<"$record")
grep -qx "LF:$lf" <<<"$record" || fail "LF is not the $lf lines"
grep -qx "LH:$lh" <<<"$record" || fail "LH is not the $lh lines hit"
[ "$lh" -gt 5 ] && [ "$lh" -lt "$lf" ] || fail "implausible: $lh of $lf lines hit"
# Only the folder asked for.
grep '^SF:' "$work/probe.info" | grep -v -F "SF:$tree/firmware/test/" && fail "a file outside firmware/test"

# Code the linker left out has line-table rows too, at address 0: not counted.
product="$images/tickwell.elf"
printf '# tickwell coverage\nimage %s\n0x%08x\n' "$product" \
  $(( 0x$(arm-none-eabi-nm "$product" | awk '$3 == "main" {print $1}') & ~1 )) >"$work/product.cov"
"$tree/scripts/coverage-lcov" --image "$product" --under "$tree/firmware/Src" -o "$work/product.info" \
  "$work/product.cov" >/dev/null 2>&1 || fail "coverage-lcov failed on the product"
left_out=$(( $(grep -n "^bool i2c1_readByte(" "$tree/firmware/Src/i2c.cpp" | cut -d: -f1) + 1 ))
arm-none-eabi-nm "$product" | grep -q " i2c1_readByte$" && fail "test premise: the product holds i2c1_readByte"
awk -v f="SF:$tree/firmware/Src/i2c.cpp" '$0 == f {on=1} on && /^end_of_record/ {exit} on {print}' "$work/product.info" |
  grep -q "^DA:$left_out," && fail "line $left_out of i2c1_readByte, which the product lacks, is counted"

# Two runs of one image merge: each brings one function.
address() { printf '0x%08x\n' $(( 0x$(arm-none-eabi-nm "$probe" | awk -v s="$1" '$3 == s {print $1}') & ~1 )); }
printf '# tickwell coverage\nimage %s\n%s\n' "$probe" "$(address probe_called)" >"$work/a.cov"
printf '# tickwell coverage\nimage %s\n%s\n' "$probe" "$(address probe_never_called)" >"$work/b.cov"
printf '# tickwell coverage\nimage %s\n0x08000000\n' "$images/tickwell.elf" >"$work/other.cov"
lcov -o "$work/merged.info" "$work/a.cov" "$work/b.cov" "$work/other.cov" >"$work/out" 2>&1 || fail "merge failed"
grep -q "from 2 runs" "$work/out" || fail "the other image's file was not passed over: $(cat "$work/out")"
for f in probe_called probe_never_called; do
  grep -qx "FNDA:1,$f" "$work/merged.info" || fail "merged: $f not hit"
done
grep -qx "FNDA:0,main" "$work/merged.info" || fail "merged: main hit though no file has it"

# Bad input: one line, non-zero.
for bad in "not coverage" "# tickwell coverage
image $probe
0xZZ"; do
  printf '%s\n' "$bad" >"$work/bad.cov"
  if lcov -o "$work/bad.info" "$work/bad.cov" >"$work/out" 2>&1; then fail "accepted: $bad"; fi
  [ "$(wc -l <"$work/out")" -eq 1 ] || fail "not one line for a bad file: $(cat "$work/out")"
done
if lcov -o "$work/none.info" "$work/other.cov" >"$work/out" 2>&1; then fail "no file of the image, yet success"; fi
grep -q "no coverage file is of" "$work/out" || fail "no coverage of the image: $(cat "$work/out")"

[ $failures -eq 0 ] && echo "coverage-lcov: all checks passed"
exit $((failures > 0))

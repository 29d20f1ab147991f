#!/usr/bin/env bash
# make flash and make monitor with no board: stand-ins for st-flash, openocd
# and picocom on the PATH record their arguments, which must be exactly the
# commands a real board needs. The firmware is not rebuilt (-o firmware);
# a stand-in image sits in a scratch build folder.
set -uo pipefail
tree=${1:?usage: test_make_board.sh TREE}
work=$(mktemp -d "${TMPDIR:-/tmp}/tw-make-board.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/build"
printf 'image' >"$work/build/tickwell.bin"
for tool in st-flash openocd picocom; do
  # Each argument on its own line, so that quoting mistakes show.
  printf '#!/bin/sh\n{ echo "%s"; for a in "$@"; do echo "[$a]"; done; } >>"%s/calls"\n' "$tool" "$work" >"$work/bin/$tool"
  chmod +x "$work/bin/$tool"
done
failures=0

# check NAME EXPECTED-CALLS MAKE-ARGS...
check() {
  local name=$1 expected=$2
  shift 2
  rm -f "$work/calls"
  if ! PATH="$work/bin:$PATH" make -s -C "$tree" -o firmware BUILD="$work/build" "$@" >"$work/out" 2>&1; then
    echo "FAIL $name: make failed:"; cat "$work/out"; failures=$((failures + 1)); return
  fi
  if [ "$(cat "$work/calls" 2>/dev/null)" != "$expected" ]; then
    echo "FAIL $name: expected"; echo "$expected"; echo "got"; cat "$work/calls" 2>/dev/null
    failures=$((failures + 1))
  fi
}

# check_refused NAME MESSAGE MAKE-ARGS...: make fails, saying MESSAGE, calling nothing.
check_refused() {
  local name=$1 message=$2
  shift 2
  rm -f "$work/calls"
  if PATH="$work/bin:$PATH" make -s -C "$tree" -o firmware BUILD="$work/build" "$@" >"$work/out" 2>&1; then
    echo "FAIL $name: make succeeded"; failures=$((failures + 1)); return
  fi
  if ! grep -qF -- "$message" "$work/out" || [ -e "$work/calls" ]; then
    echo "FAIL $name: wanted '$message' and no tool called, got:"; cat "$work/out"; failures=$((failures + 1))
  fi
}

bin=$work/build/tickwell.bin
check "st-flash" "st-flash
[--reset]
[write]
[$bin]
[0x08000000]" flash
check "openocd" "openocd
[-f]
[interface/stlink.cfg]
[-f]
[target/stm32f1x.cfg]
[-c]
[program $bin verify reset exit 0x08000000]" flash PROBE=openocd
check "picocom on the default port" "picocom
[-b]
[115200]
[/dev/ttyUSB0]" monitor
check "picocom on another port" "picocom
[-b]
[115200]
[/dev/ttyACM1]" monitor PORT=/dev/ttyACM1

check_refused "unknown probe" "PROBE=jlink is not a probe" flash PROBE=jlink
check_refused "st-flash missing" "tw-no-st-flash not found: install Debian's stlink-tools" flash ST_FLASH=tw-no-st-flash
check_refused "openocd missing" "tw-no-openocd not found: install Debian's openocd" flash PROBE=openocd OPENOCD=tw-no-openocd
check_refused "picocom missing" "tw-no-picocom not found: install Debian's picocom" monitor PICOCOM=tw-no-picocom
rm -f "$bin"
check_refused "no image" "no image at $bin" flash

[ "$failures" -eq 0 ] && echo "make flash and make monitor: all commands as expected"
exit $((failures > 0))

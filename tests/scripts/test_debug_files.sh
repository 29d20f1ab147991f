#!/usr/bin/env bash
# One-command debugging and the IDE's debug set-up: make debug's session in
# batch mode (the emulator held at its reset vector, gdb-multiarch with the
# shipped script: break main, continue, p $pc, the script's reset, p $pc; the
# emulator ended once gdb quits), the register description by the schema's
# rules (and the check refuses a broken one), and the VS Code files: JSON,
# the paths they name there after a build, the Makefile's port.
set -uo pipefail
tree=${1:?usage: test_debug_files.sh TREE SIM FIRMWARE-DIR SVD}
sim=${2:?} firmware=${3:?} svd=${4:?}
work=$(mktemp -d "${TMPDIR:-/tmp}/tw-debug-files.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

# Run from make test SANITIZE=1, the outer make's variables would reach the make here.
unset MAKEFLAGS MFLAGS MAKELEVEL

# 1. make debug in batch mode (the build is the caller's: -o run-build).
cat >"$work/session.gdb" <<'GDB'
break main
continue
p $pc
reset
p $pc
GDB
timeout 120 make -C "$tree" --no-print-directory -o run-build debug GDB_PORT=0 SIM_BINARY="$sim" \
  ELF_IMAGE="$firmware/tickwell.elf" SIM_ARGS=--fast GDB_ARGS="-batch -x $work/session.gdb" >"$work/out" 2>&1 ||
  fail "make debug failed"
grep -q "^Breakpoint 1, main () at .*main.cpp" "$work/out" || fail "make debug: no stop at main"
grep -q '^\$1 = .* <main()+[0-9]*>$' "$work/out" || fail "make debug: p \$pc is not in main"
grep -q '^\$2 = .* <Reset_Handler>$' "$work/out" || fail "make debug: after reset, p \$pc is not the reset vector"
port=$(sed -n 's/^tickwell-sim: GDB server listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/out")
if [ -z "$port" ]; then
  fail "make debug: the emulator did not say where it listens"
elif (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  fail "make debug: the emulator still serves port $port after gdb quit"
fi
[ "$failures" -eq 0 ] || cat "$work/out"

# A Ctrl-C on make debug's terminal stops the core and reaches gdb alone:
# the session goes on, and make ends well when gdb quits.
python3 - "$tree" "$sim" "$firmware/tickwell.elf" <<'PY' || fail "make debug with a Ctrl-C"
import os, pty, select, sys, time
tree, sim, image = sys.argv[1:]
pid, fd = pty.fork()
if pid == 0:
    os.execvp("make", ["make", "-s", "-C", tree, "-o", "run-build", "debug", "GDB_PORT=0", f"SIM_BINARY={sim}",
                       f"ELF_IMAGE={image}", "SIM_ARGS=--fast", "GDB_ARGS=-nx"])
seen = ""
def until(text, seconds=30):
    global seen
    end = time.time() + seconds
    while time.time() < end and text not in seen:
        if select.select([fd], [], [], 0.2)[0]:
            try:
                data = os.read(fd, 65536)
            except OSError:
                break
            seen += data.decode(errors="replace")
    found = text in seen
    seen = seen[seen.find(text) + len(text):] if found else ""
    return found
ok = until("(gdb) ")
os.write(fd, b"continue\n")
ok = ok and until("Continuing.")
time.sleep(0.5)
os.write(fd, b"\x03")
ok = ok and until("Program received signal SIGINT") and until("(gdb) ")
os.write(fd, b"p 6 * 7\n")
ok = ok and until("= 42")
os.write(fd, b"quit\n")
until("no such text", 5)
_, status = os.waitpid(pid, 0)
if not ok or status != 0:
    print(f"stopped at: {'' if ok else 'a prompt or a stop never seen; '}make's status {status}")
    sys.exit(1)
PY

# 2. The register description, and the check on a broken one.
python3 "$tree/tests/scripts/check_svd.py" "$svd" || fail "$svd by the schema's rules"
sed '0,/<bitOffset>1<\/bitOffset>/s//<bitOffset>0<\/bitOffset>/' "$svd" >"$work/overlap.svd"
# (The check fails on these: its report is what is looked at.)
check_broken() { python3 "$tree/tests/scripts/check_svd.py" "$1" >"$work/report" && return 1; grep -q "$2" "$work/report"; }
check_broken "$work/overlap.svd" "RCC.CR: fields HSION and HSIRDY overlap" || fail "check_svd.py passed two fields on one bit"
sed '0,/<name>CFGR<\/name>/s//<name>CR<\/name>/' "$svd" >"$work/twice.svd"
check_broken "$work/twice.svd" "RCC: two registers named CR" || fail "check_svd.py passed two registers of one name"
head -n -2 "$svd" >"$work/cut.svd"  # no closing </peripherals> and </device>
check_broken "$work/cut.svd" "cut.svd: no element found" || fail "check_svd.py passed a cut file"

# 3. The VS Code files.
python3 - "$tree" "$firmware" "$svd" <<'PY' || fail "VS Code files"
import json, os, re, sys
tree, firmware, svd = sys.argv[1:]
faults = []
port = re.search(r"^GDB_PORT\s*\?=\s*(\d+)$", open(f"{tree}/Makefile").read(), re.M).group(1)
def where(path):
    """A path as VS Code resolves it, with build/ where this build put it."""
    path = path.replace("${workspaceFolder}", tree)
    if path == f"{tree}/build/tickwell.elf":
        return f"{firmware}/tickwell.elf"
    if path == f"{tree}/build/tickwell.svd":
        return svd
    return path
launch = json.load(open(f"{tree}/.vscode/launch.json"))
tasks = json.load(open(f"{tree}/.vscode/tasks.json"))
labels = {t["label"]: t for t in tasks["tasks"]}
for c in launch["configurations"]:
    name = c.get("name")
    expected = {"type": "cortex-debug", "request": "launch", "servertype": "external",
                "gdbTarget": f"localhost:{port}", "gdbPath": "gdb-multiarch"}
    faults += [f"{name}: {k} is {c.get(k)!r}, not {v!r}" for k, v in expected.items() if c.get(k) != v]
    for key in ("executable", "svdFile"):
        if not os.path.isfile(where(c.get(key, ""))):
            faults.append(f"{name}: {key} {c.get(key)!r} is no file after a build")
    for command in c.get("overrideLaunchCommands", []):
        if command.startswith("source ") and not os.path.isfile(where(command[len("source "):])):
            faults.append(f"{name}: no {command}")
    for key in ("preLaunchTask", "postDebugTask"):
        if key in c and c[key] not in labels:
            faults.append(f"{name}: {key} {c[key]!r} is no task in tasks.json")
server = labels.get(launch["configurations"][0].get("preLaunchTask"), {})
if server.get("command") != "make" or "debug-server" not in server.get("args", []):
    faults.append(f"the server task does not run make debug-server: {server}")
if f"GDB_PORT={port}" not in server.get("args", []):
    faults.append(f"the server task does not serve port {port}: {server.get('args')}")
ends = server.get("problemMatcher", {}).get("background", {}).get("endsPattern", "")
if not re.search(ends, f"tickwell-sim: GDB server listening on 127.0.0.1:{port}"):
    faults.append(f"the server task's endsPattern {ends!r} misses the emulator's line for port {port}")
for f in faults:
    print(f)
sys.exit(1 if faults else 0)
PY

[ "$failures" -eq 0 ] && echo "make debug, the register description and the VS Code files: as expected"
exit $((failures > 0))

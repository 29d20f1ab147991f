#!/usr/bin/env bash
# Where make builds: a tree copied with its build/ reconfigures instead of
# failing on CMake's cache of the old path, and a read-only tree builds into
# a folder under $TMPDIR. Checked on the Makefile's own helpers, with a tiny
# CMake project and a copy of the Makefile, so that it stays fast.
set -uo pipefail
tree=${1:?usage: test_build_dir.sh TREE}
work=$(mktemp -d "${TMPDIR:-/tmp}/tw-build-dir.XXXXXX")
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
chmod 755 "$work"
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
cache_dir() { sed -n 's/^CMAKE_CACHEFILE_DIR:INTERNAL=//p' "$1/CMakeCache.txt"; }

# 1. A tree copied with its build folder.
mkdir -p "$work/first/src"
printf 'cmake_minimum_required(VERSION 3.20)\nproject(probe NONE)\n' >"$work/first/src/CMakeLists.txt"
"$tree/scripts/configure" "$work/first/src" "$work/first/build" >/dev/null || fail "configure of a fresh folder"
touch "$work/first/build/kept"
"$tree/scripts/configure" "$work/first/src" "$work/first/build" >/dev/null 2>&1 || fail "reconfigure in place"
[ -e "$work/first/build/kept" ] || fail "a cache of this very tree was thrown away"
cp -a "$work/first" "$work/copy"
# The fault being guarded against: plain CMake refuses the copied cache.
cmake -S "$work/copy/src" -B "$work/copy/build" >/dev/null 2>&1 && fail "plain cmake accepted a copied cache (test premise)"
"$tree/scripts/configure" "$work/copy/src" "$work/copy/build" >/dev/null 2>"$work/err" || { fail "configure of the copy"; cat "$work/err"; }
[ "$(cache_dir "$work/copy/build")" = "$work/copy/build" ] || fail "the copy's cache still names $(cache_dir "$work/copy/build")"
grep -q "configuring it afresh" "$work/err" || fail "no note that the copy was configured afresh"
[ "$(cache_dir "$work/first/build")" = "$work/first/build" ] || fail "the original's cache changed"

# 2. Where the Makefile builds, in a writable and in a read-only tree.
mkdir -p "$work/tree" "$work/tmp"
chmod 1777 "$work/tmp"
cp -a "$tree/Makefile" "$tree/scripts" "$work/tree/"
sim_path() { grep -o '[^ ]*/tickwell-sim' <<<"$1" | head -1; }
out=$(make -n -C "$work/tree" run 2>&1)
[ "$(sim_path "$out")" = "$work/tree/build/tickwell-sim" ] || fail "writable tree: built at '$(sim_path "$out")'"

rm -rf "$work/tree/build"
chmod -R a-w "$work/tree"
as_reader=()
if [ "$(id -u)" -eq 0 ]; then
  # Root writes anywhere; a read-only tree is read-only to everyone else.
  command -v setpriv >/dev/null || { echo "setpriv is missing: cannot drop root"; exit 77; }
  as_reader=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
out=$(TMPDIR="$work/tmp" "${as_reader[@]}" make -n -C "$work/tree" run 2>&1)
built=$(sim_path "$out")
case $built in
  "$work/tmp/tickwell-build-"*/tickwell-sim) ;;
  *) fail "read-only tree: built at '$built'"; echo "$out" ;;
esac
[ -e "$work/tree/build" ] && fail "a build folder appeared in the read-only tree"

[ "$failures" -eq 0 ] && echo "build folders: copied tree reconfigured, read-only tree builds under \$TMPDIR"
exit $((failures > 0))

#!/usr/bin/env bash
# Builds the 32-bit Windows program and its tests with MinGW-w64 and runs them under Wine, headless.
# Fails on any failure.
#
# usage: tools/ci/windows.sh [buildDir]     (default: build-win)
# needs: cmake, g++-mingw-w64-i686, wine, wine32:i386 (dpkg --add-architecture i386 first)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(realpath -m "${1:-$root/build-win}")"
jobs="$(nproc)"
started=$(date +%s)
step() { printf '\n==== windows: %s (%ss)\n' "$1" "$(( $(date +%s) - started ))"; }

# A prefix of our own inside the build directory; no display, no Mono or Gecko installers.
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

step "configure"
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
  -DPENUMBRAX_WERROR=ON -DPENUMBRAX_TESTS=ON

step "wine prefix"
mkdir -p "$WINEPREFIX"
wineboot -i
wineserver -w  # the prefix is complete only once the server has gone

step "build (test discovery runs the test program under wine)"
cmake --build "$build" -j "$jobs"

imports="$(i686-w64-mingw32-objdump -p "$build/penumbrax.exe" | awk '/DLL Name:/ {print $3}' | sort)"
if [[ "$imports" != $'KERNEL32.dll\nmsvcrt.dll' ]]; then
  echo "penumbrax.exe needs DLLs beyond the system's own:" "${imports//$'\n'/ }" >&2
  exit 1
fi

step "unit and end-to-end tests"
# Wine has been seen, once in many runs, to crash a test program on its way out after all its
# tests passed; a test that fails is run once more, so only a failure that repeats fails the step.
ctest --test-dir "$build" --output-on-failure -j "$jobs" --repeat until-pass:2

# The tests cannot press Ctrl-C; Wine turns a SIGINT to the program into the console's Ctrl-C.
step "interrupt"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
awk '!done && /^[ \t]*[0-9]/ { print 100000; done = 1; next } { print }' \
  "$root/scenes/cornell.txt" >"$scratch/model.txt"
(cd "$scratch" && exec wine "$build/penumbrax.exe" model.txt >output.txt) &
program=$!
for _ in $(seq 600); do
  [[ -s "$scratch/output.txt" && -f "$scratch/model.txt.ppm" ]] && break
  sleep 0.1
done
sleep 0.5
kill -INT "$program"
(sleep 60 && kill -KILL "$program" 2>/dev/null) &  # an ignored interrupt must not hang the run
watchdog=$!
interruptStatus=0
wait "$program" || interruptStatus=$?
kill "$watchdog" 2>/dev/null || true
pixelBytes="$(awk '!/^[ \t]*(#|$)/ { lines++ } lines == 2 { print $1 * $2 * 3; exit }' "$scratch/model.txt")"
if [[ $interruptStatus -ne 0 ]] ||
   ! cmp -s <(tr -d '\r' <"$scratch/output.txt" | tail -c 13) <(printf '\ninterrupted\n') ||
   [[ "$(ls "$scratch")" != $'model.txt\nmodel.txt.ppm\noutput.txt' ]] ||
   [[ "$(head -c 2 "$scratch/model.txt.ppm")" != P6 ]] ||
   (( $(stat -c %s "$scratch/model.txt.ppm") <= pixelBytes )); then
  echo "interrupt: status $interruptStatus, files: $(ls "$scratch" | tr '\n' ' ')" >&2
  od -c "$scratch/output.txt" | tail -4 >&2
  exit 1
fi
echo "interrupted with status 0, the last complete save kept"

step "done"

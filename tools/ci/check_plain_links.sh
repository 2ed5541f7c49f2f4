#!/usr/bin/env bash
# Fails when the given Linux program needs a shared library beyond the C and C++ runtimes (a
# build without the optional image libraries must need nothing else).
#
# usage: tools/ci/check_plain_links.sh path/to/penumbrax
set -euo pipefail
needed="$(objdump -p "$1" | awk '/NEEDED/ {print $2}' | sort)"
extra="$(echo "$needed" | grep -v -E '^(libc|libm|libstdc\+\+|libgcc_s|libpthread|ld-linux[^ ]*)\.so' || true)"
if [ -n "$extra" ]; then
  echo "$1 needs libraries beyond the standard ones:" $extra >&2
  exit 1
fi
echo "$1 needs only:" $needed

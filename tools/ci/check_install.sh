#!/usr/bin/env bash
# Installs a build into a scratch prefix and checks what arrives: every program the build made,
# a manual page for each that man renders without a warning, and the documentation.
#
# usage: tools/ci/check_install.sh buildDir prefix
# needs: cmake, man (man-db)
set -euo pipefail
build="$1"
prefix="$2"
cmake --install "$build" --prefix "$prefix" >/dev/null
status=0
for program in penumbrax penumbrax-mpi penumbrax-import; do
  [[ -x "$build/$program" || -x "$build/tools/import/$program" ]] || continue
  if [[ ! -x "$prefix/bin/$program" ]]; then
    echo "not installed: bin/$program"; status=1; continue
  fi
  page="$prefix/share/man/man1/$program.1"
  if [[ ! -f "$page" ]]; then
    echo "no manual page: $page"; status=1; continue
  fi
  warnings=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
  if [[ -n "$warnings" ]]; then
    echo "man warns about $page:"; echo "$warnings"; status=1
  fi
  MANWIDTH=80 man -E UTF-8 -l "$page" 2>/dev/null | grep -q "^NAME" || { echo "no NAME in $page"; status=1; }
done
for document in README.md docs/import.md docs/windows.md docs/cornell.png; do
  [[ -f "$prefix/share/doc/penumbrax/$document" ]] || { echo "not installed: $document"; status=1; }
done
[[ $status -eq 0 ]] && echo "install: programs, manual pages and documentation in place"
exit $status

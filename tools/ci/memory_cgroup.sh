#!/usr/bin/env bash
# Runs models that take much memory (a fan whose octree grows deep, a 4000 x 4000 image) inside a
# memory-limited control group, where the kernel ends a process that goes past the limit (status
# 137) instead of failing an allocation. Each run must finish or end with "storage allocation
# error"; a kill fails the check. The group is made below the shell's own group where the memory
# controller allows that (cgroup v1, or v2 with the controller delegated), else below the root of
# the hierarchy. Where no group can be made (no rights, no controller) it prints a note and passes.
#
# usage: tools/ci/memory_cgroup.sh path/to/penumbrax scratch-directory
# The scratch directory should not be on tmpfs: files there count against the group's limit.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 path/to/penumbrax scratch-directory" >&2
  exit 2
fi
binary=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
scratch=$2
root="$(cd "$(dirname "$0")/../.." && pwd)"
mkdir -p "$scratch"
scratch=$(cd "$scratch" && pwd)

skip() {
  echo "memory_cgroup: skipped: $1"
  exit 0
}

# The mount point of the memory controller's hierarchy and the shell's group in it.
mount_of() {  # type (cgroup2 or cgroup)
  awk -v type="$1" '{
    for (i = 7; i <= NF && $i != "-"; i++) {}
    if ($(i + 1) != type) next
    if (type == "cgroup" && ("," $(i + 3) ",") !~ /,memory,/) next
    print $5; exit
  }' /proc/self/mountinfo
}
version=""
if v1=$(mount_of cgroup) && [ -n "$v1" ]; then
  version=1
  mount=$v1
  own=$(awk -F: '("," $2 ",") ~ /,memory,/ { print $3; exit }' /proc/self/cgroup)
  limit_file=memory.limit_in_bytes
elif v2=$(mount_of cgroup2) && [ -n "$v2" ] && grep -qw memory "$v2/cgroup.controllers" 2>/dev/null; then
  version=2
  mount=$v2
  own=$(awk -F: '$1 == "0" && $2 == "" { print $3; exit }' /proc/self/cgroup)
  limit_file=memory.max
else
  skip "no memory controller mounted"
fi

group=""
for parent in "$mount${own%/}" "$mount"; do
  candidate="$parent/penumbrax-ci-$$"
  if mkdir "$candidate" 2>/dev/null; then
    if [ ! -e "$candidate/$limit_file" ] && [ "$version" = 2 ]; then
      echo +memory > "$parent/cgroup.subtree_control" 2>/dev/null || true
    fi
    if [ -w "$candidate/$limit_file" ]; then
      group=$candidate
      break
    fi
    rmdir "$candidate" 2>/dev/null || true
  fi
done
[ -n "$group" ] || skip "no memory-limited cgroup can be made under $mount${own%/} or $mount"
trap 'rmdir "$group" 2>/dev/null || true' EXIT
echo "memory_cgroup: cgroup v$version group $group"

python3 "$root/bench/stress_models.py" fan 2000 100 "$scratch/fan2000.txt"
failures=0
# limit (MB), then the arguments
check() {
  local limit=$1
  shift
  echo $((limit << 20)) > "$group/$limit_file"
  local status=0
  (cd "$scratch" && sh -c 'echo $$ > "$0/cgroup.procs" && exec "$@"' "$group" "$binary" "$@" \
    > "$scratch/out.txt" 2> "$scratch/errors.txt") || status=$?
  local ending
  ending=$(tr '\r' '\n' < "$scratch/out.txt" | tail -n 1)
  echo "memory_cgroup: ${limit} MB: $* -> status $status: $ending"
  if [ "$status" = 0 ] && [ "$ending" = "finished" ]; then
    return
  fi
  if [ "$status" = 1 ] && [ "$ending" = "*** execution failed:  storage allocation error" ]; then
    return
  fi
  echo "memory_cgroup: FAILED (137: killed by the kernel for going past the limit)" >&2
  cat "$scratch/errors.txt" >&2
  failures=$((failures + 1))
}

check 96 --size 200x150 --iterations 2 --output fan.ppm fan2000.txt
check 96 --seed 1 --size 200x150 --iterations 2 --output fan-seeded.ppm fan2000.txt
check 300 --size 4000x4000 --iterations 1 --output cornell-300.ppm "$root/scenes/cornell.txt"
check 512 --size 4000x4000 --iterations 1 --output cornell-512.ppm "$root/scenes/cornell.txt"
rm -f "$scratch"/*.ppm
[ "$failures" = 0 ]

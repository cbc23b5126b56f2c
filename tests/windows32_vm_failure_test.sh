#!/bin/bash
# tests/windows32_vm.sh fails with one clear line, and never hangs, where
# the machine never comes up (a kernel that is not one) or its guest dies
# before the tests (a root file system that does not mount).  The machine
# is the one in CACHE, which windows_i686 made, altered in a copy.
#
#   tests/windows32_vm_failure_test.sh CACHE TREE SOURCE CTEST
set -euo pipefail
cache=$1 tree=$2 source=$3 ctest=$4
here=$(dirname "$(realpath "$0")")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

expect_failure() {  # case, expected words; runs the script on $work/cache
  local output status=0
  output=$(timeout 300 bash "$here/windows32_vm.sh" "$work/cache" "$tree" "$source" "$ctest" 2>&1) || status=$?
  if [ $status -ne 1 ] || ! grep -q "^windows_i686: $2" <<<"$output"; then
    echo "$1: status $status, not 1 with \"windows_i686: $2\":" >&2
    echo "$output" | tail -n 5 >&2
    exit 1
  fi
  echo "$1: $(grep "^windows_i686: " <<<"$output" | tail -n 1)"
}

mkdir "$work/cache"
cp "$cache/packages" "$cache/initrd.gz" "$work/cache/"
truncate -s 1M "$work/cache/root.img"
echo "not a kernel" >"$work/cache/vmlinuz"
expect_failure "a kernel that is not one" "the machine stopped before its tests ended"
cp "$cache/vmlinuz" "$work/cache/"
expect_failure "a root file system that does not mount" "the machine stopped before its tests ended"

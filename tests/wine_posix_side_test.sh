#!/bin/bash
# Runs the 64-bit Windows program under wine on what only the POSIX side
# can make: a link to a FIFO that has a reader, which must be written
# through; and, run by a plain user, another user's file of mode 0644,
# which must be refused as the C runtime's open refuses it, changing
# nothing.  The plain-user case needs root, to set it up, and setpriv.
#   tests/wine_posix_side_test.sh WORDGEN_EXE WINE WINEPREFIX
set -u
exe=$(realpath "$1") wine=$2 prefix=$(realpath -m "$3")
passed=0 failed=0
check() {  # what, then a command that must succeed
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    echo "FAILED: $what" >&2
    failed=$((failed + 1))
  fi
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Whether FILE holds 1,500 lines of the list's shapes, each ending in CR LF.
is_whole_list() {
  [ "$(wc -l <"$1")" -eq 1500 ] &&
    [ "$(grep -c $'^x\\?\\(0\\|[1-9][0-9]*\\)\r$' "$1")" -eq 1500 ]
}

mkdir "$work/fifo"
mkfifo "$work/fifo/pipe"
ln -s pipe "$work/fifo/input.txt"
timeout 30 cat "$work/fifo/pipe" >"$work/fifo.out" &
reader=$!
(cd "$work/fifo" && WINEPREFIX=$prefix WINEDEBUG=-all "$wine" "$exe")
check "a link to a FIFO: the run succeeds" [ $? -eq 0 ]
wait $reader
check "a link to a FIFO: the reader gets the whole list" \
  is_whole_list "$work/fifo.out"
check "a link to a FIFO: it stays a link to a FIFO" \
  test -L "$work/fifo/input.txt" -a -p "$work/fifo/pipe"

if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  user=$work/user
  chmod 755 "$work"
  mkdir "$user"
  cp "$exe" "$user/wordgen.exe"
  echo old >"$user/input.txt"
  chmod 644 "$user/input.txt"
  chown 65534:65534 "$user"
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups
    env HOME="$user" WINEPREFIX="$user/prefix" WINEDEBUG=-all)
  (cd "$user" && "${as_user[@]}" "$wine" wineboot --init >/dev/null 2>&1)
  check "another user's file: the plain user's own wine prefix" [ $? -eq 0 ]
  (cd "$user" && "${as_user[@]}" "$wine" wordgen.exe >"$work/out" 2>"$work/err")
  check "another user's file: the run fails" [ $? -eq 1 ]
  check "another user's file: the reason" \
    [ "$(cat "$work/err")" = $'wordgen: input.txt: Permission denied\r' ]
  check "another user's file: its content stays" \
    [ "$(cat "$user/input.txt")" = old ]
  check "another user's file: its owner stays" \
    [ "$(stat -c %u "$user/input.txt")" -eq 0 ]
else
  echo "the plain-user case is skipped: it needs root and setpriv"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

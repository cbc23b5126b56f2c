#!/bin/bash
# Runs the 64-bit Windows program under wine on what only the POSIX side
# can make or see, where it must do what the C runtime's "w" open does:
# write through a link to a FIFO that has a reader; create the missing
# file a link leads to; keep each file's mode and owner, run by root and
# by a plain user; refuse another user's file of mode 0644 to a plain user,
# changing nothing; and report a full disk.  The cases of other users need
# root and setpriv; the full disk needs a mount namespace.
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
export WINEPREFIX=$prefix WINEDEBUG=-all

# Runs the program in the directory $1, its stderr in $work/err.
run_in() { (cd "$1" && "$wine" "$exe" 2>"$work/err"); }

# Whether FILE holds 1,500 lines of the list's shapes, each ending in CR LF.
is_whole_list() {
  [ -f "$1" ] && [ "$(wc -l <"$1")" -eq 1500 ] &&
    [ "$(grep -c $'^x\\?\\(0\\|[1-9][0-9]*\\)\r$' "$1")" -eq 1500 ]
}

mkdir "$work/fifo"
mkfifo "$work/fifo/pipe"
ln -s pipe "$work/fifo/input.txt"
timeout 30 cat "$work/fifo/pipe" >"$work/fifo.out" &
reader=$!
run_in "$work/fifo"
check "a link to a FIFO: the run succeeds" [ $? -eq 0 ]
wait $reader
check "a link to a FIFO: the reader gets the whole list" \
  is_whole_list "$work/fifo.out"
check "a link to a FIFO: it stays a link to a FIFO" \
  test -L "$work/fifo/input.txt" -a -p "$work/fifo/pipe"

mkdir "$work/dangling"
ln -s missing.txt "$work/dangling/input.txt"
run_in "$work/dangling"
check "a link to a missing file: the run succeeds" [ $? -eq 0 ]
check "a link to a missing file: that file gets the list" \
  is_whole_list "$work/dangling/missing.txt"
check "a link to a missing file: the link stays" \
  test -L "$work/dangling/input.txt"

# Each mode, and another user's file, is kept over two runs.
for case in 0600:0 0640:0 4755:0 0644:65534; do
  mode=${case%:*} owner=${case#*:}
  dir=$work/mode-$mode-$owner
  mkdir "$dir"
  echo old >"$dir/input.txt"
  chmod "$mode" "$dir/input.txt"
  if [ "$owner" -ne 0 ]; then
    [ "$(id -u)" -eq 0 ] || continue
    chown "$owner:$owner" "$dir/input.txt"
  fi
  run_in "$dir" && run_in "$dir"
  check "mode $mode, owner $owner: both runs succeed" [ $? -eq 0 ]
  check "mode $mode, owner $owner: the list" is_whole_list "$dir/input.txt"
  check "mode $mode, owner $owner: mode and owner stay" \
    [ "$(stat -c %a:%u:%g "$dir/input.txt")" = "${mode#0}:$owner:$owner" ]
done

if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  user=$work/user
  chmod 755 "$work"
  mkdir "$user"
  cp "$exe" "$user/wordgen.exe"
  echo old >"$user/input.txt"
  chmod 644 "$user/input.txt"
  mkdir "$user/shared"
  echo old >"$user/shared/input.txt"
  chmod 666 "$user/shared/input.txt"
  chown 65534:65534 "$user" "$user/shared"
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups
    env HOME="$user" WINEPREFIX="$user/prefix")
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
  (cd "$user/shared" && "${as_user[@]}" "$wine" ../wordgen.exe)
  check "root's file of mode 0666, for a plain user: the run succeeds" \
    [ $? -eq 0 ]
  check "root's file of mode 0666, for a plain user: the list" \
    is_whole_list "$user/shared/input.txt"
  check "root's file of mode 0666, for a plain user: mode and owner stay" \
    [ "$(stat -c %a:%u "$user/shared/input.txt")" = 666:0 ]
else
  echo "the plain-user cases are skipped: they need root and setpriv"
fi

# A disk too small for the list.  Wine's server opens the files, so it
# must start in the mount namespace that has the small disk: the one left
# from the runs above is waited for first.
full=$work/full
mkdir "$full"
if unshare --mount true 2>/dev/null; then
  wineserver=$(dirname "$(realpath "$(command -v "$wine")")")/wineserver
  [ -x "$wineserver" ] || wineserver=wineserver
  "$wineserver" -w
  unshare --mount sh -c 'mount -t tmpfs -o size=8k tmpfs "$1" &&
    cd "$1" && echo old >input.txt && "$2" "$3" 2>"$4"' \
    sh "$full" "$wine" "$exe" "$work/err"
  check "a full disk: the run fails" [ $? -eq 1 ]
  check "a full disk: the reason" \
    [ "$(cat "$work/err")" = $'wordgen: input.txt: No space left on device\r' ]
else
  echo "the full-disk case is skipped: it needs a mount namespace"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

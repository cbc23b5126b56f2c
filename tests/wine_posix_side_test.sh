#!/bin/bash
# Runs the 64-bit Windows program under wine on what only the POSIX side
# can make or see, where it must do what the C runtime's "w" open does:
# write through a link to a FIFO that has a reader; create the missing
# file a link leads to; keep each file's mode and owner, run by root and
# by a plain user; refuse another user's file of mode 0644 to a plain user,
# changing nothing; and report a full disk.  With the clock stopped at the
# README's second it writes the list worked out for that second.  The
# cases of other users need root and setpriv, the full disk a mount
# namespace, the stopped clock libfaketime: where one cannot run, the
# others still do, and the test exits 77, which ctest counts as skipped.
#   tests/wine_posix_side_test.sh WORDGEN_EXE WINE WINEPREFIX DATA
set -u
exe=$(realpath "$1") wine=$2 prefix=$(realpath -m "$3") data=$4
passed=0 failed=0 skipped=()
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
export WINEPREFIX=$prefix WINEDEBUG=-all
# One wine server for the prefix, which stays until the end: a run under
# the stopped clock must not start one, which would run under it too.
wineserver=$(dirname "$(realpath "$(command -v "$wine")")")/wineserver
[ -x "$wineserver" ] || wineserver=wineserver
"$wineserver" -w
"$wineserver" -p
trap '"$wineserver" -k 2>/dev/null; rm -rf "$work"' EXIT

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

# With the clock stopped.
if command -v faketime >/dev/null; then
  mkdir "$work/clock"
  (cd "$work/clock" &&
    TZ=UTC timeout 120 faketime -f '2026-01-01 00:00:00' "$wine" "$exe")
  check "a stopped clock: the run succeeds" [ $? -eq 0 ]
  sed 's/$/\r/' "$data/second-1767225600.txt" >"$work/clock.expected"
  check "a stopped clock: the list of its second" \
    cmp -s "$work/clock/input.txt" "$work/clock.expected"
else
  skipped+=("the stopped clock needs faketime")
fi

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
  skipped+=("the plain-user cases need root and setpriv")
fi

# A disk too small for the list.  Wine's server opens the files, so it
# must start in the mount namespace that has the small disk: the one left
# from the runs above is stopped first.
full=$work/full
mkdir "$full"
if unshare --mount true 2>/dev/null; then
  "$wineserver" -k
  "$wineserver" -w
  unshare --mount sh -c 'mount -t tmpfs -o size=8k tmpfs "$1" &&
    cd "$1" && echo old >input.txt && "$2" "$3" 2>"$4"' \
    sh "$full" "$wine" "$exe" "$work/err"
  check "a full disk: the run fails" [ $? -eq 1 ]
  check "a full disk: the reason" \
    [ "$(cat "$work/err")" = $'wordgen: input.txt: No space left on device\r' ]
else
  skipped+=("the full-disk case needs a mount namespace")
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ] || exit 1
if [ ${#skipped[@]} -gt 0 ]; then
  printf 'skipped: %s\n' "${skipped[@]}"
  exit 77
fi

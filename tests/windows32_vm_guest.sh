# The first process of the machine that tests/windows32_vm.sh starts: puts
# the test programs at the paths they had on the host, makes a 32-bit wine
# prefix, runs each program listed in /mnt/tests/programs, and the program
# and list named in /mnt/tests/clock with the clock stopped at that list's
# second (/mnt/tests/stopped_clock.so), and writes what each printed and
# its status to the second serial port, between the lines "wordgen-vm:
# begin NAME" and "wordgen-vm: end NAME STATUS", then "wordgen-vm: done".
# Then it powers the machine off.
b=/bin/busybox
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
$b mount -t proc proc /proc
$b mount -t sysfs sys /sys
$b mount -t devtmpfs dev /dev
$b mount -t tmpfs tmp /tmp
exec >/dev/ttyS1 2>&1

# Copied, not mounted over: no directory of the machine is hidden.  The root
# file system's writes go to the host's snapshot, never to its image.
$b cp -a /mnt/tests/paths/. /

export HOME=/wordgen WINEPREFIX=/wordgen/prefix WINEARCH=win32 WINEDEBUG=-all
$b mkdir -p "$HOME"
cd "$HOME"

# Into a file, not to the serial port: on a terminal, wine's console would
# add its cursor movements.
run() {
  local label=$1 status=0
  shift
  "$@" </dev/null >/tmp/output 2>&1 || status=$?
  echo "wordgen-vm: begin $label"
  $b cat /tmp/output
  echo "wordgen-vm: end $label $status"
}

run prefix /usr/lib/wine/wine wineboot --init
# Then one wine server, which stays until the machine goes: a run under the
# stopped clock must not start one, which would run under it too.
/usr/lib/wine/wineserver -k
/usr/lib/wine/wineserver -w
/usr/lib/wine/wineserver -p
while read -r name program; do
  run "$name" /usr/lib/wine/wine "$program"
done </mnt/tests/programs

# The list of 2026-01-01 00:00:00 UTC, second 1767225600, with the clock
# of the 32-bit wine stopped there.
stopped() {
  local exe=$1 list=$2 cr
  cr=$(printf '\r')
  $b mkdir -p /tmp/clock && cd /tmp/clock &&
    WORDGEN_STOPPED_CLOCK=1767225600 LD_PRELOAD=/mnt/tests/stopped_clock.so \
      /usr/lib/wine/wine "$exe" &&
    $b sed "s/\$/$cr/" "$list" | $b cmp - input.txt
}
read -r exe list </mnt/tests/clock
run stopped_clock stopped "$exe" "$list"
echo "wordgen-vm: done"
$b sync
$b poweroff -f

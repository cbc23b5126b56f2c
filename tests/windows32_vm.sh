#!/bin/bash
# Runs the 32-bit Windows program's tests on wine's 32-bit runtime, inside an
# emulated x86-64 machine: this machine's kernel may run no 32-bit code, and
# Debian's wine runs 32-bit programs only with its own 32-bit part.
#
#   tests/windows32_vm.sh CACHE TREE SOURCE CTEST
#
# CACHE keeps the machine (a Debian root file system with wine32 and a
# kernel), made from Debian's packages alone by mmdebstrap, and made again
# only where it is missing or its list of packages changed.  TREE is the
# i686 build tree, SOURCE the source tree, CTEST the ctest to run first in
# TREE (the checks of the executable).  The machine sees the tree's test
# programs at the paths they have here, makes a 32-bit wine prefix, runs
# the unit tests and the end-to-end tests (which check wordgen.exe's list
# against the lists of the seconds its run could have read, among others),
# runs wordgen.exe with the clock stopped at the README's second
# (tests/stopped_clock.c) and compares its list with the one worked out for
# that second, and hands
# back their output and status on its second serial port.  Exits 0 where every
# test passed; otherwise prints why, in one line, and exits 1.
set -euo pipefail
cache=$1 tree=$(realpath "$2") source=$(realpath "$3") ctest=$4
here=$(dirname "$(realpath "$0")")
fail() {
  echo "windows_i686: $*" >&2
  exit 1
}

# The executable's own checks, as without the machine.
(cd "$tree" && "$ctest" --output-on-failure) || fail "the executable's checks failed"

# 1. The machine: a root file system, its kernel, and an initrd that holds
#    only the modules that mount it.
packages="linux-image-amd64 tiny-initramfs busybox-static wine32:i386"
mkdir -p "$cache"
if [ ! -f "$cache/root.img" ] || [ "$(cat "$cache/packages" 2>/dev/null)" != "$packages" ]; then
  for tool in mmdebstrap mkfs.ext4 qemu-system-x86_64; do
    command -v "$tool" >/dev/null || fail "$tool is missing (Debian: mmdebstrap, e2fsprogs, qemu-system-x86)"
  done
  echo "windows_i686: making the machine in $cache (about 700 MB of Debian packages)"
  rm -rf "$cache/root" "$cache/packages" "$cache/root.img"
  # The host's own package sources, where it has them in this form.
  sources=()
  [ -f /etc/apt/sources.list.d/debian.sources ] && sources=(/etc/apt/sources.list.d/debian.sources)
  mmdebstrap --quiet --variant=essential --architectures=amd64,i386 \
    --include="${packages// /,}" bookworm "$cache/root" "${sources[@]}" ||
    fail "mmdebstrap could not make the root file system"
  release=$(ls "$cache/root/lib/modules")
  cp "$cache/root/boot/vmlinuz-$release" "$cache/vmlinuz"

  initrd=$(mktemp -d)
  modules="$cache/root/lib/modules/$release"
  # Each wanted module after the modules it needs, as modules.dep lists them.
  order=()
  add() {
    local module=$1 needed
    for needed in $(sed -n "s|^$module: *||p" "$modules/modules.dep"); do add "$needed"; done
    [[ " ${order[*]} " == *" $module "* ]] || order+=("$module")
  }
  for module in kernel/drivers/virtio/virtio_pci.ko kernel/drivers/block/virtio_blk.ko \
    kernel/crypto/crc32c_generic.ko kernel/fs/ext4/ext4.ko; do
    add "$module"
  done
  mkdir -p "$initrd/bin" "$initrd/proc" "$initrd/dev" "$initrd/root" "$initrd/modules"
  cp "$cache/root/bin/busybox" "$initrd/bin/"
  for module in "${order[@]}"; do cp "$modules/$module" "$initrd/modules/"; done
  printf '%s\n' "${order[@]##*/}" >"$initrd/modules/order"
  cat >"$initrd/init" <<'EOF'
#!/bin/busybox sh
# Mounts the root file system (vda) and the tests' disk (vdb), and hands
# over to the tests' script.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t devtmpfs dev /dev
for module in $(cat /modules/order); do insmod "/modules/$module"; done
mount /dev/vda /root && mkdir -p /root/mnt/tests && mount /dev/vdb /root/mnt/tests ||
  { echo "wordgen-vm: the disks did not mount"; poweroff -f; }
umount /proc /dev
exec switch_root /root /bin/busybox sh /mnt/tests/guest.sh
EOF
  chmod +x "$initrd/init"
  (cd "$initrd" && find . | "$cache/root/bin/busybox" cpio -o -H newc 2>/dev/null) | gzip -1 >"$cache/initrd.gz"
  rm -rf "$initrd"

  mkfs.ext4 -q -F -d "$cache/root" "$cache/root.img.new" 3G || fail "mkfs.ext4 could not make the image"
  rm -rf "$cache/root"
  mv "$cache/root.img.new" "$cache/root.img"
  echo "$packages" >"$cache/packages"
fi

# 2. The tests' disk, made afresh for each run: the guest's script and the
#    test programs at the paths they have here, where they look for each
#    other and for the test data.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
files=(
  "$tree/wordgen.exe"
  "$tree/tests/wordgen_unit_tests.exe"
  "$tree/tests/wordgen_e2e_tests.exe"
  "$source/tests/data/seed-1.txt"
  "$source/tests/data/second-1767225600.txt"
)
mkdir -p "$work/disk/paths"
cp "$here/windows32_vm_guest.sh" "$work/disk/guest.sh"
for file in "${files[@]}"; do
  [ -f "$file" ] || fail "$file is missing"
  mkdir -p "$work/disk/paths$(dirname "$file")"
  cp "$file" "$work/disk/paths$file"
done
printf '%s %s\n' wordgen_unit_tests "$tree/tests/wordgen_unit_tests.exe" \
  wordgen_e2e_tests "$tree/tests/wordgen_e2e_tests.exe" >"$work/disk/programs"
echo "$tree/wordgen.exe $source/tests/data/second-1767225600.txt" >"$work/disk/clock"
# libfaketime cannot stop the 32-bit wine's clock, whose calls take a 64-bit
# time: a clock of the tests' own can.
cc -m32 -shared -fPIC -O2 -o "$work/disk/stopped_clock.so" "$source/tests/stopped_clock.c" -ldl ||
  fail "cc -m32 could not build tests/stopped_clock.c (Debian: gcc-multilib)"
mkfs.ext4 -q -F -d "$work/disk" "$work/tests.img" 256M || fail "mkfs.ext4 could not make the tests' disk"

# 3. The machine runs, with KVM where it can be had, else emulated: TCG
#    without SMAP, which qemu 7.2's TCG gets wrong at wine's iretq.  The root
#    image is never written (snapshot), so a crash cannot spoil it.
accel=(-accel tcg -cpu max,-smap)
if [ -w /dev/kvm ] && timeout 10 qemu-system-x86_64 -accel kvm -cpu host -nodefaults \
  -display none -no-reboot -kernel "$cache/vmlinuz" -append "panic=-1 init=/bin/false" \
  -m 256 >/dev/null 2>&1; then
  accel=(-accel kvm -cpu host)
fi
: >"$work/console" >"$work/results"
status=0
timeout 1500 qemu-system-x86_64 "${accel[@]}" -m 3072 -smp 2 -nodefaults -display none \
  -no-reboot -kernel "$cache/vmlinuz" -initrd "$cache/initrd.gz" \
  -append "console=ttyS0 panic=-1" \
  -drive "file=$cache/root.img,if=virtio,format=raw,snapshot=on" \
  -drive "file=$work/tests.img,if=virtio,format=raw" \
  -serial "file:$work/console" -serial "file:$work/results" >"$work/qemu" 2>&1 || status=$?

# 4. What the machine handed back, and a verdict.  Its serial port ends
#    lines with CR LF.
tr -d '\r' <"$work/results" >"$work/output"
cat "$work/output"
ending() { tail -n 3 "$work/console" | tr -d '\r' | tr '\n' ' '; }
[ $status -eq 124 ] && fail "the machine did not finish within 25 minutes; its console ends: $(ending)"
grep -q '^wordgen-vm: done$' "$work/output" ||
  fail "the machine stopped before its tests ended (qemu status $status$(sed 's/^/: /' "$work/qemu" | tr '\n' ' ')); its console ends: $(ending)"
failed=$(sed -n 's/^wordgen-vm: end \(.*\) [1-9][0-9]*$/\1/p' "$work/output" | xargs)
[ -z "$failed" ] || fail "failed in the machine: $failed"
echo "windows_i686: every test passed on wine's 32-bit runtime (${accel[1]})"

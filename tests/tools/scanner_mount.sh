#!/bin/sh
# Run by the ctest entry axo_run_scanner_mount in a mount namespace of its own (unshare -m):
# an ext4 volume (a loop device over an image on a scratch tmpfs) and a tmpfs, a mount that is no
# volume, mounted below the scan root; then the script. Exits 77 where no volume can be made.
# Usage: scanner_mount.sh ROOT SCRATCH AXO_RUN SCRIPT
root=$1 scratch=$2
skip() { echo "qvtest: skipped axo_run_scanner_mount: $*"; exit 77; }
for mkfs in /usr/sbin/mkfs.ext4 /sbin/mkfs.ext4 ''; do [ -x "$mkfs" ] && break; done
[ -n "$mkfs" ] || skip "no mkfs.ext4 here (e2fsprogs)"
[ -e /dev/loop-control ] || skip "no loop devices here (/dev/loop-control)"
mount -t tmpfs -o size=32m none "$scratch" || skip "no tmpfs for the image"
out=$("$mkfs" -q -F "$scratch/vol.img" 16M 2>&1) || skip "mkfs.ext4: $out"
out=$(mount -t ext4 -o loop "$scratch/vol.img" "$root/mnt" 2>&1) || skip "mounting the loop volume: $out"
echo f > "$root/mnt/f"
mount -t tmpfs -o size=1m none "$root/mem" || skip "no tmpfs below the root"
echo m > "$root/mem/m"
exec "$3" "$4"

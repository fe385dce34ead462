#!/bin/busybox sh
# SPDX-License-Identifier: GPL-2.0-or-later
# /init of the test machine (guest.py builds the initramfs around it): loads
# the modules, mounts the host's root read-only with the guest's own /proc,
# /sys, /dev, /run, /tmp and /dev/shm over it, runs the job there as root and
# powers the machine off. What the job sends goes out on the second serial
# port, which is set raw so that no byte is changed on the way.
/bin/busybox --install -s /bin
export PATH=/bin
. /job.env

mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
stty -F /dev/ttyS1 raw -echo

# send NAME TEXT: one record for the host (see record.sh).
send() {
  printf '@@zebud %s %s\n%s' "$1" "${#2}" "$2" >/dev/ttyS1
}
fail() {
  send init.error "$*"
  poweroff -f
}

while read -r module; do
  options=
  [ "$module" = comedi.ko ] && options="comedi_num_legacy_minors=$GUEST_LEGACY_MINORS"
  insmod "/modules/$module" $options || fail "insmod $module $options failed"
done </modules/order

mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=512000,cache=loose hostroot /root ||
  fail "the host's root did not mount over 9p"
mount -t proc proc /root/proc
mount -t sysfs sysfs /root/sys
mount -t devtmpfs devtmpfs /root/dev
mount -t tmpfs -o mode=0755 tmpfs /root/run
mkdir -p /root/dev/shm && mount -t tmpfs -o mode=1777 tmpfs /root/dev/shm
# The host's /tmp is reached at /host-tmp before a fresh /tmp hides it; the
# folders the job needs from it are bound back where they were.
mount --bind /root/tmp /host-tmp
mount -t tmpfs -o mode=1777 tmpfs /root/tmp
for path in $GUEST_KEEP; do
  mkdir -p "/root$path" && mount --bind "/host-tmp${path#/tmp}" "/root$path" ||
    fail "could not bind $path back into the guest's /tmp"
done

export HOME=/tmp PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin
chroot /root /bin/sh "$GUEST_JOB" 3>/dev/ttyS1 </dev/null
send done.status "$?"
poweroff -f

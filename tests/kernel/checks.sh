# SPDX-License-Identifier: GPL-2.0-or-later
# The job kernel_test.py runs in the test machine, as root, on Debian's
# kernel with its comedi_test driver and Debian's libcomedi0. The host judges
# the records it sends.
. "$(dirname "$0")/record.sh"

step proc_comedi cat /proc/comedi
# comedi_test configures itself on the first minor after the legacy ones.
device=/dev/comedi$(awk '$2 == "comedi_test" { print $1 + 0; exit }' /proc/comedi)
say device "$device"

# What comedilib shows of the device, for the host to hold against the stand-in.
step shape "$COMEDI_SHAPE" libcomedi.so.0 "$device"
step board_info comedi_board_info "$device"

# A second comedi_test on the legacy minor, for a test to detach and attach again.
legacy=/dev/comedi0
step attach comedi_config "$legacy" comedi_test 1000000,100000

# The library's comedi backend on the real driver, as root.
step driver env ZEBUD_BACKEND=comedi KERNEL_DEVICE="$device" KERNEL_LEGACY_DEVICE="$legacy" \
  "$KERNEL_CHECKS" --gtest_filter='OnComediTest.*'

# As a user: the device given to group iocard, as Debian's udev rule does.
chgrp iocard "$device" && chmod 0660 "$device"
iocard=$(getent group iocard | cut -d: -f3)
step outside_the_group setpriv --reuid=65534 --regid=65534 --clear-groups \
  env ZEBUD_BACKEND=comedi KERNEL_DEVICE="$device" "$KERNEL_CHECKS" \
  --gtest_filter='AsAUserOutsideTheGroup.*'
step in_the_group setpriv --reuid=65534 --regid=65534 --groups="$iocard" \
  env ZEBUD_BACKEND=comedi KERNEL_DEVICE="$device" "$KERNEL_CHECKS" \
  --gtest_filter='AsAUserInTheGroup.*'

# calview on a device without a memory subdevice: the Kestrin board at 0x360.
printf '2360\n6' >/tmp/calview.keys
step calview sh -c 'ZEBUD_BACKEND=comedi ZEBUD_COMEDI="$1" "$2/calview" </tmp/calview.keys' \
  calview "$device" "$BOARDTOOLS_BIN"

# Real port I/O as root: ioperm is granted, and nothing answers at 0x300.
step portwise_ioport env ZEBUD_BACKEND=ioport ZEBUD_TRACE=/tmp/portwise.trace \
  "$BOARDTOOLS_BIN/portwise" -d 300
send portwise_ioport.trace /tmp/portwise.trace

# The test driver goes again once nothing uses it (the legacy device first).
comedi_config -r "$legacy"
step unload sh -c 'rmmod comedi_test && cat /proc/comedi'

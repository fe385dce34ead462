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

# The library's comedi backend on the real driver.
step driver env ZEBUD_BACKEND=comedi ZEBUD_COMEDI="$device" "$KERNEL_CHECKS"

# Real port I/O as root: ioperm is granted, and nothing answers at 0x300.
step portwise_ioport env ZEBUD_BACKEND=ioport ZEBUD_TRACE=/tmp/portwise.trace \
  "$BOARDTOOLS_BIN/portwise" -d 300
send portwise_ioport.trace /tmp/portwise.trace

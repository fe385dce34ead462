# SPDX-License-Identifier: GPL-2.0-or-later
# The job benchmark.py runs in the test machine: comedi_bench against the
# kernel's comedi_test through Debian's libcomedi0, as root.
. "$(dirname "$0")/record.sh"

device=/dev/comedi$(awk '$2 == "comedi_test" { print $1 + 0; exit }' /proc/comedi)
step bench "$COMEDI_BENCH" libcomedi.so.0 --device "$device" $BENCH_ARGUMENTS

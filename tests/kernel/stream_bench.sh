# SPDX-License-Identifier: GPL-2.0-or-later
# The job stream_benchmark.py runs in the test machine, as root: the stream
# benchmark's cases (stream_bench_guest.py) on comedi_test attached to the
# legacy minor with the kernel test's waveform (amplitude 1 V, period
# 99,991 us); each reader sets the buffer itself, as root.
. "$(dirname "$0")/record.sh"

legacy=/dev/comedi0
comedi_config "$legacy" comedi_test 1000000,99991
step bench /usr/bin/python3 "$(dirname "$0")/stream_bench_guest.py" "$BOARDTOOLS_BIN" "$legacy" \
  $BENCH_ARGUMENTS
comedi_config -r "$legacy"

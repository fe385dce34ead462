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

# The same stream through the Python module, by Debian's python3 with numpy.
step python_stream env ZEBUD_BACKEND=comedi KERNEL_LEGACY_DEVICE="$legacy" \
  PYTHONPATH="$ZEBUD_PYTHONPATH" /usr/bin/python3 "$(dirname "$0")/python_stream_check.py"

# Haldenview's recording helpers.
# The scan lines (those starting with a digit) in a recording so far.
scan_lines() {
  lines=$(grep -c '^[0-9]' "$1" 2>/dev/null)
  echo "${lines:-0}"
}
# more_scans FILE N: waits, up to a minute, until FILE holds more than N scan
# lines; says so and fails when it does not.
more_scans() {
  tries=0
  while [ "$(scan_lines "$1")" -le "$2" ]; do
    tries=$((tries + 1))
    if [ "$tries" -gt 600 ]; then
      echo "a minute passed with $(scan_lines "$1") scans in $1, waiting for more than $2"
      return 1
    fi
    sleep 0.1
  done
}
# record_through_a_detach DEVICE FILE: Haldenview on DEVICE recording to
# FILE; the driver is detached for a second and attached again, then SIGINT
# ends the program (status 130, a signal's, as always) with the recording
# finished.
record_through_a_detach() {
  ZEBUD_BACKEND=comedi ZEBUD_COMEDI="$1" QT_QPA_PLATFORM=offscreen \
    "$BOARDTOOLS_BIN/Haldenview" --record "$2" &
  pid=$!
  if more_scans "$2" 100; then
    comedi_config -r "$1"
    sleep 1
    comedi_config "$1" comedi_test 1000000,100000
    more_scans "$2" "$(($(scan_lines "$2") + 100))"
  fi
  kill -INT "$pid"
  wait "$pid"
}
# Haldenview, offscreen, as root: its panel driven from inside
# (haldenview_kernel_checks.cpp), then the program itself recording on the
# legacy device while its driver is detached and attached again.
if [ -x "$HALDENVIEW_CHECKS" ]; then
  step haldenview_panel env QT_QPA_PLATFORM=offscreen KERNEL_DEVICE="$device" \
    KERNEL_LEGACY_DEVICE="$legacy" "$HALDENVIEW_CHECKS"
  step haldenview_record record_through_a_detach "$legacy" /tmp/run.csv
  # The recording in short: its comments, the scans around each gap and each
  # distinct line of values with how often it came (the scan number and the
  # time left out).
  awk -F, '/^# gap:/ { print "after " n " scans: " $0; next }
    /^#|^scan,/ { print; next }
    { n++; line = ""; for (i = 3; i <= NF; i++) line = line "," $i; seen[line]++ }
    END { print n " scans"; for (line in seen) print seen[line] " of" line }' \
    /tmp/run.csv >/tmp/run.summary
  send haldenview_record.summary /tmp/run.summary
fi

# Streams recorded by the programs, on the legacy device attached again with
# a period no multiple of a scan's (PERIOD_US, 99,991 us), so that a lost run
# of scans shows in the waveform; stream_check.py holds each file against it.
# The rates and the period are kernel_test.py's.
comedi_config -r "$legacy"
comedi_config "$legacy" comedi_test 1000000,"$PERIOD_US"
# recorder FILE ARGUMENTS...: haldenrec on the legacy device recording FILE
# with the arguments.
recorder() {
  file=$1
  shift
  ZEBUD_BACKEND=comedi ZEBUD_COMEDI="$legacy" "$BOARDTOOLS_BIN/haldenrec" --channels 0-7 \
    --record "$file" "$@"
}
# recorder_clock FILE ARGUMENTS...: the same, then the time (Unix seconds) it
# ended on standard output.
recorder_clock() {
  recorder "$@"
  status=$?
  date +%s.%N
  return "$status"
}
# recorder_stopped FILE ARGUMENTS...: the same, stopped (SIGSTOP) for two
# seconds, past its buffer, a second after its stream began (its first line,
# written once the stream runs and the file is open: its start under
# emulation takes from one to several seconds). Its standard error is passed
# on once it has ended.
recorder_stopped() {
  # The recorder itself in the background, not a shell running it: the stop
  # must reach the program.
  (
    export ZEBUD_BACKEND=comedi ZEBUD_COMEDI="$legacy"
    exec "$BOARDTOOLS_BIN/haldenrec" --channels 0-7 --record "$@"
  ) 2>/tmp/stopped.err &
  pid=$!
  tries=0
  until grep -q "recording channels" /tmp/stopped.err; do
    tries=$((tries + 1))
    if [ "$tries" -gt 600 ] || ! kill -0 "$pid" 2>/dev/null; then
      echo "checks.sh: the recorder's stream did not begin within a minute" >&2
      break
    fi
    sleep 0.1
  done
  sleep 1
  kill -STOP "$pid"
  sleep 2
  kill -CONT "$pid"
  wait "$pid"
  status=$?
  cat /tmp/stopped.err >&2
  return "$status"
}
# recorder_detached FILE ARGUMENTS...: the same, its device's driver asked to
# detach three seconds in (the kernel refuses while a command runs: EBUSY);
# comedi_config's status on standard output.
recorder_detached() {
  recorder "$@" &
  pid=$!
  sleep 3
  comedi_config -r "$legacy"
  echo "comedi_config -r: $?"
  wait "$pid"
}
# panel_stream FILE SECONDS: Haldenview offscreen streaming at PANEL_RATE
# scans/s into FILE for about SECONDS, ended by SIGINT; on standard output
# the times (Unix seconds) the signal was sent and the program ended.
panel_stream() {
  ZEBUD_BACKEND=comedi ZEBUD_COMEDI="$legacy" QT_QPA_PLATFORM=offscreen \
    "$BOARDTOOLS_BIN/Haldenview" --rate "$PANEL_RATE" --record "$1" &
  pid=$!
  sleep "$2"
  date +%s.%N
  kill -INT "$pid"
  wait "$pid"
  status=$?
  date +%s.%N
  return "$status"
}
wave_check() {
  /usr/bin/python3 "$(dirname "$0")/stream_check.py" "$1" "$PERIOD_US"
}
step recorder_stream recorder_clock /tmp/stream.h5 --rate "$STREAM_RATE" --duration 10 \
  --buffer 1000000
step recorder_stream_check wave_check /tmp/stream.h5
rm -f /tmp/stream.h5
step recorder_stopped recorder_stopped /tmp/stopped.h5 --rate "$EVENT_RATE" --duration 6 \
  --buffer "$EVENT_RATE"
step recorder_stopped_check wave_check /tmp/stopped.h5
rm -f /tmp/stopped.h5
step recorder_detached recorder_detached /tmp/detached.h5 --rate "$EVENT_RATE" --duration 6 \
  --buffer 1000000
step recorder_detached_check wave_check /tmp/detached.h5
rm -f /tmp/detached.h5
if [ -x "$BOARDTOOLS_BIN/Haldenview" ]; then
  step panel_stream panel_stream /tmp/panel.h5 20
  step panel_stream_check wave_check /tmp/panel.h5
  rm -f /tmp/panel.h5
fi
comedi_config -r "$legacy"
comedi_config "$legacy" comedi_test 1000000,100000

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

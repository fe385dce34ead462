# SPDX-License-Identifier: GPL-2.0-or-later
# Sourced by a job that runs in the test machine (guest.py). Everything a job
# tells the host goes to file descriptor 3, the second serial port, as records:
# a line "@@zebud NAME LENGTH", then LENGTH bytes. The host reads them back
# by name. Under emulation every process started costs, so the helpers start
# none they can do without.

# send NAME FILE: the file's bytes as one record.
send() {
  printf '@@zebud %s %s\n' "$1" "$(wc -c <"$2")" >&3
  cat "$2" >&3
}

# say NAME TEXT: a short text (no multibyte characters) as one record.
say() {
  printf '@@zebud %s %s\n%s' "$1" "${#2}" "$2" >&3
}

# The time since boot in hundredths of a second.
now() {
  read -r uptime _ </proc/uptime
  hundredths=$((${uptime%.*} * 100 + 1${uptime#*.} - 100))
}

# step NAME COMMAND...: runs the command with no input and sends its
# standard output (NAME.out), standard error (NAME.err), exit status
# (NAME.status) and run time in seconds (NAME.seconds).
step() {
  name=$1
  shift
  now
  started=$hundredths
  "$@" </dev/null >/tmp/record.out 2>/tmp/record.err
  status=$?
  now
  took=$((hundredths - started))
  send "$name.out" /tmp/record.out
  send "$name.err" /tmp/record.err
  say "$name.seconds" "$((took / 100)).$((took / 10 % 10))$((took % 10))"
  say "$name.status" "$status"
}

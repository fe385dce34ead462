# SPDX-License-Identifier: GPL-2.0-or-later
# Sourced by a job that runs in the test machine (guest.py). Everything a job
# tells the host goes to file descriptor 3, the second serial port, as records:
# a line "@@zebud NAME LENGTH", then LENGTH bytes. The host reads them back
# by name.

# send NAME FILE: the file's bytes as one record.
send() {
  printf '@@zebud %s %s\n' "$1" "$(wc -c <"$2")" >&3
  cat "$2" >&3
}

# say NAME TEXT: a short text as one record.
say() {
  printf '%s' "$2" >/tmp/record.say
  send "$1" /tmp/record.say
}

# step NAME COMMAND...: runs the command with no input and sends its
# standard output (NAME.out), standard error (NAME.err), exit status
# (NAME.status) and run time in seconds (NAME.seconds).
step() {
  name=$1
  shift
  started=$(date +%s.%N)
  "$@" </dev/null >/tmp/record.out 2>/tmp/record.err
  status=$?
  ended=$(date +%s.%N)
  send "$name.out" /tmp/record.out
  send "$name.err" /tmp/record.err
  say "$name.seconds" "$(echo "$ended - $started" | awk '{ printf "%.2f", $1 - $3 }')"
  say "$name.status" "$status"
}

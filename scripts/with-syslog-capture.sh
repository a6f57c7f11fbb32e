#!/usr/bin/env bash
# Runs a command with a private syslog and records every line the command hands to syslog(3).
#
# Usage: scripts/with-syslog-capture.sh OUTFILE COMMAND [ARGS...]
#
# Inside a new mount namespace a small tmpfs covers /dev (the usual device nodes, /dev/pts and
# /dev/shm are bound back in), and a datagram socket at /dev/log, served by
# scripts/syslog-capture-listener.py, appends one line per received message to OUTFILE:
#
#     <PRI>IDENT: MESSAGE
#
# PRI is facility * 8 + severity as syslog sent it (for the default facility "user": <13> notice,
# <14> info, <15> debug, <11> err, <10> crit); IDENT is the identity syslog put in front (the
# program name when openlog was not called); the timestamp is dropped. A backslash in the message
# is written as \\ and a line feed as \n, so every message stays on one line.
#
# OUTFILE is emptied first. The command finds its path in OB_SYSLOG_CAPTURE and may read it while
# it runs (the listener flushes after every line); once this script returns, every message the
# command sent is in the file. Nothing outside the namespace sees the socket or the messages.
#
# Exit status: the command's; 77 when no private mount namespace can be made here (it needs root
# or CAP_SYS_ADMIN and unshare(1)), so CTest can report the test as skipped (SKIP_RETURN_CODE 77).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ "${OB_IN_SYSLOG_CAPTURE:-}" != "1" ]; then
  if [ $# -lt 2 ]; then
    echo "usage: $0 OUTFILE COMMAND [ARGS...]" >&2
    exit 2
  fi
  out=$1; shift
  case $out in /*) ;; *) out="$PWD/$out" ;; esac
  : >"$out"
  if ! unshare -m --propagation private true 2>/dev/null; then
    echo "$0: cannot make a private mount namespace here; syslog capture skipped" >&2
    exit 77
  fi
  export OB_IN_SYSLOG_CAPTURE=1
  exec unshare -m --propagation private "$0" "$out" "$@"
fi

# Inside the private mount namespace: nothing mounted here is visible outside.
out=$1; shift
unset OB_IN_SYSLOG_CAPTURE
original=$(mktemp -d /tmp/ob-syslog-dev.XXXXXX)
mount --rbind /dev "$original"
mount -t tmpfs -o mode=0755,size=1m ob-syslog-dev /dev
for node in null zero full random urandom tty ptmx; do
  if [ -e "$original/$node" ]; then
    touch "/dev/$node"
    mount --bind "$original/$node" "/dev/$node"
  fi
done
for dir in pts shm mqueue; do
  if [ -d "$original/$dir" ]; then
    mkdir "/dev/$dir"
    mount --rbind "$original/$dir" "/dev/$dir"
  fi
done
ln -s /proc/self/fd /dev/fd
ln -s /proc/self/fd/0 /dev/stdin
ln -s /proc/self/fd/1 /dev/stdout
ln -s /proc/self/fd/2 /dev/stderr
umount -l "$original"
rmdir "$original"

/usr/bin/python3 "$here/syslog-capture-listener.py" /dev/log "$out" $$ &
listener=$!
trap 'kill -TERM "$listener" 2>/dev/null || true' EXIT
# A minute at most: a loaded machine starts python slowly.
for _ in $(seq 1 1200); do
  [ -S /dev/log ] && break
  sleep 0.05
done
if [ ! -S /dev/log ]; then
  echo "$0: the syslog listener did not start" >&2
  kill "$listener" 2>/dev/null || true
  exit 1
fi

status=0
OB_SYSLOG_CAPTURE="$out" "$@" || status=$?
# Every message the command sent is queued at the socket by now; the listener drains the queue
# when it is told to stop.
kill -TERM "$listener" 2>/dev/null || true
wait "$listener" || true
trap - EXIT
exit $status

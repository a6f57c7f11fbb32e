#!/usr/bin/python3
# Serves a syslog datagram socket and appends every received message to a file, one per line,
# as "<PRI>IDENT: MESSAGE" (timestamp dropped, "\" written as "\\" and a line feed as "\n").
# Used by scripts/with-syslog-capture.sh; SIGTERM makes it drain what is queued and exit, and so
# does the end of the script that started it (when the script itself is killed).
# Usage: syslog-capture-listener.py SOCKET_PATH OUTFILE PARENT_PID
import os
import re
import signal
import socket
import sys


stopping = False


def on_term(signum, frame):
    # Only noted here: an exception raised from the handler could land between receiving a
    # message and writing it, and lose it.
    global stopping
    stopping = True


# glibc's syslog(3) sends "<PRI>Mmm dd hh:mm:ss IDENT: MESSAGE".
HEADER = re.compile(rb"^<(\d+)>(?:[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d )?(.*)$", re.DOTALL)


def record(out, datagram):
    match = HEADER.match(datagram)
    if match:
        text = "<%s>%s" % (match.group(1).decode(), match.group(2).decode("utf-8", "backslashreplace"))
    else:
        text = datagram.decode("utf-8", "backslashreplace")
    text = text.replace("\\", "\\\\").replace("\n", "\\n")
    out.write(text + "\n")
    out.flush()


def main():
    path, outfile = sys.argv[1], sys.argv[2]
    signal.signal(signal.SIGTERM, on_term)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    sock.bind(path)
    os.chmod(path, 0o666)
    parent = int(sys.argv[3])
    sock.settimeout(0.1)
    with open(outfile, "a", encoding="utf-8") as out:
        while not stopping and os.getppid() == parent:
            try:
                record(out, sock.recv(1 << 16))
            except socket.timeout:
                pass
        sock.setblocking(False)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        while True:
            try:
                record(out, sock.recv(1 << 16))
            except BlockingIOError:
                break


if __name__ == "__main__":
    main()

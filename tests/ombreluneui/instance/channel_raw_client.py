#!/usr/bin/env python3
"""A raw client of the 'open file' socket, speaking wx's IPC bytes step by step.

Usage: channel_raw_client.py SOCKET STEP...
Steps (each prints what it saw, one line, flushed):
  connect            connect; "connected" or "connect-refused <errno name>" (then exit 3)
  hello TOPIC        IPC_CONNECT with TOPIC; "accepted", "refused" or "closed"
  halfhello          only the first bytes of an IPC_CONNECT, then nothing more
  exec TEXT          IPC_EXECUTE of TEXT as UTF-8 with its terminating zero (format 17)
  execbytes HEX FMT  IPC_EXECUTE of the raw bytes HEX in format FMT
  longpath N         IPC_EXECUTE of "/" followed by N-1 bytes "a", with the terminating zero
  bye                IPC_DISCONNECT
  sleep SECONDS      waits
  ready              prints "ready"
  waiteof SECONDS    "eof" when the server closes within SECONDS, else "open"
"""
import errno
import socket
import struct
import sys
import time


def say(text):
    print(text, flush=True)


def execute(sock, data, fmt=17):
    try:
        sock.sendall(bytes([1, fmt]) + struct.pack("<I", len(data)) + data)
        say("sent")
    except OSError as e:
        say("send-failed " + errno.errorcode.get(e.errno, str(e.errno)))


def main():
    path, steps = sys.argv[1], sys.argv[2:]
    sock = None
    i = 0
    while i < len(steps):
        step = steps[i]
        i += 1
        if step == "connect":
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                sock.connect(path)
            except OSError as e:
                say("connect-refused " + errno.errorcode.get(e.errno, str(e.errno)))
                sys.exit(3)
            say("connected")
        elif step == "hello":
            topic = steps[i].encode()
            i += 1
            try:
                sock.sendall(b"\x0a" + struct.pack("<I", len(topic)) + topic)
                sock.settimeout(10)
                answer = sock.recv(1)
                sock.settimeout(None)
            except OSError:
                answer = b""
            say({b"\x0a": "accepted", b"\x09": "refused"}.get(answer, "closed"))
        elif step == "halfhello":
            sock.sendall(b"\x0a\x08")
            say("sent")
        elif step == "exec":
            execute(sock, steps[i].encode() + b"\0")
            i += 1
        elif step == "execbytes":
            execute(sock, bytes.fromhex(steps[i]), int(steps[i + 1]))
            i += 2
        elif step == "longpath":
            n = int(steps[i])
            i += 1
            execute(sock, b"/" + b"a" * (n - 1) + b"\0")
        elif step == "bye":
            try:
                sock.sendall(b"\x0b")
            except OSError:
                pass
            say("bye")
        elif step == "sleep":
            time.sleep(float(steps[i]))
            i += 1
        elif step == "ready":
            say("ready")
        elif step == "waiteof":
            sock.settimeout(float(steps[i]))
            i += 1
            try:
                data = sock.recv(1)
                say("eof" if data == b"" else "data")
            except socket.timeout:
                say("open")
            except OSError:
                say("eof")
        else:
            say("unknown step " + step)
            sys.exit(2)


if __name__ == "__main__":
    main()

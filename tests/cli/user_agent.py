#!/usr/bin/python3
"""Runs commands for a test as the user it was started as, inside one keyring session, so that
the keys a command stores are there for the next one.

Reads one JSON list per line on standard input (the argv of a command, run with the agent's
environment and working folder) and answers each with one JSON object: the exit code and the
standard output and standard error as text. Ends at the end of its input.
"""
import json
import subprocess
import sys

print(json.dumps({"ready": True}), flush=True)
for line in sys.stdin:
    argv = json.loads(line)
    proc = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=120)
    print(json.dumps({"rc": proc.returncode, "out": proc.stdout.decode("utf-8", "replace"),
                      "err": proc.stderr.decode("utf-8", "replace")}), flush=True)

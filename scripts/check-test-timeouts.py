#!/usr/bin/python3
"""Fails when a test of the given build folder has no TIMEOUT of its own: a hanging test must end
with its name rather than run into CI's limit. Usage: check-test-timeouts.py BUILD_DIR"""
import json
import subprocess
import sys


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    listing = subprocess.run(["ctest", "--show-only=json-v1"], cwd=sys.argv[1], check=True,
                             stdout=subprocess.PIPE, text=True).stdout
    tests = json.loads(listing)["tests"]
    missing = []
    for test in tests:
        timeout = next((p["value"] for p in test.get("properties", []) if p["name"] == "TIMEOUT"), 0)
        if not timeout or float(timeout) <= 0:
            missing.append(test["name"])
    if not tests:
        sys.exit("%s: no tests found in %s" % (sys.argv[0], sys.argv[1]))
    if missing:
        shown = missing[:40] + (["... and %d more" % (len(missing) - 40)] if len(missing) > 40 else [])
        sys.exit("%d tests without a TIMEOUT:\n  %s" % (len(missing), "\n  ".join(shown)))
    print("all %d tests have a TIMEOUT" % len(tests))


if __name__ == "__main__":
    main()

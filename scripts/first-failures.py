#!/usr/bin/python3
"""Prints every test that failed its first attempt, with that attempt's output, from the JUnit
files ctest wrote (--output-junit). A test that passed only on its second attempt shows up here
too, so a flaky test stays visible. Usage: first-failures.py JUNIT_FILE..."""
import os
import sys
import xml.etree.ElementTree as ET


def failures(path):
    for case in ET.parse(path).getroot().iter("testcase"):
        if case.get("status") == "fail" or case.find("failure") is not None:
            out = case.find("system-out")
            yield case.get("name"), case.get("time"), out.text if out is not None and out.text else ""


def main():
    found = 0
    for path in sys.argv[1:]:
        if not os.path.exists(path):
            continue
        for name, seconds, output in failures(path):
            found += 1
            print("==== failed on its first attempt: %s (%s, %s s)" % (name, path, seconds))
            print(output.rstrip())
            print("==== end of %s" % name)
    print("== %d test(s) failed their first attempt" % found)


if __name__ == "__main__":
    main()

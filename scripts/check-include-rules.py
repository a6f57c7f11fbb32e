#!/usr/bin/python3
"""Fails when a source file of the desktop program includes a header its folder may not include.

Usage: check-include-rules.py SOURCE_DIR RULES_FILE

RULES_FILE has a line for each folder of ombreluneui/, written by the build from the folder's
CMakeLists: "FOLDER: PATTERN...". A pattern names a header by its folder and file name
("base/Subject.h", "core/ob_logger.h") and may hold shell wildcards ("common/*"). A folder always
includes its own headers. An include that names no header of the project (a system or library
header in quotes) is not checked, nor is a header that two folders hold (named twice, it would
be ambiguous; the build would fail on it anyway)."""
import fnmatch
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
PROJECT_FOLDERS = ("core", "common", "localizer")


def header_homes(source_dir):
    """Maps each header name of the project to the folders that hold it ("base", "core", ...)."""
    homes = {}
    places = [(name, os.path.join(source_dir, name)) for name in PROJECT_FOLDERS]
    ui = os.path.join(source_dir, "ombreluneui")
    places += [(name, os.path.join(ui, name)) for name in sorted(os.listdir(ui))
               if os.path.isdir(os.path.join(ui, name))]
    for folder, path in places:
        if not os.path.isdir(path):
            continue
        for entry in os.listdir(path):
            if entry.endswith(".h"):
                homes.setdefault(entry, []).append(folder)
    return homes


def read_rules(path):
    rules = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if ":" in line:
                folder, patterns = line.split(":", 1)
                rules[folder.strip()] = patterns.split()
    return rules


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    source_dir, rules_file = sys.argv[1:]
    rules = read_rules(rules_file)
    homes = header_homes(source_dir)
    ui = os.path.join(source_dir, "ombreluneui")
    faults = []
    checked = 0
    for folder in sorted(rules):
        path = os.path.join(ui, folder)
        for entry in sorted(os.listdir(path)):
            if not entry.endswith((".h", ".cpp")):
                continue
            with open(os.path.join(path, entry), encoding="utf-8") as f:
                text = f.read()
            for header in INCLUDE.findall(text):
                found = homes.get(os.path.basename(header), [])
                if len(found) != 1 or found[0] == folder:
                    continue
                checked += 1
                named = "%s/%s" % (found[0], os.path.basename(header))
                if not any(fnmatch.fnmatchcase(named, p) for p in rules[folder]):
                    faults.append("ombreluneui/%s/%s includes %s" % (folder, entry, named))
    missing = sorted(f for f in os.listdir(ui) if os.path.isfile(os.path.join(ui, f, "CMakeLists.txt"))
                     and f not in rules)
    if missing:
        faults.append("no include rules for: %s" % ", ".join(missing))
    if faults:
        sys.exit("includes the folders' rules forbid:\n  " + "\n  ".join(faults))
    print("%d includes across %d folders follow their rules" % (checked, len(rules)))


if __name__ == "__main__":
    main()

"""Runs the derived-name probe under a frozen UTC clock and checks the derived names and
identifiers against an independent computation (MD5 of the UTF-16LE name repeated ten times)."""
import hashlib
import os
import subprocess
import sys

probe = sys.argv[1]


def derive(frozen, *names):
    env = dict(os.environ, TZ="UTC")
    # libfaketime is preloaded ahead of a sanitizer runtime; tell ASan that is fine.
    env["ASAN_OPTIONS"] = (env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0").lstrip(":")
    out = subprocess.run(["faketime", "-f", frozen, probe, *names], env=env, check=True,
                         capture_output=True, text=True).stdout
    result = []
    for line in out.split("\n"):
        if line:
            name_hex, id_hex = line.split()
            result.append((bytes.fromhex(name_hex).decode("utf-16-le"),
                           bytes.fromhex(id_hex).decode("utf-16-le")))
    return result


def expected_id(name):
    digest = hashlib.md5(name.encode("utf-16-le") * 10).hexdigest().upper()
    return "{%s-%s-%s-%s-%s}" % (digest[0:8], digest[8:12], digest[12:16], digest[16:20],
                                 digest[20:32])


failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


first = derive("2024-01-02 03:04:05", "local", "local", "-", "Unnamed Key", "Schl\u00fcssel \U0001D11E")
check(first[0][0] == "Derived_local@2024-01-02T03:04:05Z", "name: %r" % first[0][0])
check(first[0][1] == expected_id("Derived_local@2024-01-02T03:04:05Z"), "id: %r" % first[0][1])
check(len(first[0][1]) == 38, "id length")
check(first[0] == first[1], "same name, same second, different id")
check(first[2][0] == "Derived_Unnamed Key@2024-01-02T03:04:05Z", "unnamed: %r" % first[2][0])
check(first[2] == first[3], "NULL source differs from 'Unnamed Key'")
check(first[4][0] == "Derived_Schl\u00fcssel \U0001D11E@2024-01-02T03:04:05Z", "non-ASCII: %r" % first[4][0])
check(first[4][1] == expected_id(first[4][0]), "non-ASCII id")

later = derive("2024-01-02 03:04:06", "local")
check(later[0][0] == "Derived_local@2024-01-02T03:04:06Z", "later name: %r" % later[0][0])
check(later[0][1] != first[0][1], "a second later the id is the same")
check(later[0][1] == expected_id(later[0][0]), "later id")

# Month, day and time fields are zero-padded; the year has four digits.
end_of_year = derive("1999-12-31 23:59:59", "x")
check(end_of_year[0][0] == "Derived_x@1999-12-31T23:59:59Z", "end of year: %r" % end_of_year[0][0])

for failure in failures:
    print("FAIL:", failure)
sys.exit(1 if failures else 0)

#!/usr/bin/env python3
"""Counts the test cases a CTest run executed, from its JUnit report.

Each unit-test program runs whole as one CTest entry and each integration file
as another, so CTest's own count says little; the cases are read from what the
programs printed: GoogleTest's "N tests from M test suites ran" and Python
unittest's "Ran N tests".
usage: count-tests.py <junit.xml> <label>
"""
import re
import sys
import xml.etree.ElementTree as ET

GTEST = re.compile(r"^\[==========\] (\d+) tests? from \d+ test suites? ran", re.M)
PYTHON = re.compile(r"^Ran (\d+) tests? in ", re.M)
SKIPPED_GTEST = re.compile(r"^\[  SKIPPED \] (\d+) tests?,", re.M)
SKIPPED_PYTHON = re.compile(r"^OK \(skipped=(\d+)\)", re.M)


def main():
    path, label = sys.argv[1], sys.argv[2]
    entries = cases = skipped = 0
    for case in ET.parse(path).getroot().iter("testcase"):
        entries += 1
        out = "".join(node.text or "" for node in case.iter("system-out"))
        found = [int(n) for n in GTEST.findall(out) + PYTHON.findall(out)]
        # An entry that printed no count (a plain add_test) is one case.
        cases += sum(found) if found else 1
        skipped += sum(int(n) for n in SKIPPED_GTEST.findall(out) + SKIPPED_PYTHON.findall(out))
    print(f"{label}: {cases} test cases ({skipped} skipped) in {entries} CTest entries")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Lists the test cases a ctest run skipped, each with its kind and reason.

    skipped-cases.py <ctest JUnit file> <cases folder> [--brief]

Which tests ran and how they ended comes from ctest's own record (--output-junit); a test
program that skipped cases and failed none exits with 77, which ctest reports as not run. The
skipped cases, their reasons and kinds ("cannot run here", "too busy") come from the XML report
each GoogleTest program writes whole into the cases folder (GTEST_OUTPUT, set for every test
by tkrtc_add_test), never from ctest's copy of a test's output, which ctest cuts short.

--brief prints one line for a summary: "test/Case (kind) ..." or "none".
"""
import os
import sys
import xml.etree.ElementTree as ET


def ctest_tests(junit):
    """(name, status) of every test of the run, in ctest's order."""
    return [(case.get("name"), case.get("status", "")) for case in ET.parse(junit).getroot().iter("testcase")]


def skipped_cases(report):
    """(case, kind, reason) of every case a GoogleTest report says was skipped."""
    found = []
    for case in ET.parse(report).getroot().iter("testcase"):
        skipped = case.find("skipped")
        if case.get("result") != "skipped" and skipped is None:
            continue
        kind = case.get("tkrtc_skip", "")
        for prop in case.iter("property"):
            if prop.get("name") == "tkrtc_skip":
                kind = prop.get("value", "")
        # GoogleTest's message is "<file>:<line>" then the reason, which may go on for lines.
        lines = (skipped.get("message", "") if skipped is not None else "").split("\n")
        reason_lines = [line for line in lines[1:] if line.strip()] or ["(no reason given)"]
        reason = reason_lines[0] + (" ..." if len(reason_lines) > 1 else "")
        found.append(("%s.%s" % (case.get("classname"), case.get("name")), kind or "skipped", reason))
    return found


def main(argv):
    if len(argv) < 3:
        sys.stderr.write("usage: skipped-cases.py <ctest JUnit file> <cases folder> [--brief]\n")
        return 2
    junit, folder, brief = argv[1], argv[2], "--brief" in argv[3:]
    if not os.path.exists(junit):
        print("none (ctest wrote no record)" if brief else "Skipped cases: ctest wrote no record of its tests")
        return 0
    rows = []  # (test, case, kind, reason)
    for test, status in ctest_tests(junit):
        report = os.path.join(folder, test + ".xml")
        cases = skipped_cases(report) if os.path.exists(report) else []
        rows += [(test, case, kind, reason) for case, kind, reason in cases]
        if status == "notrun" and not cases:
            rows.append((test, "", "skipped", "not run, and its report names no skipped case (see its output)"))
    if brief:
        print(" ".join("%s%s (%s)" % (test, "/" + case if case else "", kind) for test, case, kind, _ in rows) or "none")
        return 0
    if not rows:
        print("Skipped cases: none")
        return 0
    tests = len({row[0] for row in rows})
    print("Skipped cases: %d in %d test%s (not run: a skip is no failure, but nothing of these was checked)"
          % (len(rows), tests, "" if tests == 1 else "s"))
    for test, case, kind, reason in rows:
        print("  %s %s" % (test, case))
        print("      %s: %s" % (kind, reason))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

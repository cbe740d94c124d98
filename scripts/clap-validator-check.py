#!/usr/bin/env python3
"""The CLAP validator's stage of check.sh: runs the CLAP community validator's tests on a
built ORVELKAM.clap, then its fuzzer, and fails on anything but one known difference.

    scripts/clap-validator-check.py [--fuzz-seconds N] [--jobs N] VALIDATOR PLUGIN

The known difference: the state keeps the bands and the output gain, not "Datei laden"
(1001), the switch that imports the browser equalizer's file; a new instance that loads
the state shows that switch off. The validator's three state-reproducibility tests set
every parameter, save, load into a new instance and compare, so they list that one
parameter. Such a result is accepted only when "Datei laden" is the one parameter it
lists; any other failure or crash fails the stage. Warnings are shown and do not fail
it: the validator gives them for timings too (its denormal test also times its own making
of the subnormal input). The report is read from --json, not from the text.
"""
import argparse
import json
import os
import re
import subprocess
import sys

STATE_TESTS = {
    "state-reproducibility-basic",
    "state-reproducibility-binary",
    "state-reproducibility-buffered",
}
NOT_IN_STATE = {("Datei laden", 1001)}
DIFF_HEADER = "After reloading the state, these parameter values do not match"
# " - NAME (ID) - TEXT (VALUE) vs TEXT (VALUE)": one line per parameter that differs.
DIFF_LINE = re.compile(r"^ - (.+?) \((\d+)\) - ")


def listed_parameters(details):
    """The (name, id) pairs of a state test's list of differing parameters, or None when
    the details are anything else."""
    lines = (details or "").splitlines()
    if not lines or not lines[0].startswith(DIFF_HEADER):
        return None
    listed = set()
    for line in lines[1:]:
        if not line.strip():
            continue
        match = DIFF_LINE.match(line)
        if not match:
            return None
        listed.add((match.group(1), int(match.group(2))))
    return listed


def test_name(result):
    # {"plugin-library": {"test": ...}} or {"plugin-instance": {"test": ...}}
    (kind,) = result["test"].values()
    return kind["test"]


def run(command, **kwargs):
    print("$ " + " ".join(command), flush=True)
    return subprocess.run(command, stdout=subprocess.PIPE, text=True, **kwargs)


def validate(validator, plugin, jobs):
    done = run([validator, "validate", "--json", "--jobs", str(jobs), plugin],
               stderr=subprocess.PIPE)
    problems, known, warnings = [], [], []
    try:
        results = json.loads(done.stdout)["results"]
        if not results:
            problems.append("the report lists no test")
    except (ValueError, KeyError, TypeError) as error:
        results = []
        problems.append(f"no readable JSON report ({error})")
    if done.returncode not in (0, 1):  # 1: some test failed, which the report tells
        problems.append(f"the validator exited with {done.returncode}")

    counts = {}
    for result in results:
        name = test_name(result)
        code = result["status"]["code"]
        details = result["status"].get("details")
        counts[code] = counts.get(code, 0) + 1
        if code in ("success", "skipped"):
            continue
        if code == "warning":
            warnings.append(f"{name}: {details}")
            continue
        if code == "failed" and name in STATE_TESTS and listed_parameters(details) == NOT_IN_STATE:
            known.append(name)
            continue
        problems.append(f"{name}: {code}: {details}")

    if problems:
        sys.stderr.write(done.stderr)
        for problem in problems:
            print(f"FAILED {problem}", file=sys.stderr)
        return False
    for warning in warnings:
        print(f"warning {warning}")
    summary = ", ".join(f"{n} {code}" for code, n in sorted(counts.items()))
    print(f"validate: {len(results)} tests ({summary}); accepted: {', '.join(sorted(known)) or 'none'}"
          " (the state does not keep \"Datei laden\")")
    for name in sorted(STATE_TESTS - set(known)):
        print(f"note: {name} passes, the allowance for \"Datei laden\" is not needed there")
    return True


def fuzz(validator, plugin, jobs, seconds):
    # The fuzzer's warnings go to stderr and stay visible; its report lists what failed.
    done = run([validator, "fuzz", "--json", "-d", f"{seconds}s", "-j", str(jobs), plugin])
    try:
        failures = json.loads(done.stdout)
        readable = isinstance(failures, list)
    except ValueError:
        failures, readable = [], False
    if done.returncode != 0 or not readable or failures:
        print(f"FAILED fuzz: exit code {done.returncode}", file=sys.stderr)
        if not readable:
            print(f"no readable JSON report:\n{done.stdout}", file=sys.stderr)
        for failure in failures:
            print(json.dumps(failure, indent=2, ensure_ascii=False), file=sys.stderr)
        return False
    print(f"fuzz: {seconds} s, no failure")
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("validator")
    parser.add_argument("plugin")
    parser.add_argument("--fuzz-seconds", type=int, default=60)
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)))
    args = parser.parse_args()
    ok = validate(args.validator, args.plugin, args.jobs)
    ok = fuzz(args.validator, args.plugin, args.jobs, args.fuzz_seconds) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

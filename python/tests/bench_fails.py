"""Runs the example test bench with nothing closing rotor_drift's loop
(ROTORDRIFT_BENCH_BREAK_LOOP=1) and passes when the bench fails as it should: pytest exits with
status 1 (tests failed), every test of the bench failed in its own checks, and none had an error
in its set-up (starting the programs, finding rotor_drift), which would be a bench that cannot
run rather than one that found the system broken.

    bench_fails.py BENCH
"""

import os
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

bench = sys.argv[1]
env = dict(os.environ, ROTORDRIFT_BENCH_BREAK_LOOP="1")
with tempfile.TemporaryDirectory() as tmp:
    report = os.path.join(tmp, "report.xml")
    # The bench ends its programs itself; the time-out only ends a bench that hangs, by its id.
    run = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-q", "-rfE",
                          f"--junitxml={report}", bench], env=env, timeout=150)
    cases = ET.parse(report).getroot().iter("testcase")
    outcome = {c.get("name"): ("failed" if c.find("failure") is not None else
                               "error" if c.find("error") is not None else
                               "skipped" if c.find("skipped") is not None else "passed")
               for c in cases}

print(f"pytest exit status {run.returncode}; " +
      ", ".join(f"{name} {result}" for name, result in outcome.items()))
failed_as_it_should = (run.returncode == 1 and len(outcome) >= 2
                       and all(result == "failed" for result in outcome.values())
                       and outcome.get("test_step_settles_at_the_set_point") == "failed")
if not failed_as_it_should:
    print("the bench should fail every test in its checks when nothing closes the loop")
sys.exit(0 if failed_as_it_should else 1)

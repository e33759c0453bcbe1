"""A test bench for rotor_drift's closed loop, written with the module rotordrift and pytest.

It starts rotor_drift and bypassdriver (the controller that closes rotor_drift's loop) in a
kernel domain of its own, steps the set point through the mailbox INPUT, captures rotor_drift's
scope TEST and checks where the feedback settles and how fast; then it takes the integral action
out of the controller with a parameter change and checks that the response changes as a
proportional loop's does. Copy it and change the checks to your own model's.

    ROTORDRIFT_BIN=build/bin PYTHONPATH=build/python /usr/bin/python3 -m pytest test_bench.py

ROTORDRIFT_BIN names the folder of the programs (default: the installed ones on PATH).
ROTORDRIFT_BENCH_BREAK_LOOP=1 starts rotor_drift alone, with nothing to close its loop: the
bench then fails, as it must when the system does not do its job.

What the loop does (README, "The closed loop"): bypassdriver runs a PI controller (PI.Kp = 1,
PI.Ki = 2 1/s) and a first-order rotor every 0.05 s; rotor_drift adds its sensor's drift (1.0)
and noise (0.1) and sends the feedback y back every 0.1 s. Its scope TEST shows the set point r
and the rotor's speed plus 2.0 plus noise, i.e. the feedback plus 1.0 with a noise of about 0.14.
The integral action cancels the drift: y settles at r, from rest in about 3 s, without overshoot.
"""

import os
import shutil
import signal
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pytest

# The domain is chosen before the module first reaches the kernel: one domain a process.
os.environ["ZUKA_DOMAIN"] = f"{os.environ.get('ZUKA_DOMAIN', 'bench')}-{os.getpid()}"

import rotordrift  # noqa: E402

BREAK_LOOP = os.environ.get("ROTORDRIFT_BENCH_BREAK_LOOP") == "1"
STEP = 0.1  # rotor_drift's base period and its scope's sampling time, in seconds
DRIFT = 1.0  # the scope's second channel is the feedback plus this
SETTLED = 0.15  # a mean over 2 s lies within 0.032 (one standard deviation) of where it settles
BAND = 0.2  # settled: every later 1 s mean of the feedback this close to the set point


def program(name):
    folder = os.environ.get("ROTORDRIFT_BIN")
    path = os.path.join(folder, name) if folder else shutil.which(name)
    if path is None or not os.access(path, os.X_OK):
        pytest.fail(f"cannot find the program {name}: set ROTORDRIFT_BIN to its folder")
    return path


@pytest.fixture(scope="module")
def loop(tmp_path_factory):
    """rotor_drift and (unless the loop is to be broken) bypassdriver, resting at set point 0."""
    logs = tmp_path_factory.mktemp("programs")
    started = []

    def start(*command):
        name = Path(command[0]).name
        with open(logs / f"{name}.log", "w") as log:
            started.append(subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT))

    try:
        start(program("rotor_drift"))
        rotor = rotordrift.Target("IFTASK", wait=10)
        if not BREAK_LOOP:
            start(program("bypassdriver"), "-n", "BYPASS")
            rotordrift.Target("BYPASS", wait=10)
        # From rest the loop settles at the set point 0.0 within about 3 s.
        deadline = time.monotonic() + 20
        while not (rotor.running and rotor.time > 5.0):
            assert time.monotonic() < deadline, "rotor_drift does not run its steps"
            time.sleep(0.1)
        yield rotor
    finally:
        # Every program this bench started ends, by its process id; a stop the program does not
        # answer within 10 s is a kill.
        for p in started:
            if p.poll() is None:
                os.kill(p.pid, signal.SIGTERM)
        for p in started:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(p.pid, signal.SIGKILL)
                p.wait()
        # The programs' domain goes with them.
        Path(f"/dev/shm/zuka-{os.environ['ZUKA_DOMAIN']}").unlink(missing_ok=True)


def feedback(capture):
    """The feedback y of each sample of rotor_drift's scope TEST (its second channel less 1.0)."""
    return capture.values[:, 1] - DRIFT


def step_response(rotor, set_point, seconds):
    """Captures rotor_drift's scope while the set point steps to set_point after 1 s."""
    with ThreadPoolExecutor(max_workers=1) as pool:
        capturing = pool.submit(rotor.capture, "TEST", seconds)
        time.sleep(1.0)
        rotordrift.put("INPUT", [set_point])
        capture = capturing.result()
    assert capture.lost == 0, f"the capture lost {capture.lost} samples"
    return capture


def settling_time(capture, set_point):
    """Seconds from the step (the first sample that shows the new set point) until every later
    1 s mean of the feedback stays within BAND of the set point."""
    r = capture.values[:, 0]
    stepped = np.flatnonzero(r == np.float32(set_point))
    assert stepped.size > 0, f"the set point {set_point} never reached rotor_drift"
    first = stepped[0]
    window = int(round(1.0 / STEP))
    means = np.convolve(feedback(capture), np.ones(window) / window, mode="valid")
    # means[i] is the mean of samples i .. i + window - 1; it counts at its last sample's time.
    outside = np.flatnonzero(np.abs(means - set_point) > BAND)
    outside = outside[outside + window - 1 >= first]
    settled_at = first if outside.size == 0 else outside[-1] + window
    assert settled_at < len(r), "the feedback never settled at the set point"
    return capture.t[settled_at] - capture.t[first]


def test_step_settles_at_the_set_point(loop):
    rotor = loop
    # At rest: the loop holds the feedback at the set point 0.0 (without a controller, the
    # sensor's drift shows: 1.0).
    rest = rotor.capture("TEST", 2.0)
    assert abs(feedback(rest).mean()) < SETTLED, (
        f"at rest the feedback's mean is {feedback(rest).mean():.3f}, not the set point 0.0")

    capture = step_response(rotor, 1.5, 8.0)
    last_2s = feedback(capture)[capture.t >= capture.t[-1] - 2.0 + STEP / 2]
    assert abs(last_2s.mean() - 1.5) < SETTLED, (
        f"the feedback settles at {last_2s.mean():.3f}, not at the set point 1.5")
    t_settle = settling_time(capture, 1.5)
    assert t_settle < 3.0, f"the loop takes {t_settle:.1f} s to settle (at most 3 s)"


def test_proportional_loop_keeps_an_error(loop):
    rotor = loop
    bypass = rotordrift.Target("BYPASS")
    assert bypass.get("PI.Ki") == 2.0
    rotordrift.put("INPUT", [1.5])
    time.sleep(5.0)  # settled, with the integral term holding what cancels the drift
    try:
        # Without integral action the integral term stays where it is, and a step of the set
        # point leaves a steady error of 1 / (1 + Kp): half the step with Kp = 1.
        assert bypass.set("PI.Ki", 0.0) == 0.0
        capture = step_response(rotor, 2.5, 7.0)
        last_2s = feedback(capture)[capture.t >= capture.t[-1] - 2.0 + STEP / 2]
        assert abs(last_2s.mean() - 2.0) < SETTLED, (
            f"without integral action the feedback settles at {last_2s.mean():.3f}, not 2.0")
        assert abs(2.5 - last_2s.mean()) > 0.3, "the response did not change"
    finally:
        bypass.set_many({"PI.Kp": 1.0, "PI.Ki": 2.0})

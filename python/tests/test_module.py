"""The module rotordrift against rtmon and zuka on the same targets: what a Target reads and
changes, its errors (each the message rtmon prints for the same request), the mailboxes, the
kernel's objects and timing records, and a target on another node through its agent."""

import math
import os
import re
import select
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import rotordrift
from conftest import DOMAIN, eventually, program, remove_domain, rtmon


def zuka(*args, env=None):
    r = subprocess.run([program("zuka"), *args], capture_output=True, text=True, timeout=30,
                       env=env)
    return r.returncode, r.stdout, r.stderr.strip().removeprefix("zuka: ")


def raised(call, *args, **kwargs):
    """The message of the rotordrift.Error that call raises."""
    with pytest.raises(rotordrift.Error) as e:
        call(*args, **kwargs)
    return str(e.value)


@pytest.fixture(scope="module")
def rotor(programs):
    """rotor_drift and bypassdriver, the closed loop."""
    programs.start(program("rotor_drift"))
    t = rotordrift.Target(wait=10)
    programs.start(program("bypassdriver"), "-n", "BYPASS")
    rotordrift.Target("BYPASS", wait=10)
    eventually(lambda: t.running, what="rotor_drift's steps")
    return t


def test_a_target_is_what_rtmon_finds(rotor, tmp_path):
    assert issubclass(rotordrift.Error, RuntimeError)
    assert rotor.model == "rotor_drift" and rotor.name == "IFTASK" and rotor.node is None
    assert rotor.running
    t0 = rotor.time
    time.sleep(0.3)
    assert rotor.time > t0
    assert repr(rotor) == "rotordrift.Target('IFTASK', model='rotor_drift')"
    # Every element, by the full selector rtmon params save writes, in its order.
    status, _, said = rtmon("params", "save", str(tmp_path / "saved"))
    assert status == 0, said
    lines = [line.split() for line in (tmp_path / "saved").read_text().splitlines()
             if not line.startswith("#")]
    params = rotor.params()
    assert list(params) == [sel for sel, _ in lines]
    assert list(params.values()) == [float(v) for _, v in lines]
    assert params["GAINBLK#G.FDBK[0]"] == 1.0


def test_get_and_set_take_rtmons_selectors(rotor):
    assert rotor.get("G.FDBK") == rotor.get("GAINBLK#G.FDBK[0]") == rotor.get(4) == 1.0
    try:
        assert rotor.set("G.FDBK", 2.5) == 2.5
        assert rtmon("get", "G.FDBK")[1].split()[-1] == "2.5"
        # An integer element keeps the value truncated toward zero, and set says what it holds.
        assert rotor.set("EVTGEN_f#IPARAM[5][0]", 2.7) == 2.0
    finally:
        rotor.set_many({"G.FDBK": 1, "EVTGEN_f#IPARAM[5]": 1})
    assert rotor.get("G.FDBK") == 1.0 and rotor.get(16) == 1.0


def test_a_batch_is_applied_whole(rotor):
    held = rotor.set_many({"G.Noise.Output": 0.5, 7: 0.25})
    try:
        assert held == {"GAINBLK#G.Noise.Output[0]": 0.5, "GAINBLK#G.Noise.Plant[0]": 0.25}
        out = rtmon("get", "G.Noise.Output", "G.Noise.Plant")[1].split("\n")
        assert [line.split()[-1] for line in out if line] == ["0.5", "0.25"]
    finally:
        rotor.set_many({"G.Noise.Output": 1, "G.Noise.Plant": 1})


def test_errors_say_what_rtmon_says(rotor):
    # An unknown selector, with the closest names.
    status, _, said = rtmon("get", "G.FDBX")
    assert status == 1
    assert raised(rotor.get, "G.FDBX") == said
    assert said == "no parameter element G.FDBX; did you mean GAINBLK#G.FDBK?"
    assert raised(rotor.set, "G.FDBX", 1.0) == rtmon("set", "G.FDBX", "1")[2]
    assert raised(rotor.get, 17) == rtmon("get", "17")[2]
    # A value that is not a number.
    assert raised(rotor.set, "G.FDBK", math.nan) == rtmon("set", "G.FDBK", "nan")[2]
    assert raised(rotor.set, "G.FDBK", math.inf) == rtmon("set", "G.FDBK", "inf")[2]
    # No such target, and a name that would name another one.
    status, _, said = rtmon("--name", "NOPE", "time")
    assert status == 2 and said == "no target whose host interface task is NOPE"
    assert raised(rotordrift.Target, "NOPE") == said
    assert raised(rotordrift.Target, "IFTASK2") == rtmon("--name", "IFTASK2", "time")[2]
    # A scope the target does not have.
    assert raised(rotor.capture, "NOPE", 1.0) == rtmon("scope", "NOPE", "--duration", "1")[2]
    assert "duration" in raised(rotor.capture, "TEST", -1.0)
    assert "duration" in raised(rotor.capture, "TEST", math.nan)
    with pytest.raises(TypeError):
        rotor.get(1.5)


def test_a_batch_with_one_unknown_name_changes_nothing(rotor):
    before = rotor.params()
    said = rtmon("set", "G.FDBK", "9", "NO.SUCH", "1")[2]
    assert said == "no parameter element NO.SUCH (see 'rtmon info')"
    assert rotor.params() == before
    assert raised(rotor.set_many, {"G.FDBK": 9.0, "NO.SUCH": 1.0}) == said
    assert raised(rotor.set_many, {"G.FDBK": 9.0, "G.Noise.Plant": math.nan}) == \
        rtmon("set", "G.FDBK", "9", "G.Noise.Plant", "nan")[2]
    with pytest.raises(TypeError):
        rotor.set_many({"G.FDBK": 9.0, "G.Noise.Plant": "high"})
    assert rotor.params() == before
    assert rotor.set_many({}) == {}


def test_scopes_and_a_short_capture(rotor, tmp_path):
    assert rotor.scopes() == [{"name": "TEST",
                               "channels": ["set point r", "measured speed: w + 2.0 + noise"],
                               "sampling": pytest.approx(0.1), "mailbox": "RTS0"}]
    rotordrift.put("INPUT", 0.75)
    time.sleep(0.3)
    c = rotor.capture("TEST", 1.0)
    assert 8 <= c.samples <= 12 and c.lost == 0 and c.refused_during == 0
    assert c.mailbox == "RTS0" and c.scope == "TEST" and len(c) == c.samples
    assert c.values.shape == (c.samples, 2) and c.t.dtype == np.float64
    assert np.all(c.values[:, 0] == 0.75)
    assert np.allclose(np.diff(c.t), 0.1, atol=0.03)
    # The same header as rtmon scope's CSV.
    status, _, said = rtmon("scope", "TEST", "--duration", "0.5", "--csv", str(tmp_path / "r.csv"))
    assert status == 0, said
    c.write_csv(str(tmp_path / "m.csv"))
    mine = (tmp_path / "m.csv").read_text().splitlines()
    assert mine[0] == (tmp_path / "r.csv").read_text().splitlines()[0]
    assert mine[0] == "time,set point r,measured speed: w + 2.0 + noise"
    assert len(mine) == c.samples + 1
    assert "cannot write" in raised(c.write_csv, "/nonexistent-folder/m.csv")
    rotordrift.put("INPUT", [0.0])


def test_a_capture_leaves_other_threads_running(rotor):
    # A capture on one thread, changes on another: each thread is a task of its own, and neither
    # waits for the other.
    results = {}

    def capture():
        results["capture"] = rotor.capture("TEST", 2.0)

    worker = threading.Thread(target=capture)
    worker.start()
    time.sleep(0.5)
    start = time.monotonic()
    assert rotor.set("G.FDBK", 1.0) == 1.0 and rotor.params()["GAINBLK#G.FDBK[0]"] == 1.0
    assert time.monotonic() - start < 0.5 and worker.is_alive()
    worker.join()
    c = results["capture"]
    assert c.lost == 0 and 18 <= c.samples <= 22


def test_a_capture_ends_at_a_signal(rotor):
    # A capture without an end (duration 0: until the target ends) gives way to the handler of
    # a signal, as Ctrl-C's KeyboardInterrupt does.
    class Stop(Exception):
        pass

    def stop(signum, frame):
        raise Stop()

    previous = signal.signal(signal.SIGUSR1, stop)
    try:
        timer = threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGUSR1))
        timer.start()
        start = time.monotonic()
        with pytest.raises(Stop):
            rotor.capture("TEST", 0)
        assert time.monotonic() - start < 1.5
        timer.join()
    finally:
        signal.signal(signal.SIGUSR1, previous)
    assert rotor.running


def test_a_domain_made_later_is_found(programs):
    # A bench may look before its programs made their domain: the look fails as rtmon's does,
    # and a later one finds the domain once it is there.
    domain = f"{DOMAIN}-late"
    env = dict(os.environ, ZUKA_DOMAIN=domain)
    said = rtmon("time", env=env)[2]
    assert said.startswith(f'zuka: no domain "{domain}"'), said
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent("""
        import rotordrift
        try:
            rotordrift.Target()
        except rotordrift.Error as e:
            print(e, flush=True)
        print(rotordrift.Target(wait=20).model, flush=True)
        """)], env=env, stdout=subprocess.PIPE, text=True)

    def line(timeout):
        ready, _, _ = select.select([child.stdout], [], [], timeout)
        assert ready, f"nothing from the child within {timeout} s"
        return child.stdout.readline().strip()

    try:
        first = line(10)
        assert first.startswith(f'no domain "{domain}"'), first
        target = programs.start(program("rotor_drift"), env=env)
        assert line(25) == "rotor_drift"
        assert child.wait(timeout=10) == 0
        programs.stop(target)
    finally:
        if child.poll() is None:
            os.kill(child.pid, signal.SIGKILL)
            child.wait()
        remove_domain(domain)


def test_start_and_stop(programs):
    waiting = programs.start(program("rotor_drift"), "-w", "-n", "WAITER", "-i", "WTS")
    target = rotordrift.Target("WAITER", wait=10)
    assert not target.running
    target.start()
    eventually(lambda: target.running, what="the run")
    said = raised(target.start)
    assert re.fullmatch(r"the target WAITER already runs \(model time [0-9.]+\)", said), said
    assert target.scopes()[0]["mailbox"] == "WTS0"
    assert target.capture("TEST", 0.5).mailbox == "WTS0"
    target.stop()
    assert waiting.wait(timeout=15) == 0
    # A target that ended: its requests fail as rtmon's do.
    assert "request failed" in raised(lambda: target.time)


def test_mailboxes_as_zuka_writes_and_reads_them(rotor):
    # peek leaves the message for its reader: twice the same, and zuka mbx peek agrees.
    rotor.set("G.Noise.Output", 0.0)
    try:
        first = rotordrift.peek("RTS0", size=12, f32=True)
        assert len(first) == 3 and rotordrift.peek("RTS0", size=12, f32=True) == first
        # bypassdriver takes FDBK at every one of its steps: a peek finds the value or nothing.
        fdbk = rotordrift.peek("FDBK")
        assert fdbk is None or len(fdbk) == 1
        assert zuka("mbx", "peek", "RTS0", "--f32", "--size", "12")[0] == 0
    finally:
        rotor.set("G.Noise.Output", 1.0)
    assert raised(rotordrift.peek, "NOSUCH") == zuka("mbx", "peek", "NOSUCH")[2]
    assert raised(rotordrift.put, "NOSUCH", 1) == zuka("mbx", "put", "NOSUCH", "1")[2]
    assert raised(rotordrift.put, "MAILBOX", 1) == zuka("mbx", "put", "MAILBOX", "1")[2]
    said = raised(rotordrift.put, "PLANT", [1.0])
    assert said.startswith("mailbox PLANT takes messages of 16 bytes (2 doubles); 1 value would "
                           "make part of one"), said
    assert "does not fit" in raised(rotordrift.put, "INPUT", [1, 2, 3])
    assert "multiple of 4" in raised(rotordrift.peek, "RTS0", size=6, f32=True)
    with pytest.raises(TypeError):
        rotordrift.put("INPUT", "1.5")
    # A set point through INPUT reaches the scope's first channel.
    rotordrift.put("INPUT", np.array([0.5]))
    time.sleep(0.5)
    assert np.all(rotor.capture("TEST", 0.5).values[:, 0] == 0.5)
    rotordrift.put("INPUT", 0)


def test_census_and_timing_as_zuka_shows_them(rotor):
    objects = rotordrift.census()
    names = {o["name"]: o for o in objects if o["name"] is not None}
    listed = {line.split()[0] for line in zuka("ls")[1].splitlines()[2:]}
    assert set(names) == {name for name in listed if not name.startswith("#")}
    assert names["IFTASK"]["kind"] == "task" and names["BRT0"]["periodic"]
    assert names["HTMRCN"]["kind"] == "sem"
    assert names["RTS0"]["kind"] == "mbx" and names["RTS0"]["capacity"] == 4992
    assert names["FDBK"]["owner_alive"] and names["FDBK"]["busy_pid"] is None
    t = rotordrift.timing("BRT0")
    assert t["period_ns"] == 100_000_000 and t["steps"] > 0
    assert sum(count for _, _, count in t["histogram"]) == t["steps"]
    assert t["late_p50_ns"] <= t["late_p99_ns"] <= t["late_max_ns"] or t["late_max_ns"] == 0
    out = zuka("timing", "BRT0")[1].split()
    assert out[out.index("period") + 1] == "100000.0"
    assert raised(rotordrift.timing, "NOPE") == zuka("timing", "NOPE")[2]
    assert raised(rotordrift.timing, "IFTASK") == zuka("timing", "IFTASK")[2]


@pytest.fixture(scope="module")
def node_b(programs):
    """rotor_drift on node B: a domain of its own with its agent on 127.0.0.2."""
    domain = f"{DOMAIN}-b"
    env = dict(os.environ, ZUKA_DOMAIN=domain)
    target = programs.start(program("rotor_drift"), env=env)
    agent = programs.start(program("zuka"), "net", "serve", "--bind", "127.0.0.2", env=env)
    log = Path(programs.logs) / f"zuka-{len(programs.started) - 1}.log"
    try:
        eventually(lambda: "serving" in log.read_text() or agent.poll() is not None,
                   what="the agent")
        assert agent.poll() is None, log.read_text()
        yield env
    finally:
        programs.stop(target)
        programs.stop(agent)
        remove_domain(domain)


def test_a_target_on_another_node(rotor, node_b):
    remote = rotordrift.Target("IFTASK", node="127.0.0.2", wait=10)
    assert remote.node == "127.0.0.2" and remote.model == "rotor_drift"
    assert list(remote.params()) == list(rotor.params())
    eventually(lambda: remote.running, what="node B's steps")
    # Node B's PLANT, written through its agent, shows in its scope: r, and w plus the noise
    # generators' outputs, which their gains of 0 take away with their offsets.
    remote.set("G.Noise.Output", 0.0)
    remote.set("G.Noise.Plant", 0.0)
    rotordrift.put("PLANT", [2.0, 0.5], node="127.0.0.2")
    time.sleep(0.5)
    c = remote.capture("TEST", 1.0)
    assert c.lost == 0 and c.samples >= 8 and c.mailbox == "RTS0"
    assert np.all(c.values[:, 0] == 0.5) and np.all(c.values[:, 1] == 2.0)
    assert remote.get("G.Noise.Plant") == 0.0 and rotor.get("G.Noise.Plant") == 1.0
    # What the node has, as zuka --node shows it.
    names = {o["name"] for o in rotordrift.census(node="127.0.0.2")}
    assert {"IFTASK", "BRT0", "RTS0", "PLANT", "FDBK"} <= names and "BYPASS" not in names
    assert rotordrift.timing("BRT0", node="127.0.0.2")["period_ns"] == 100_000_000
    # Nobody takes node B's FDBK there: a look through its agent finds the plant's 2.0 (times the
    # gain 1), and leaves it, as zuka --node shows it.
    eventually(lambda: rotordrift.peek("FDBK", node="127.0.0.2") == [2.0], what="node B's FDBK")
    assert rotordrift.peek("FDBK", node="127.0.0.2") == [2.0]
    assert zuka("--node", "127.0.0.2", "mbx", "peek", "FDBK")[1] == "2\n"
    assert raised(rotordrift.put, "NOSUCH", 1, node="127.0.0.2") == \
        zuka("--node", "127.0.0.2", "mbx", "put", "NOSUCH", "1")[2]
    assert raised(rotordrift.Target, "NOPE", node="127.0.0.2") == \
        rtmon("--node", "127.0.0.2", "--name", "NOPE", "time")[2]
    remote.stop()

"""A capture through the module at 16 channels and 1 kHz: 10 s without a sample lost, and the same
CSV as rtmon scope writes.

The target is the benchmarks' scope_target: one scope SIG16 whose channel k (from 1) is
sin(k x TIME) at the step's model time TIME, sampled every 1 ms; like every scope it sends the
time and the channels as single-precision values.

A capture through the module and an 'rtmon scope' of the same scope cannot both see the same
samples: each sample leaves the scope's mailbox once, to the one reader that takes it. So the
CSV is compared in the two parts that make it:

- Capture.write_csv runs rtmon scope's own CSV writer on the samples the module took: it is the
  file rtmon scope --csv would have written had it taken them. Each of its 10 000 rows must equal
  the row formatted here, in Python, from .t and .values with the formats rtmon writes (%.6f for
  the time, %.9g for a value): the arrays carry exactly the samples of the CSV.
- 'rtmon scope SIG16 --csv' run on the same scope right after writes the same header, rows of
  that same form, and values of the same model: the formats above are rtmon's.
"""

import os
import re

import numpy as np
import pytest

import rotordrift
from conftest import eventually, rtmon

PERIOD = 0.001
CHANNELS = 16
SECONDS = 10.0


@pytest.fixture(scope="module")
def target(programs):
    programs.start(os.environ["ROTORDRIFT_SCOPE_TARGET"], "1000")
    t = rotordrift.Target("IFTASK", wait=10)
    eventually(lambda: t.running, what="scope_target's steps")
    return t


def rtmon_row(t, values):
    """One sample's row as rtmon scope writes it (scope.cpp, write_sample)."""
    return ",".join(["%.6f" % t] + ["%.9g" % v for v in values])


def model_error(t, values):
    """How far each value lies from sin(k x t): t is TIME rounded to single precision (half a
    unit in the last place: below 1e-6 s before 16 s), and in rtmon's CSV to 1e-6 s more, so a
    value of channel 16 lies within some 3e-5 of it; a value of another channel or sample lies
    far beyond."""
    k = np.arange(1, CHANNELS + 1)
    return np.abs(values - np.sin(np.outer(t, k)))


def test_ten_seconds_at_1khz_lose_nothing_and_are_rtmon_scope_csv(target, tmp_path):
    c = target.capture("SIG16", SECONDS)

    # Nothing lost: the module counts as rtmon scope counts, and the kernel refused no sample.
    assert c.mailbox == "RTS0"
    assert c.lost == 0 and c.refused_during == 0 and not c.target_ended
    assert abs(c.samples - SECONDS / PERIOD) <= 200, c.samples
    assert c.t.shape == (c.samples,) and c.values.shape == (c.samples, CHANNELS)
    periods = round((c.t[-1] - c.t[0]) / PERIOD)
    assert periods + 1 == c.samples
    # In order; two steps taken back to back after a late release may share a time stamp.
    assert np.all(np.diff(c.t) >= 0)
    assert model_error(c.t, c.values).max() < 1e-4

    # The module's samples in rtmon's CSV, written by rtmon's writer.
    mine = tmp_path / "module.csv"
    c.write_csv(str(mine))
    lines = mine.read_text().splitlines()
    header = "time," + ",".join(f"SIG16.{k}" for k in range(1, CHANNELS + 1))
    assert lines[0] == header and c.channels == header.split(",")[1:]
    assert len(lines) == c.samples + 1
    for n, line in enumerate(lines[1:]):
        assert line == rtmon_row(c.t[n], c.values[n]), f"row {n + 1}"

    # rtmon scope itself on the same scope: the same header, rows of the same form, the same
    # model; and nothing lost there either.
    theirs = tmp_path / "rtmon.csv"
    status, _, said = rtmon("scope", "SIG16", "--duration", "2", "--csv", str(theirs))
    assert status == 0, said
    assert re.fullmatch(r"\d+ samples from RTS0, 0 lost; refused by the kernel: 0 while "
                        r"capturing, \d+ in all", said), said
    rows = theirs.read_text().splitlines()
    assert rows[0] == header
    assert len(rows) > 1900
    parsed = np.array([[float(x) for x in row.split(",")] for row in rows[1:]])
    # %.9g tells a single-precision value apart from every other: read back and rounded to
    # single precision, each value is the one the scope sent, and formatted as above it is the
    # text rtmon wrote.
    values32 = parsed[:, 1:].astype(np.float32).astype(np.float64)
    for row, t, values in zip(rows[1:], parsed[:, 0], values32):
        assert re.fullmatch(r"\d+\.\d{6}", row.split(",")[0]), row
        assert row == rtmon_row(t, values), row
    assert model_error(parsed[:, 0], values32).max() < 1e-4
    # rtmon's samples follow the module's: the target's steps went on between the two.
    assert parsed[0, 0] > c.t[-1]

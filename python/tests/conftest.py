"""What the module's tests share: a kernel domain of the test's own, the programs they start, and
rtmon run beside the module to compare what both say."""

import os
import signal
import subprocess
import time
from pathlib import Path

import pytest

# CTest names the domain after the test; the process id keeps two runs apart. It is set before
# the module first reaches the kernel, which attaches a process to one domain for its life.
os.environ["ZUKA_DOMAIN"] = f"{os.environ.get('ZUKA_DOMAIN', 't-python')}-{os.getpid()}"
DOMAIN = os.environ["ZUKA_DOMAIN"]


def program(name):
    return str(Path(os.environ["ROTORDRIFT_BIN"]) / name)


def remove_domain(domain):
    Path(f"/dev/shm/zuka-{domain}").unlink(missing_ok=True)


def eventually(cond, timeout=10.0, what="the condition"):
    deadline = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > deadline:
            pytest.fail(f"{what} did not come within {timeout} s")
        time.sleep(0.05)


def rtmon(*args, env=None, timeout=30):
    """rtmon's exit status, standard output and its standard error's message, without "rtmon: "
    and the line end."""
    r = subprocess.run([program("rtmon"), *args], capture_output=True, text=True,
                       timeout=timeout, env=env)
    err = r.stderr.strip()
    return r.returncode, r.stdout, err.removeprefix("rtmon: ")


class Programs:
    """Programs started in the background; each is ended by its process id at the end."""

    def __init__(self, logs):
        self.logs = logs
        self.started = []

    def start(self, *command, env=None):
        log = open(self.logs / f"{Path(command[0]).name}-{len(self.started)}.log", "w")
        p = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT, env=env)
        log.close()
        self.started.append(p)
        return p

    def stop(self, p, timeout=10):
        if p.poll() is None:
            os.kill(p.pid, signal.SIGTERM)
        try:
            p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.kill(p.pid, signal.SIGKILL)
            p.wait()

    def stop_all(self):
        for p in reversed(self.started):
            self.stop(p)


@pytest.fixture(scope="module")
def programs(tmp_path_factory):
    started = Programs(tmp_path_factory.mktemp("programs"))
    try:
        yield started
    finally:
        started.stop_all()


@pytest.fixture(scope="session", autouse=True)
def own_domain():
    try:
        yield DOMAIN
    finally:
        remove_domain(DOMAIN)

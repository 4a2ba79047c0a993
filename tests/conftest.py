import os
import subprocess
import sys
import time

import pytest
from hypothesis import HealthCheck, settings

# scripts/sanitize.sh preloads the sanitizer runtime into the interpreter.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")

# Property tests: a quick default for every run, a long one on demand
# (HYPOTHESIS_PROFILE=tidewire-long, or --hypothesis-profile=tidewire-long).
# No example database: nothing is written outside the tests' tmp dirs.
_PROFILE_COMMON = dict(deadline=None, database=None, print_blob=True,
                       suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                                              HealthCheck.filter_too_much])
settings.register_profile("tidewire-fast", max_examples=12, **_PROFILE_COMMON)
settings.register_profile("tidewire-long", max_examples=1500, **_PROFILE_COMMON)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "tidewire-fast"))


def wait_until(predicate, timeout=5.0, interval=0.005):
    """Polls `predicate` until it is truthy or the deadline passes."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return bool(predicate())


def run_script(code, timeout=30, env=None):
    """Runs `code` in a fresh interpreter; returns the CompletedProcess."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=timeout, env=full_env)


@pytest.fixture
def collected():
    """A list and its append method, the usual observer in these tests."""
    values = []
    return values

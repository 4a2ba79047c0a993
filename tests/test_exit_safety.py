"""A script that ends while a native thread of ours feeds a subject exits cleanly."""
import glob
import importlib.machinery
import os
import textwrap

import pytest

from conftest import run_script

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROBE_DIR = os.environ.get("TIDEWIRE_BUILD_DIR", os.path.join(ROOT, "build", "native"))
# The probe built for this interpreter (a build tree may hold one per version).
PROBES = glob.glob(os.path.join(
    PROBE_DIR, "_tidewire_exit_probe" + importlib.machinery.EXTENSION_SUFFIXES[0]))

SCRIPT = textwrap.dedent("""
    import time
    import _tidewire_exit_probe as probe
    from tidewire import PublishSubject

    subject = PublishSubject()
    seen = []

    def slow(value):
        seen.append(value)
        time.sleep(0.0005)  # gives the interpreter lock away mid-delivery

    subject.subscribe(slow)
    for _ in range(4):
        probe.start_feeding(subject)
    deadline = time.monotonic() + 5
    while len(seen) < 20 and time.monotonic() < deadline:
        time.sleep(0.001)
    assert len(seen) >= 20, len(seen)
    print("ending")
""")


@pytest.mark.skipif(not PROBES, reason="native probe not built (scripts/test.sh builds it)")
def test_script_ending_with_feeding_threads_exits_cleanly_many_times():
    env = {"PYTHONPATH": os.pathsep.join(filter(None, [os.path.dirname(PROBES[0]),
                                                        os.environ.get("PYTHONPATH")]))}
    for _ in range(20):
        result = run_script(SCRIPT, timeout=20, env=env)
        assert result.returncode == 0, result.stderr
        assert result.stdout.strip() == "ending"
        assert "Fatal" not in result.stderr and result.stderr == ""


# Python daemon threads still inside our calls when the interpreter ends ask
# for the interpreter lock back while it finalizes: 3.11 to 3.13 unwind them
# by force, 3.14 leaves them hanging. Either way none of our code may run for
# them any more: an unwind through our frames released references without the
# lock, and on 3.12 freeing an object there faulted (several runs in ten). The
# slow subscriber gives the lock away inside every delivery, and the scan's
# call gate makes the feeders of `subject` wait for each other with the lock
# released.
DAEMONS = textwrap.dedent("""
    import threading, time, brooklet, tidewire
    subject = tidewire.PublishSubject()
    chain = tidewire.Observable.from_subscribe_fn(subject.subscribe).map(lambda v: v).scan(0, lambda a, v: a + 1)
    chain.subscribe(lambda v: None)
    bsubject = brooklet.PyPublishSubject()
    bsubject.subscribe(lambda v: None)
    slow = tidewire.PublishSubject()
    slow.subscribe(lambda v: time.sleep(0.0005))
    def spin(target):
        while True:
            target.on_next(1)
    for target in (subject, subject, bsubject, slow, slow, slow, slow):
        threading.Thread(target=spin, args=(target,), daemon=True).start()
    time.sleep(0.05)
    print("ending")
""")


def test_daemon_threads_inside_our_calls_at_exit():
    for _ in range(10):
        result = run_script(DAEMONS, timeout=30)
        assert result.returncode == 0, result.stderr
        assert result.stdout.strip() == "ending"
        assert result.stderr == ""

"""A script that ends while a native thread of ours feeds a subject exits cleanly."""
import glob
import importlib.machinery
import os
import signal
import textwrap

import pytest

from conftest import run_script

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROBE_DIR = os.environ.get("TIDEWIRE_BUILD_DIR", os.path.join(ROOT, "build", "native"))
# The probe built for this interpreter (a build tree may hold one per version).
PROBES = glob.glob(os.path.join(
    PROBE_DIR, "_tidewire_exit_probe" + importlib.machinery.EXTENSION_SUFFIXES[0]))
PROBE_ENV = {"PYTHONPATH": os.pathsep.join(filter(None, [PROBE_DIR, os.environ.get("PYTHONPATH")]))}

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
    for _ in range(20):
        result = run_script(SCRIPT, timeout=20, env=PROBE_ENV)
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


# The probe is always built with the lock checks: a break of the
# interpreter-lock rule must end the process at once with a line naming the
# rule, not hang one run in ten.
@pytest.mark.skipif(not PROBES, reason="native probe not built (scripts/test.sh builds it)")
@pytest.mark.parametrize("call, what", [
    ("take_gil_holding_mutex",
     "a thread takes the interpreter lock while holding one of our mutexes"),
    ("lock_mutex_holding_gil",
     "a thread waits for one of our mutexes while holding the interpreter lock"),
])
def test_lock_check_aborts_on_a_break_of_the_lock_rule(call, what):
    code = "import _tidewire_exit_probe as probe\nprint('before', flush=True)\nprobe.%s()\n" \
           "print('not reached')\n" % call
    result = run_script(code, timeout=30, env=PROBE_ENV)
    assert result.returncode == -signal.SIGABRT
    assert result.stdout == "before\n"
    assert "tidewire lock check: " + what in result.stderr
    assert "rule: no thread waits for the interpreter lock while holding one of our mutexes" \
        in result.stderr


@pytest.mark.skipif(not PROBES, reason="native probe not built (scripts/test.sh builds it)")
def test_lock_check_lets_lock_holding_gil_pass():
    code = ("import _tidewire_exit_probe as probe\n"
            "for _ in range(5):\n    probe.lock_holding_gil_contended()\nprint('done')\n")
    result = run_script(code, timeout=30, env=PROBE_ENV)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "done\n" and result.stderr == ""

"""Ctrl-C stops a long synchronous stream.

A source that loops natively never gave the interpreter a chance to run its
signal handler, and where a callback ran per value the KeyboardInterrupt was
raised inside it and discarded with the callback's failure: a stream of 10^12
values could not be interrupted at all. Each case runs in a child
interpreter that gets SIGINT once it is inside the stream.
"""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

STREAMS = {
    "range, values dropped natively": "Observable.range(0, 10**12).take(3).subscribe(lambda v: None)",
    "repeat, callback per value": "Observable.repeat(1, 10**12).filter(lambda v: False).subscribe(print)",
    "map chain": "Observable.range(0, 10**12).map(lambda v: v).subscribe(lambda v: None)",
    "aggregate": "Observable.range(0, 10**12).sum().subscribe(print)",
    "observer raising": "Observable.repeat(1, 10**12).subscribe(lambda v: 1 / 0)",
    "subject fan-out": """
        subject = PublishSubject()
        for _ in range(3):
            subject.subscribe(lambda v: None)
        Observable.range(0, 10**12).subscribe(subject.on_next)
    """,
    "brooklet": "PyObservable.range(0, 10**12).take(3).subscribe(lambda v: None)",
}

SCRIPT = """
import os, sys
from tidewire import Observable, PublishSubject
from brooklet import PyObservable
os.write(1, b"ready\\n")
try:
{body}
    print("finished")
except KeyboardInterrupt:
    print("interrupted")
"""


@pytest.mark.parametrize("body", STREAMS.values(), ids=STREAMS.keys())
def test_sigint_ends_a_long_stream(body):
    code = SCRIPT.format(body=textwrap.indent(textwrap.dedent(body).strip(), "    "))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env)
    try:
        assert proc.stdout.readline() == b"ready\n"
        time.sleep(0.3)  # well inside the stream by now
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        pytest.fail("SIGINT did not end the stream")
    assert out.decode().strip().endswith("interrupted"), (out, err)
    assert proc.returncode == 0, err.decode()

"""Very long operator chains: subscribing raises RecursionError once the
chain is deeper than the interpreter's recursion limit allows, and dropping
a chain of any length frees it without recursing once per operator.

Both used to end the process: a chain of 50 000 maps overflowed the C stack
when subscribed, one of 200 000 when it was dropped. Each case runs in a
child interpreter so that a crash fails the test instead of the run.
"""
import textwrap

import pytest

from conftest import run_script

CHAINS = {
    "map": "o.map(lambda v: v)",
    "filter": "o.filter(lambda v: True)",
    "scan": "o.scan(0, lambda a, v: v)",
    "concat": "o.concat(Observable.empty())",
    "merge": "o.merge(Observable.empty())",
    "flat_map": "o.flat_map(lambda v: Observable.of(v))",
    "do_on_next": "o.do_on_next(lambda v: None)",
}


def run(code):
    proc = run_script(textwrap.dedent(code), timeout=120)
    assert proc.returncode == 0, f"exit code {proc.returncode}\n{proc.stderr[-2000:]}"
    return proc.stdout


@pytest.mark.parametrize("step", CHAINS.values(), ids=CHAINS.keys())
def test_too_deep_a_chain_raises_recursion_error(step):
    out = run(f"""
        from tidewire import Observable, PublishSubject
        for source in (Observable.from_iter([1, 2]), Observable.from_subscribe_fn(PublishSubject().subscribe)):
            o = source
            for _ in range(60_000):
                o = {step}
            try:
                o.subscribe(lambda v: None)
            except RecursionError:
                print("refused")
            # The failed subscription left nothing half-done behind.
            shallow = source.map(lambda v: v + 1)
            seen = []
            shallow.subscribe(seen.append)
            print(seen)
    """)
    assert out.split("\n")[:4] == ["refused", "[2, 3]", "refused", "[]"]


def test_chain_within_the_limit_still_works():
    out = run("""
        from tidewire import Observable, PublishSubject
        o = Observable.from_iter([1, 2])
        for _ in range(300):
            o = o.map(lambda v: v + 1)
        print(o.collect())
        subject = PublishSubject()
        h = Observable.from_subscribe_fn(subject.subscribe)
        for _ in range(300):
            h = h.filter(lambda v: True)
        seen = []
        h.subscribe(seen.append)
        subject.on_next(7)
        print(seen)
    """)
    assert out.split("\n")[:2] == ["[301, 302]", "[7]"]


@pytest.mark.parametrize("step", CHAINS.values(), ids=CHAINS.keys())
def test_dropping_a_very_long_chain(step):
    out = run(f"""
        from tidewire import Observable
        o = Observable.from_iter([1])
        for _ in range(300_000):
            o = {step}
        del o
        print("dropped")
    """)
    assert out.strip() == "dropped"


def test_brooklet_chains_too():
    out = run("""
        from brooklet import PyObservable
        o = PyObservable.from_iter([1])
        for _ in range(300_000):
            o = o.map(lambda v: v)
        try:
            o.subscribe(lambda v: None)
        except RecursionError:
            print("refused")
        del o
        print("dropped")
    """)
    assert out.split("\n")[:2] == ["refused", "dropped"]

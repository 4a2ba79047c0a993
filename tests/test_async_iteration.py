"""`async for` over Observables, subjects, source subjects and dispatchers,
with real threads and real sources."""
import asyncio
import gc
import threading
import time
import warnings
import weakref

import pytest

from file_watch_support import Recorder
from tidewire import (BehaviorSubject, ClipSubject, FileDispatcher, FileSubject, FolderSubject,
                      KeySubject, MouseSubject, Observable, PublishSubject, ReplaySubject,
                      to_async_iterator)


def run(coro, timeout=10.0):
    async def bounded():
        return await asyncio.wait_for(coro, timeout)
    return asyncio.run(bounded())


async def collect(stream):
    return [v async for v in stream]


class Probe:
    """A hot source in front of another one, keeping every handle it hands
    out, so a test can see whether the iteration disposed its subscription."""

    def __init__(self, inner=None):
        self.inner = inner if inner is not None else PublishSubject()
        self.handles = []
        self.subscribed = threading.Event()

    def subscribe(self, observer):
        handle = self.inner.subscribe(observer)
        self.handles.append(handle)
        self.subscribed.set()
        return handle

    def disposed(self):
        return bool(self.handles) and all(h.is_disposed() for h in self.handles)


def feed_from_thread(subject, values, then=None, pause=0.0):
    def body():
        for v in values:
            subject.on_next(v)
            if pause:
                time.sleep(pause)
        if then:
            then()
    thread = threading.Thread(target=body)
    thread.start()
    return thread


STOP = StopIteration(7)


# Synchronous sources ------------------------------------------------------------

@pytest.mark.parametrize("make, expected", [
    (lambda: Observable.range(0, 5), [0, 1, 2, 3, 4]),
    (lambda: Observable.from_iter(["a", (1, 2), None]), ["a", (1, 2), None]),
    (lambda: Observable.range(0, 10).filter(lambda v: v % 3 == 0).map(lambda v: v * 10),
     [0, 30, 60, 90]),
    (lambda: Observable.empty(), []),
    # Values that the awaitable protocol itself could misread.
    (lambda: Observable.of(STOP), [STOP]),
    (lambda: Observable.of((1, 2)), [(1, 2)]),
    (lambda: Observable.range(0, 4).sum(), [6]),
    (lambda: Observable.range(0, 3).flat_map(lambda v: Observable.repeat(v, 2)), [0, 0, 1, 1, 2, 2]),
])
def test_synchronous_source_ends_after_its_values(make, expected):
    assert run(collect(make())) == expected
    assert run(collect(to_async_iterator(make()))) == expected


def test_large_synchronous_source_keeps_everything_by_default():
    assert run(collect(Observable.range(0, 100_000))) == list(range(100_000))


def test_every_iteration_subscribes_anew():
    stream = Observable.range(0, 3)

    async def twice():
        return await collect(stream), await collect(stream)
    assert run(twice()) == ([0, 1, 2], [0, 1, 2])


# Hot sources fed by threads -----------------------------------------------------

@pytest.mark.parametrize("make, first", [
    (PublishSubject, []),
    (lambda: BehaviorSubject("initial"), ["initial"]),
    (lambda: ReplaySubject(10), []),
])
def test_subject_fed_by_a_thread_keeps_order_and_ends_on_completed(make, first):
    subject = make()
    values = list(range(20_000))

    async def main():
        it = subject.__aiter__()
        thread = feed_from_thread(subject, values, then=subject.on_completed)
        got = [v async for v in it]
        thread.join()
        return got
    assert run(main()) == first + values


def test_values_from_several_threads_keep_each_threads_order():
    subject = PublishSubject()
    per_thread = 5_000

    async def main():
        it = to_async_iterator(subject)
        threads = [feed_from_thread(subject, [(t, i) for i in range(per_thread)]) for t in range(4)]
        got = []
        async for v in it:
            got.append(v)
            if len(got) == 4 * per_thread:
                break
        for t in threads:
            t.join()
        return got
    got = run(main())
    for t in range(4):
        assert [i for (src, i) in got if src == t] == list(range(per_thread))


def test_consumer_that_waits_is_woken_for_each_late_value():
    subject = PublishSubject()

    async def main():
        it = to_async_iterator(subject)
        thread = feed_from_thread(subject, range(30), then=subject.on_completed, pause=0.002)
        got = [v async for v in it]
        thread.join()
        return got
    assert run(main()) == list(range(30))


def test_subject_fed_from_the_loop_itself():
    subject = PublishSubject()

    async def producer():
        for i in range(5):
            await asyncio.sleep(0)
            subject.on_next(i)
        subject.on_completed()

    async def main():
        it = to_async_iterator(subject)
        task = asyncio.create_task(producer())
        got = await collect(it)
        await task
        return got
    assert run(main()) == [0, 1, 2, 3, 4]


def test_values_after_the_end_are_not_handed_over():
    subject = PublishSubject()

    async def main():
        it = to_async_iterator(subject)
        subject.on_next(1)
        subject.on_completed()
        subject.subscribe(lambda v: None)  # the subject stays usable
        subject.on_next(2)
        return await collect(it)
    assert run(main()) == [1]


def test_hot_chain_of_operators_ends_with_its_subject_and_is_disposed():
    probe = Probe()
    chain = Observable.from_subscribe_fn(probe.subscribe).map(lambda v: v + 1).filter(lambda v: v % 2 == 1)

    async def main():
        it = chain.__aiter__()
        thread = feed_from_thread(probe.inner, range(10), then=probe.inner.on_completed)
        got = await collect(it)
        thread.join()
        return got
    assert run(main()) == [1, 3, 5, 7, 9]
    # The chain's own handle reaches nothing upstream; the iterator still
    # released the subject's registration once the iteration ended.
    assert probe.disposed()


def test_merge_of_two_hot_sources_ends_when_both_have_ended():
    a, b = PublishSubject(), PublishSubject()
    merged = Observable.from_subscribe_fn(a.subscribe).merge(b)

    async def main():
        it = to_async_iterator(merged)
        a.on_next("a1")
        a.on_completed()
        b.on_next("b1")
        got = []
        async for v in it:
            got.append(v)
            if v == "b1":
                asyncio.get_running_loop().call_soon(b.on_completed)
        return got
    assert run(main()) == ["a1", "b1"]


def test_never_waits_until_cancelled():
    async def main():
        it = to_async_iterator(Observable.never())
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(it.__anext__(), 0.05)
        # The cancellation ended the iteration, as it would an async generator's.
        with pytest.raises(StopAsyncIteration):
            await it.__anext__()
    run(main())


# maxsize ------------------------------------------------------------------------

def test_bounded_iterator_drops_the_oldest_and_counts_them():
    subject = PublishSubject()

    async def main():
        it = to_async_iterator(subject, maxsize=3)
        # The loop is busy here, so everything queues up.
        feed_from_thread(subject, range(10), then=subject.on_completed).join()
        got = await collect(it)
        return got, it.dropped
    assert run(main()) == ([7, 8, 9], 7)


def test_unbounded_iterator_never_drops():
    subject = PublishSubject()

    async def main():
        it = to_async_iterator(subject)
        feed_from_thread(subject, range(50_000), then=subject.on_completed).join()
        got = await collect(it)
        return len(got), it.dropped
    assert run(main()) == (50_000, 0)


@pytest.mark.parametrize("kwargs, error", [
    (dict(maxsize=-1), OverflowError),
    (dict(maxsize="3"), TypeError),
    (dict(bogus=1), TypeError),
])
def test_bad_arguments(kwargs, error):
    with pytest.raises(error):
        to_async_iterator(PublishSubject(), **kwargs)


def test_maxsize_is_keyword_only_and_source_must_subscribe():
    with pytest.raises(TypeError):
        to_async_iterator(PublishSubject(), 3)
    with pytest.raises(TypeError, match="subscribe"):
        to_async_iterator(42)


def test_failing_subscribe_raises_and_releases_what_it_reached():
    inner = PublishSubject()
    handles = []

    class Broken:
        def subscribe(self, observer):
            handles.append(inner.subscribe(observer))
            raise ValueError("refused")
    with pytest.raises(ValueError, match="refused"):
        to_async_iterator(Broken())
    assert handles[0].is_disposed()


# Ending early: break, exceptions, cancellation ---------------------------------------

def test_break_disposes_at_once():
    probe = Probe()

    async def main():
        # The thread starts once the loop has subscribed, and goes on
        # delivering after the break.
        def feed():
            probe.subscribed.wait()
            for i in range(200):
                probe.inner.on_next(i)
                time.sleep(0.0005)
        thread = threading.Thread(target=feed)
        thread.start()
        async for v in to_async_iterator(probe):
            if v == 5:
                break
        assert probe.disposed()
        thread.join()
    run(main())


def test_exception_in_the_body_disposes_at_once():
    probe = Probe()

    async def main():
        with pytest.raises(KeyError):
            async for _ in to_async_iterator(probe):
                raise KeyError("body")
        assert probe.disposed()

    async def outer():
        task = asyncio.create_task(main())
        await asyncio.sleep(0.01)
        probe.inner.on_next(1)
        await task
    run(outer())


def test_cancelling_the_consumer_disposes_at_once():
    probe = Probe()
    got = []

    async def consume(it):
        async for v in it:
            got.append(v)

    async def main():
        it = to_async_iterator(probe)
        task = asyncio.create_task(consume(it))
        probe.inner.on_next(1)
        await asyncio.sleep(0.01)  # the consumer takes 1 and parks
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert probe.disposed()
        # The iterator is still referenced here, yet hands nothing over.
        probe.inner.on_next(2)
        with pytest.raises(StopAsyncIteration):
            await it.__anext__()
    run(main())
    assert got == [1]


def test_aclose_ends_an_iterator_kept_in_a_variable():
    probe = Probe()

    async def main():
        it = to_async_iterator(probe)
        probe.inner.on_next(1)
        assert await it.__anext__() == 1
        assert await it.aclose() is None
        assert probe.disposed()
        probe.inner.on_next(2)
        with pytest.raises(StopAsyncIteration):
            await it.__anext__()
    run(main())


def test_second_consumer_of_one_iterator_is_refused():
    subject = PublishSubject()

    async def main():
        it = to_async_iterator(subject)
        async def take():
            return await it.__anext__()
        first = asyncio.create_task(take())
        await asyncio.sleep(0.01)
        with pytest.raises(RuntimeError, match="already waiting"):
            await it.__anext__()
        subject.on_next("x")
        assert await first == "x"
    run(main())


# A loop that goes away while the source still delivers --------------------------------

def thread_errors():
    errors = []
    previous = threading.excepthook
    threading.excepthook = lambda args: errors.append(args)
    return errors, previous


def test_asyncio_run_ending_with_a_live_source_is_silent(capfd):
    probe = Probe()
    errors, previous = thread_errors()
    stop = threading.Event()

    def keep_feeding():
        i = 0
        while not stop.is_set():
            probe.inner.on_next(i)
            i += 1
            time.sleep(0.0005)
    thread = threading.Thread(target=keep_feeding)
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")

            async def main():
                async def consume():
                    async for _ in to_async_iterator(probe):
                        pass
                asyncio.create_task(consume())  # still parked when main returns
                thread.start()
                await asyncio.sleep(0.05)
            asyncio.run(main())
            assert probe.disposed()  # asyncio.run cancelled the consumer
            time.sleep(0.05)  # the source goes on delivering into a closed loop
            gc.collect()
        stop.set()
        thread.join()
    finally:
        threading.excepthook = previous
    assert errors == [] and caught == []
    out, err = capfd.readouterr()
    assert out == "" and err == ""


def test_closed_loop_with_a_parked_consumer_is_silent(capfd):
    probe = Probe()
    errors, previous = thread_errors()
    loop = asyncio.new_event_loop()
    reports = []
    loop.set_exception_handler(lambda _loop, context: reports.append(context))

    async def consume():
        async for _ in to_async_iterator(probe):
            pass
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            task = loop.create_task(consume())
            loop.run_until_complete(asyncio.sleep(0.01))  # the consumer parks
            loop.close()
            # The wake-up the next value asks for finds the loop closed: the
            # iteration lets go of its source, quietly, on the source's thread.
            feed_from_thread(probe.inner, range(100)).join()
            assert probe.disposed()
            del task
            gc.collect()
    finally:
        threading.excepthook = previous
    assert errors == [] and caught == []
    assert all("destroyed but it is pending" in c["message"] for c in reports)
    out, err = capfd.readouterr()
    assert out == "" and err == ""


# Garbage collection --------------------------------------------------------------

def test_iterator_in_a_cycle_with_its_values_is_collected():
    subject = PublishSubject()

    class Owner:
        pass
    owner = Owner()
    owner.it = to_async_iterator(subject)
    subject.on_next(owner)  # owner -> iterator -> queued owner
    ref = weakref.ref(owner)
    del owner
    gc.collect()
    assert ref() is None


def test_abandoned_consumer_on_a_closed_loop_is_collected():
    probe = Probe()
    loop = asyncio.new_event_loop()
    loop.set_exception_handler(lambda _loop, context: None)

    class Marker:
        pass

    async def consume(marker):
        async for _ in to_async_iterator(probe):
            pass
    marker = Marker()
    ref = weakref.ref(marker)
    task = loop.create_task(consume(marker))
    loop.run_until_complete(asyncio.sleep(0.01))
    loop.close()
    del task, marker
    gc.collect()
    assert ref() is None
    assert probe.disposed()


# Source subjects and dispatchers --------------------------------------------------

@pytest.mark.parametrize("make_source, make_change", [
    (lambda root: FileSubject([str(root)]), lambda root, i: (root / f"f{i}.txt").write_text("x")),
    (lambda root: FolderSubject([str(root)]), lambda root, i: (root / f"d{i}").mkdir()),
])
def test_watcher_subject_iterates_real_changes_until_stop(tmp_path, make_source, make_change):
    source = make_source(tmp_path)
    plain = Recorder()
    source.subscribe(plain)

    async def main():
        got = []
        it = source.__aiter__()
        for i in range(3):
            make_change(tmp_path, i)
        async for record in it:
            got.append(record)
            if len(got) == 3:
                # Stop from inside the loop: what was delivered before the
                # stop still arrives, then the iteration ends by itself.
                await asyncio.to_thread(plain.wait_for, lambda rs: len(rs) >= 3)
                before = [r.sequence for r in plain.snapshot()]
                source.stop()
                after = [r.sequence for r in plain.snapshot()]
                got_rest = [r async for r in it]
                return [r.sequence for r in got + got_rest], before, after
        raise AssertionError("iteration ended before stop")
    seen, before, after = run(main())
    assert seen[:len(before)] == before and seen == after[:len(seen)]
    assert len(seen) >= 3


def test_file_dispatcher_through_to_async_iterator_ends_on_stop(tmp_path):
    dispatcher = FileDispatcher([str(tmp_path)])
    dispatcher.start()
    probe = Probe(dispatcher)

    async def main():
        it = to_async_iterator(probe)
        (tmp_path / "new.txt").write_text("data")
        first = await it.__anext__()
        dispatcher.stop()
        rest = await collect(it)
        return first, rest
    first, rest = run(main())
    assert first.path == str(tmp_path / "new.txt")
    assert all(r.path == str(tmp_path / "new.txt") for r in rest)
    assert probe.disposed()


def test_clip_subject_and_its_dispatcher_end_on_stop():
    subject = ClipSubject(auto_start=False)

    async def main():
        via_subject = subject.__aiter__()
        via_dispatcher = to_async_iterator(subject.dispatcher)  # through its `subject`
        feed_from_thread(subject, ["a", "b"], then=subject.stop).join()
        return await collect(via_subject), await collect(via_dispatcher)
    assert run(main()) == (["a", "b"], ["a", "b"])


@pytest.mark.parametrize("cls", [KeySubject, MouseSubject])
def test_key_and_mouse_subjects_end_on_stop(cls):
    source = cls()
    source.dispatcher.stop()  # no polling (its stub lines) during the test
    source.start()  # restarted: stop() below must end the iteration

    async def main():
        it = source.__aiter__()
        feed_from_thread(source.subject, [1, 2, 3], then=source.stop).join()
        return await collect(it)
    assert run(main()) == [1, 2, 3]


def test_from_tuple_subject_ends_when_its_dispatcher_stops():
    from tidewire import from_keyboard
    subject, dispatcher = from_keyboard(auto_start=False)

    async def main():
        it = to_async_iterator(subject)
        feed_from_thread(subject, ["k"], then=dispatcher.stop).join()
        return await collect(it)
    assert run(main()) == ["k"]


def test_plain_subscribers_notice_nothing_of_the_end_signal():
    subject = PublishSubject()
    plain = []
    subject.subscribe(plain.append)

    async def main():
        it = to_async_iterator(subject)
        subject.on_next(1)
        subject.on_completed()
        return await collect(it)
    assert run(main()) == [1]
    assert plain == [1]
    subject.on_next(2)  # on_completed removed the plain subscriber, as before
    assert plain == [1]

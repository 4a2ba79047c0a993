"""Scheduler clocks."""
import threading
import time

import pytest

from tidewire import AsyncScheduler, CurrentThreadScheduler, ImmediateScheduler, ThreadPoolScheduler


@pytest.mark.parametrize("make", [ImmediateScheduler, CurrentThreadScheduler, AsyncScheduler,
                                  lambda: ThreadPoolScheduler(4)])
def test_now_is_wall_clock_milliseconds(make):
    threads_before = threading.active_count()
    scheduler = make()
    first = scheduler.now()
    second = scheduler.now()
    assert isinstance(first, float)
    assert first <= second
    assert abs(first - time.time() * 1000) < 1000
    assert threading.active_count() == threads_before


def test_thread_pool_num_threads():
    assert ThreadPoolScheduler(0).get_num_threads() == 0
    assert ThreadPoolScheduler(2**64 - 1).get_num_threads() == 2**64 - 1
    with pytest.raises(OverflowError):
        ThreadPoolScheduler(-1)
    with pytest.raises(TypeError):
        ThreadPoolScheduler(1.5)

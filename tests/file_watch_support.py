"""Helpers for the file watcher tests: a thread-safe record collector with
deadline waits (records arrive on the dispatcher's own thread)."""
import threading
import time


class Recorder:
    """A subscriber that keeps every record it is called with."""

    def __init__(self):
        self._cond = threading.Condition()
        self.records = []

    def __call__(self, record):
        with self._cond:
            self.records.append(record)
            self._cond.notify_all()

    def wait_for(self, predicate, timeout=5.0):
        """Waits until predicate(records) is true; returns whether it became so."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while not predicate(self.records):
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._cond.wait(left)
            return True

    def wait_kind(self, path, kind, timeout=5.0):
        path = str(path)
        return self.wait_for(
            lambda rs: any(r.path == path and r.change_type == kind for r in rs), timeout)

    def kinds(self, path):
        path = str(path)
        with self._cond:
            return [r.change_type for r in self.records if r.path == path]

    def snapshot(self):
        with self._cond:
            return list(self.records)


def settle(seconds=0.1):
    """A short pause for records that must *not* arrive."""
    time.sleep(seconds)

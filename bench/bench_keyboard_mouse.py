"""Keyboard and mouse benchmark: the native records, observers and sinks
against the plain Python code a user would write instead, in one run.

  python3 bench/bench_keyboard_mouse.py [--n 200000]

Measures (per item, best of 5 repeats)
  record    building a key record and its dict form: KeyData + to_dict
            against a Python dataclass + a dict literal;
  observer  routing a mouse record with click detection: MouseObserver
            against a Python class doing the same;
  sink      a stream of key codes through write_to_keyboard into a
            subscriber: against a bare loop making the same dispatcher
            calls (the floor) and a reactivex pipeline with do_action.
Standard output is sent to /dev/null while the sink runs (each key code is
two lines). Figures are ratios within one run; absolute times depend on the
machine.
"""
import argparse
import dataclasses
import os
import time
import timeit

import tidewire
from tidewire import KeyboardDispatcher, KeyData, MouseData, MouseObserver, Observable

try:
    import reactivex
    from reactivex import operators as rx_ops
except ImportError:  # pragma: no cover - reported, not fatal
    reactivex = None


def best_per_item(fn, n, repeat=5):
    return min(timeit.repeat(fn, number=1, repeat=repeat)) / n


@dataclasses.dataclass(frozen=True)
class PyKeyData:
    key_code: int
    key_name: str
    is_press: bool
    event_type: int
    modifiers: int
    timestamp: int
    sequence: int
    window_title: str = None


def bench_record(n):
    def native():
        for i in range(n):
            KeyData(65, None, True, None, 0, 1, i).to_dict()

    def python():
        for i in range(n):
            r = PyKeyData(65, "A", True, 0, 0, 1, i)
            {"key_code": r.key_code, "key_name": r.key_name, "is_press": r.is_press,
             "event_type": r.event_type, "event_type_name": "KEY_DOWN", "modifiers": r.modifiers,
             "timestamp": r.timestamp, "sequence": r.sequence, "window_title": r.window_title}
    return best_per_item(native, n), best_per_item(python, n)


class PyMouseObserver:
    def __init__(self, on_click, on_any):
        self.on_click, self.on_any = on_click, on_any
        self.press = None

    def __call__(self, md):
        kind = md.event_type
        if kind == 1:
            self.press = (md.x, md.y)
        elif kind == 2:
            press, self.press = self.press, None
            if press and abs(md.x - press[0]) < 3 and abs(md.y - press[1]) < 3:
                try:
                    self.on_click(md)
                except Exception:
                    pass
        try:
            self.on_any(md)
        except Exception:
            pass


def bench_observer(n):
    records = [MouseData(100, 100, 1), MouseData(101, 99, 2), MouseData(5, 5, 0)]
    sink = [].append

    def run(observer):
        def go():
            for i in range(n // 3):
                for r in records:
                    observer(r)
        return go
    return (best_per_item(run(MouseObserver(on_click=sink, on_any=sink)), n),
            best_per_item(run(PyMouseObserver(sink, sink)), n))


def bench_sink(n):
    d = KeyboardDispatcher()
    codes = list(range(65, 91)) * (n // 26)
    count = len(codes)
    out = []

    def native():
        out.clear()
        tidewire.write_to_keyboard(d)(Observable.from_iter(codes)).subscribe(out.append)

    def floor():
        out.clear()
        for code in codes:
            name = f"VK_0x{code:02X}"
            d.press(name)
            d.release(name)
            out.append(code)

    def rx():
        out.clear()

        def act(code):
            name = f"VK_0x{code:02X}"
            d.press(name)
            d.release(name)
        reactivex.from_iterable(codes).pipe(rx_ops.do_action(act)).subscribe(out.append)

    results = [best_per_item(native, count), best_per_item(floor, count)]
    results.append(best_per_item(rx, count) if reactivex else None)
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=200000)
    args = parser.parse_args()
    n = args.n

    record = bench_record(n)
    observer = bench_observer(n)
    saved = os.dup(1)
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    try:
        sink = bench_sink(n // 4)
    finally:
        os.dup2(saved, 1)
        os.close(devnull)

    def line(name, ours, *others):
        parts = [f"{name:9s} tidewire {ours * 1e9:8.0f} ns/item"]
        for label, value in others:
            if value is None:
                parts.append(f"{label}: n/a")
            else:
                parts.append(f"{label} {value * 1e9:8.0f} ns/item (ratio {value / ours:5.2f}x)")
        print(" | ".join(parts))

    print(f"items: {n}   (ratio = baseline time / tidewire time; above 1 means tidewire is faster)")
    line("record", record[0], ("python", record[1]))
    line("observer", observer[0], ("python", observer[1]))
    line("sink", sink[0], ("bare loop", sink[1]), ("reactivex", sink[2]))


if __name__ == "__main__":
    start = time.monotonic()
    main()
    print(f"({time.monotonic() - start:.1f} s)")

"""The x11 keyboard and mouse backend: what sampling costs and how fast the
keyboard sink types.

  python3 bench/bench_keyboard_mouse_x11.py [--seconds 5] [--chars 20000]

Runs on $DISPLAY when it is set, otherwise on a private Xvfb started here.

Measures
  idle      a running x11 keyboard and mouse pair at the 10 ms minimum
            interval with nothing happening: CPU of this process (and of the
            X server, when started here) as a share of one core, and the CPU
            time of one pass of one backend (one XQueryKeymap resp.
            XQueryPointer round trip and the comparison);
  typing    write_to_keyboard fed strings: characters typed per second
            (each is a key press and release, with Shift around capitals),
            against the floor of calling dispatcher.type_text in a loop;
  keys      write_to_keyboard fed key codes (a press and a release each).
Each sink item ends with one XSync, so the rates include the server's work.
Rates are the best of three runs, after one warm-up item.
"""
import argparse
import os
import subprocess
import sys
import time

import tidewire
from tidewire import KeyboardDispatcher, MouseDispatcher, Observable, write_to_keyboard


def start_xvfb():
    read_fd, write_fd = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-nolisten", "tcp", "-screen", "0",
                             "1024x768x24"], pass_fds=(write_fd,), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    os.close(write_fd)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read_fd, 16)
        if not chunk:
            sys.exit("Xvfb did not start")
        number += chunk
    os.close(read_fd)
    return proc, ":" + number.decode().strip()


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def bench_idle(seconds, server_pid):
    keyboard = KeyboardDispatcher("x11", 0.01)
    mouse = MouseDispatcher("x11", 0.01)
    keyboard.start()
    mouse.start()
    assert keyboard.backend_name == "x11" and mouse.backend_name == "x11"
    time.sleep(0.2)
    ours0, wall0 = time.process_time(), time.monotonic()
    server0 = cpu_seconds(server_pid) if server_pid else None
    time.sleep(seconds)
    ours, wall = time.process_time() - ours0, time.monotonic() - wall0
    server = cpu_seconds(server_pid) - server0 if server_pid else None
    keyboard.stop()
    mouse.stop()
    passes = 2 * wall / 0.01  # upper bound: each pass also waits its interval
    print(f"idle pair at 10 ms : {100 * ours / wall:.2f} % of one core in this process"
          + (f", {100 * server / wall:.2f} % in the X server" if server is not None else ""))
    print(f"one pass           : {1e6 * ours / passes:.1f} us CPU (keyboard and mouse averaged)")


def rate(fn, items, repeat=3):
    """Items per second, best of `repeat` runs."""
    best = float("inf")
    for _ in range(repeat):
        started = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - started)
    return items / best


def bench_typing(chars):
    dispatcher = KeyboardDispatcher("x11", 0.01, False)  # not started: the sink alone
    word = "Hello world "
    words = [word] * (chars // len(word))
    total = len(word) * len(words)

    def floor():
        for w in words:
            dispatcher.type_text(w)

    def sink():
        write_to_keyboard(dispatcher)(Observable.from_iter(words)).subscribe(lambda _: None)

    codes = [65 + i % 26 for i in range(chars // 4)]

    def keys():
        write_to_keyboard(dispatcher)(Observable.from_iter(codes)).subscribe(lambda _: None)

    dispatcher.type_text(word)  # opens the connection and reads the keymap
    floor_rate = rate(floor, total)
    sink_rate = rate(sink, total)
    key_rate = rate(keys, len(codes))
    print(f"typing, type_text  : {floor_rate:,.0f} chars/s (floor)")
    print(f"typing, sink       : {sink_rate:,.0f} chars/s ({sink_rate / floor_rate:.2f} x floor)")
    print(f"keys, sink         : {key_rate:,.0f} key codes/s (press + release each)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--chars", type=int, default=20000)
    args = parser.parse_args()
    proc = None
    if not os.environ.get("DISPLAY"):
        proc, display = start_xvfb()
        os.environ["DISPLAY"] = display
    try:
        print(f"tidewire {getattr(tidewire, '__version__', '')} on X display {os.environ['DISPLAY']}")
        bench_idle(args.seconds, proc.pid if proc else None)
        bench_typing(args.chars)
    finally:
        if proc:
            proc.terminate()
            proc.wait()


if __name__ == "__main__":
    main()

"""The clipboard source measured on a private X server, as ratios taken in one run.

1. Main-thread blocking: while a dispatcher polls, a CPU-bound main thread
   counts the wall time it spends stalled (gaps longer than 0.5 ms between two
   of its loop iterations), at the default 0.2 s interval and at the 20 ms
   minimum. Baselines in the same run: the same loop with nothing running
   (the floor), and a plain Python thread doing the same tkinter read per
   period (what one would write by hand).
2. Latency from an outside change (xclip taking the clipboard) to the
   subscriber's call, at both intervals.
3. The dispatcher's own work per poll beyond the tkinter calls, measured with
   a stand-in tkinter whose calls cost almost nothing, as a share of the
   shortest poll period (20 ms), for several clipboard sizes.
4. Robustness: polls made while the main thread runs gc.collect() in a loop
   (every Tk root must die on the thread that made it, or the process aborts).

    python3 bench/bench_clipboard.py [seconds per blocking run] [latency samples] [stress polls]

It starts a private Xvfb of its own (needs Xvfb and xclip).
"""

import os
import shutil
import statistics
import subprocess
import sys
import textwrap
import threading
import time
import types

RUN_SECONDS = 3.0
LATENCY_SAMPLES = 15
STRESS_POLLS = 1000
STALL = 0.0005


def start_xvfb():
    read_fd, write_fd = os.pipe()
    proc = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_fd), "-nolisten", "tcp", "-screen", "0", "640x480x24"],
        pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read_fd, 16)
        if not chunk:
            break
        number += chunk
    os.close(read_fd)
    return proc, ":" + number.decode().strip()


def blocked_share(seconds):
    """Share of wall time a CPU-bound main thread spends stalled."""
    blocked = 0.0
    start = prev = time.perf_counter()
    end = start + seconds
    while prev < end:
        now = time.perf_counter()
        if now - prev > STALL:
            blocked += now - prev
        prev = now
    return blocked / (prev - start)


def python_poller(interval, stop):
    """The hand-written alternative: the same tkinter read, on a Python thread."""
    import tkinter

    def run():
        while not stop.is_set():
            root = tkinter.Tk()
            root.withdraw()
            try:
                root.clipboard_get()
            except tkinter.TclError:
                pass
            root.destroy()
            stop.wait(interval)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


def measure_blocking():
    import tidewire

    rows = []
    floor = blocked_share(RUN_SECONDS)
    rows.append(("nothing running (floor)", "-", floor, None))
    for interval in (0.2, 0.02):
        subject, dispatcher = tidewire.from_clipboard(interval=interval)
        time.sleep(0.2)
        before = dispatcher.duplicate_count + dispatcher.dispatch_count
        share = blocked_share(RUN_SECONDS)
        polls = dispatcher.duplicate_count + dispatcher.dispatch_count - before
        dispatcher.stop()
        time.sleep(0.3)
        rows.append(("tidewire dispatcher", interval, share, polls / RUN_SECONDS))

        stop = threading.Event()
        thread = python_poller(interval, stop)
        time.sleep(0.2)
        share = blocked_share(RUN_SECONDS)
        stop.set()
        thread.join()
        rows.append(("Python thread, same tkinter read", interval, share, None))
    print("\n1. Main thread blocked (CPU-bound main loop, stalls > %.1f ms)" % (STALL * 1000))
    print("   %-34s %9s %10s %14s %10s" % ("source", "interval", "blocked", "above floor",
                                          "polls/s"))
    for name, interval, share, rate in rows:
        print("   %-34s %9s %9.1f%% %13.1f%% %10s" % (name, interval, share * 100,
                                                   (share - floor) * 100,
                                                   "-" if rate is None else "%.1f" % rate))
    ours = {r[1]: r[2] - floor for r in rows if r[0] == "tidewire dispatcher"}
    theirs = {r[1]: r[2] - floor for r in rows if r[0].startswith("Python thread")}
    for interval in (0.2, 0.02):
        print("   ratio tidewire / Python thread at %s s (above floor): %.2f"
              % (interval, ours[interval] / max(theirs[interval], 1e-9)))


def measure_latency():
    import tidewire

    print("\n2. Outside change to subscriber call (xclip -i, %d samples)" % LATENCY_SAMPLES)
    for interval in (0.2, 0.02):
        subject, dispatcher = tidewire.from_clipboard(interval=interval)
        arrived = {}
        subject.subscribe(lambda r: arrived.setdefault(r.content, time.perf_counter()))
        samples = []
        for i in range(LATENCY_SAMPLES):
            text = "latency sample %d at %s" % (i, interval)
            subprocess.run(["xclip", "-selection", "clipboard", "-i"], input=text.encode(),
                           check=True)
            owned = time.perf_counter()  # xclip returns once it owns the clipboard
            deadline = owned + 5
            while text not in arrived and time.perf_counter() < deadline:
                time.sleep(0.0005)
            if text in arrived:
                samples.append(arrived[text] - owned)
            time.sleep(interval * 0.37)  # spread the changes over the polling phase
        dispatcher.stop()
        samples.sort()
        print("   interval %4s s: median %6.1f ms, p90 %6.1f ms, max %6.1f ms (%d/%d seen)"
              % (interval, statistics.median(samples) * 1000,
                 samples[int(len(samples) * 0.9) - 1] * 1000, samples[-1] * 1000,
                 len(samples), LATENCY_SAMPLES))


def fake_tkinter(text):
    fake = types.ModuleType("tkinter")

    class Tk:
        def withdraw(self):
            pass

        def clipboard_get(self, **kw):
            return fake.text

        def destroy(self):
            pass

    fake.Tk = Tk
    fake.text = text
    return fake


def measure_own_work():
    import tidewire

    print("\n3. Dispatcher's own work per poll, beyond the tkinter calls (stand-in tkinter;")
    print("   'repeat' polls an unchanged clipboard, 'change' a new text on every poll;")
    print("   CPU time of all threads of the process, so other load on the machine does not count)")
    print("   %-10s %-10s %12s %12s %12s %14s" % ("size", "path", "poll us", "tk calls us",
                                                "own us", "of 20 ms"))
    saved = sys.modules.get("tkinter")
    try:
        for size in (100, 10_000, 1_000_000):
            text = "x" * size
            fake = fake_tkinter(text)
            sys.modules["tkinter"] = fake
            n = 5000 if size < 1_000_000 else 500

            def tk_calls():
                import tkinter
                root = tkinter.Tk()
                root.withdraw()
                root.clipboard_get()
                root.destroy()

            start = time.process_time()
            for _ in range(n):
                tk_calls()
            tk_cost = (time.process_time() - start) / n

            subject, dispatcher = tidewire.from_clipboard(auto_start=False)
            subject.subscribe(lambda r: None)
            for path in ("repeat", "change"):
                batches = []
                for _ in range(5):  # the best batch: the machine is shared
                    start = time.process_time()
                    for i in range(n // 5):
                        if path == "change":
                            fake.text = text[:-1] + str(i % 10)
                        dispatcher.try_dispatch_once()
                    batches.append((time.process_time() - start) / (n // 5))
                poll = min(batches)
                own = poll - tk_cost
                print("   %-10s %-10s %12.1f %12.1f %12.1f %13.3f%%"
                      % (size, path, poll * 1e6, tk_cost * 1e6, own * 1e6, own / 0.02 * 100))
    finally:
        if saved is None:
            sys.modules.pop("tkinter", None)
        else:
            sys.modules["tkinter"] = saved


STRESS = textwrap.dedent("""
    import gc, sys, time, tidewire
    sys.setswitchinterval(0.0005)
    subject, dispatcher = tidewire.from_clipboard(interval=0.02)
    count = lambda: (dispatcher.dispatch_count + dispatcher.duplicate_count
                     + dispatcher.self_filtered_count)
    start, writes, collections = time.monotonic(), 0, 0
    while count() < %d:
        gc.collect()
        collections += 1
        if count() >= (writes + 1) * 100:
            writes += 1
            dispatcher.set_clipboard("write %%d" %% writes)
    print(count(), collections, round(time.monotonic() - start, 1))
""")


def measure_stress():
    print("\n4. %d polls while the main thread runs gc.collect() in a loop" % STRESS_POLLS)
    started = time.monotonic()
    result = subprocess.run([sys.executable, "-c", STRESS % STRESS_POLLS], capture_output=True,
                            text=True, timeout=1800)
    polls, collections, seconds = (result.stdout.split() + ["?", "?", "?"])[:3]
    print("   exit status %d, %s polls, %s collections, %s s (process %.1f s), stderr %r"
          % (result.returncode, polls, collections, seconds, time.monotonic() - started,
             result.stderr[:200]))


def main():
    global RUN_SECONDS, LATENCY_SAMPLES, STRESS_POLLS
    args = sys.argv[1:]
    if args:
        RUN_SECONDS = float(args[0])
    if len(args) > 1:
        LATENCY_SAMPLES = int(args[1])
    if len(args) > 2:
        STRESS_POLLS = int(args[2])
    if not shutil.which("Xvfb") or not shutil.which("xclip"):
        sys.exit("needs Xvfb and xclip (apt-get install xvfb xclip)")
    proc, display = start_xvfb()
    os.environ["DISPLAY"] = display
    try:
        print("clipboard benchmark on Xvfb %s, %d CPUs" % (display, os.cpu_count()))
        measure_own_work()  # first, while the process is still small
        measure_blocking()
        measure_latency()
        measure_stress()
        # Let the clipboard thread give up the root it keeps before the server goes.
        subprocess.run(["xclip", "-selection", "clipboard", "-i"], input=b"", check=True)
        time.sleep(0.3)
    finally:
        # The hand-written baseline of measurement 1 leaves a Tk display open on its
        # (finished) Python thread: Xlib may report the server going away.
        proc.terminate()
        proc.wait()


if __name__ == "__main__":
    main()

"""Clipboard reads on a private X server: large text, silent owners, memory.

1. Large text owned by another program (xclip), read by one poll
   (try_dispatch_once), for 0.3, 1.5 and 16 MB; baseline in the same run:
   `xclip -o` reading the same text (another program's paste).
2. An owner that stops answering (a Tk program under SIGSTOP): how long one
   poll takes, and how long a write waits when issued while a poll is
   waiting for that owner. Tk alone would wait five idle seconds.
3. Resident memory over many reads and writes through the kept Tk root,
   beside the same number of reads made the way a hand-written loop would
   (a Tk root per read, destroyed after it), which Tcl never fully gives back.

    python3 bench/bench_clipboard_transfer.py [reads] [writes]

Defaults: 100000 reads and 10000 writes (the root-per-read baseline makes at
most 1000 reads: each takes tens of milliseconds). Needs Xvfb and xclip.

Figures of one run (2 shared cores, Xvfb): one poll of 0.3 / 1.5 / 16 MB took
13 / 20 / 415 ms (xclip -o: 23 / 19 / 180 ms); a poll of a stopped owner took
1.00 s and reported nothing, and a write issued 0.1 / 0.5 / 0.9 s into it
waited 0.90 / 0.50 / 0.10 s; resident memory grew by 0.03 MB over 100000
reads and 10000 writes, against 0.16-0.18 KB per read (about 70 MB a day at
0.2 s) for a root per read.
"""

import os
import signal
import statistics
import subprocess
import sys
import textwrap
import time

from bench_clipboard import start_xvfb

READS = 100_000
WRITES = 10_000


def rss_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def big_text(megabytes):
    body = "".join(chr(0x41 + i % 26) for i in range(997)) + "\n"
    return "é中" + body * (int(megabytes * 1_000_000) // len(body)) + "✓ñ"


def xclip_in(text, target=None):
    extra = ["-t", target] if target else []
    subprocess.run(["xclip", "-selection", "clipboard", "-i", *extra], input=text.encode(),
                   check=True, timeout=10, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def large_reads():
    import tidewire
    print("1. large text from another program (median of 3)")
    for megabytes in (0.3, 1.5, 16):
        text = big_text(megabytes)
        ours, theirs = [], []
        for _ in range(3):
            xclip_in(text)
            _, dispatcher = tidewire.from_clipboard(auto_start=False)
            started = time.perf_counter()
            dispatcher.try_dispatch_once()
            ours.append(time.perf_counter() - started)
            started = time.perf_counter()
            out = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True,
                                 timeout=30, check=True).stdout
            theirs.append(time.perf_counter() - started)
            assert out.decode() == text and dispatcher.read_error_count == 0
        a, b = statistics.median(ours), statistics.median(theirs)
        print(f"   {megabytes:>5} MB: one poll {a * 1000:7.1f} ms, xclip -o {b * 1000:7.1f} ms,"
              f" ratio {a / b:5.2f}")


OWNER = textwrap.dedent("""
    import tkinter
    root = tkinter.Tk(); root.withdraw()
    root.clipboard_clear(); root.clipboard_append("abc"); root.update()
    print("owning", flush=True)
    root.mainloop()
""")


def silent_owner():
    import threading
    import tidewire
    print("2. an owner that stops answering")
    owner = subprocess.Popen([sys.executable, "-c", OWNER], stdout=subprocess.PIPE, text=True)
    owner.stdout.readline()
    _, dispatcher = tidewire.from_clipboard(auto_start=False)
    dispatcher.try_dispatch_once()
    owner.send_signal(signal.SIGSTOP)
    try:
        polls = []
        for _ in range(3):
            started = time.perf_counter()
            dispatcher.try_dispatch_once()
            polls.append(time.perf_counter() - started)
        waits = []
        for delay in (0.1, 0.5, 0.9):
            reader = threading.Thread(target=dispatcher.try_dispatch_once)
            reader.start()
            time.sleep(delay)
            started = time.perf_counter()
            dispatcher.set_clipboard("ours")
            waits.append(time.perf_counter() - started)
            reader.join()
            xclip_in("theirs again")  # ours is not the state under test
            owner.send_signal(signal.SIGCONT)
            owner.kill()
            owner.wait()
            owner = subprocess.Popen([sys.executable, "-c", OWNER], stdout=subprocess.PIPE,
                                     text=True)
            owner.stdout.readline()
            owner.send_signal(signal.SIGSTOP)
        print(f"   one poll: {', '.join(f'{p:.2f}' for p in polls)} s"
              f" (read errors {dispatcher.read_error_count}, no CLEAR)")
        print(f"   a write issued 0.1/0.5/0.9 s into such a poll waited:"
              f" {', '.join(f'{w:.2f}' for w in waits)} s")
    finally:
        owner.send_signal(signal.SIGCONT)
        owner.kill()


def memory(reads, writes):
    import tidewire
    print(f"3. resident memory over {reads} reads and {writes} writes")
    subject, dispatcher = tidewire.from_clipboard(auto_start=False)
    xclip_in("someone else's text")
    for _ in range(200):  # warm up: the root, caches, the allocator's arenas
        dispatcher.try_dispatch_once()
    dispatcher.set_clipboard("warm")
    before = rss_kb()
    started = time.perf_counter()
    every = max(reads // writes, 1) if writes else reads + 1
    done_writes = 0
    for i in range(reads):
        if i % every == 0 and done_writes < writes:
            dispatcher.set_clipboard("write %d" % (done_writes % 50))
            done_writes += 1
        if i % 1000 == 0:
            xclip_in("outside %d" % (i % 7))  # another program's text is read too
        dispatcher.try_dispatch_once()
    elapsed = time.perf_counter() - started
    grown = rss_kb() - before
    print(f"   kept root: {grown / 1024:+.2f} MB after {reads} reads and {done_writes} writes"
          f" ({elapsed:.1f} s, {elapsed / reads * 1e6:.0f} us per read)")
    # Baseline: a root per read, as a hand-written loop does it.
    import tkinter
    n = min(reads, 1000)
    for _ in range(100):
        root = tkinter.Tk(); root.withdraw()
        try:
            root.clipboard_get()
        except tkinter.TclError:
            pass
        root.destroy()
    before = rss_kb()
    for _ in range(n):
        root = tkinter.Tk(); root.withdraw()
        try:
            root.clipboard_get()
        except tkinter.TclError:
            pass
        root.destroy()
    grown = rss_kb() - before
    print(f"   a root per read: {grown / 1024:+.2f} MB after {n} reads"
          f" ({grown / n:.2f} KB per read, {grown / n * 432_000 / 1024:.0f} MB a day at 0.2 s)")


def main():
    global READS, WRITES
    if len(sys.argv) > 1:
        READS = int(sys.argv[1])
    if len(sys.argv) > 2:
        WRITES = int(sys.argv[2])
    server, display = start_xvfb()
    os.environ["DISPLAY"] = display
    try:
        large_reads()
        silent_owner()
        memory(READS, WRITES)
    finally:
        xclip_in("")
        time.sleep(0.3)
        server.terminate()


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    main()

"""A short tour of tidewire: the reactive core, then a file watcher on a
temporary directory. Runs on its own and ends by itself."""
from __future__ import annotations  # the classes are generic only to type checkers

import os
import tempfile
import threading
import time

from tidewire import BehaviorSubject, FileChangeType, FileSubject, Observable, PublishSubject, ReplaySubject

# --- the core: everything is synchronous on the calling thread ---------------

print("range(1, 5):", Observable.range(1, 5).collect())

squares = Observable.range(1, 10).filter(lambda v: v % 2 == 0).map(lambda v: v * v)
print("even squares:", squares.collect(), "sum:", squares.sum().collect())

words = ["tide", "wire", "stream"]
source = Observable.from_iter(words)
words.append("later")  # from_iter took a snapshot: "later" is not emitted
collected: list[str] = []
source.subscribe(collected.append)
print("from_iter snapshot:", collected)
print("running total:", source.scan(0, lambda total, w: total + len(w)).collect())

subject: PublishSubject[str] = PublishSubject()
handle = subject.subscribe(lambda v: print("subscriber got", v))
subject.on_next("hello")
handle.dispose()
subject.on_next("not delivered")

behavior = BehaviorSubject("initial")
behavior.on_next("latest")
behavior.subscribe(lambda v: print("behavior subject replays", v))

replay: ReplaySubject[int] = ReplaySubject(2)
for v in (1, 2, 3):
    replay.on_next(v)
replay.subscribe(lambda v: print("replay subject replays", v))

# --- a source: file changes arrive on the watcher's own thread ----------------

with tempfile.TemporaryDirectory() as folder:
    seen: list[str] = []
    watcher = FileSubject([folder])  # starts watching at once
    watcher.subscribe(lambda fd: seen.append(f"{FileChangeType(fd.change_type)} {os.path.basename(fd.path)}"))
    main = threading.get_ident()
    threads: set[int] = set()
    watcher.subscribe(lambda fd: threads.add(threading.get_ident()))

    with open(os.path.join(folder, "notes.txt"), "w") as f:
        f.write("hello")
    deadline = time.monotonic() + 5
    while "CREATED notes.txt" not in seen and time.monotonic() < deadline:
        time.sleep(0.01)
    watcher.stop()  # sources run until stopped
    print(f"file watcher ({watcher.backend_name}) saw:", seen)
    print("delivered on the main thread:", main in threads)

"""A short tour of tidewire's reactive core; runs on its own and ends by itself."""
from tidewire import BehaviorSubject, Observable, PublishSubject, ReplaySubject

print("range(1, 5):", end=" ")
Observable.range(1, 5).subscribe(lambda v: print(v, end=" "))
print()

words = ["tide", "wire", "stream"]
source = Observable.from_iter(words)
words.append("later")  # from_iter took a snapshot
collected = []
source.subscribe(collected.append)
print("from_iter snapshot:", collected)

subject = PublishSubject()
handle = subject.subscribe(lambda v: print("subscriber got", v))
subject.on_next("hello")
handle.dispose()
subject.on_next("not delivered")

behavior = BehaviorSubject("initial")
behavior.on_next("latest")
behavior.subscribe(lambda v: print("behavior subject replays", v))

replay = ReplaySubject(2)
for v in (1, 2, 3):
    replay.on_next(v)
replay.subscribe(lambda v: print("replay subject replays", v))

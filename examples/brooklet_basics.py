"""brooklet: the reduced, purely synchronous core in its own module. Its classes
share nothing with tidewire's. Ends by itself."""
from brooklet import PyBehaviorSubject, PyObservable, PyPublishSubject

print(PyObservable.range(1, 5).map(lambda v: v * 10).filter(lambda v: v > 20).collect())
print(PyObservable.from_iter(["a", "b", "c"]).skip(1).take(1).collect())
print(PyObservable.range(1, 4).reduce(0, lambda total, v: total + v).collect())

# Subscribing runs the stream to the end; the returned handle is already disposed.
handle = PyObservable.of("once").subscribe(print)
print("disposed:", handle.is_disposed())

subject = PyPublishSubject()
subscription = subject.subscribe(lambda v: print("got", v))
subject.on_next(1)
subscription.dispose()
subject.on_next(2)  # not delivered

PyBehaviorSubject("current").subscribe(lambda v: print("behavior subject hands over", v))

"""Reference cycles through our objects are found and freed by the cyclic
garbage collector.

Each pattern is the everyday one: an owner object keeps one of ours, and ours
keeps a callback bound to the owner (or the owner itself). Nothing outside
the cycle refers to it, so after gc.collect() the owner must be gone.
"""
import gc
import weakref

import pytest

import brooklet
import tidewire as t


class Owner:
    def callback(self, *args):
        return True

    def subscribe(self, observer):
        self.observer = observer

    def dispose(self):
        pass


def chain_map(o):
    o.stream = t.Observable.range(0, 3).map(o.callback)


def chain_of_every_kind(o):
    o.stream = (t.Observable.of(o).filter(o.callback).scan(o, lambda a, v: v)
                .do_on_next(o.callback).flat_map(lambda v: [v]).start_with(o)
                .default_if_empty(o).concat(t.Observable.of(o)).take(3).skip(1)
                .event_rate(2).throttle_events(1.0).filter_by_event_type(o)
                .reduce(o, lambda a, v: a).count())


def chain_of_aggregates(o):
    o.streams = [t.Observable.from_iter([o]).sum(), t.Observable.of(o).all(o.callback),
                 t.Observable.of(o).contains(o.callback), t.Observable.of(o).last(),
                 t.Observable.of(o).first()]


def known_values(o):
    o.stream = t.Observable.from_iter([o, o])


def from_subscribe_fn(o):
    o.stream = t.Observable.from_subscribe_fn(o.subscribe)


def run_result(o):
    o.stream = t.Observable.of(1).map(o.callback).run()


def subscribed_to_subject(o):
    # The subject's registration keeps the chain's observer, whose closure
    # keeps the mapper and the subscriber: both bound to the owner.
    o.subject = t.PublishSubject()
    chain = t.Observable.from_subscribe_fn(o.subject.subscribe).map(o.callback).scan(0, max)
    o.handle = chain.subscribe(o.callback)


def kept_vantor_observer(o):
    # from_subscribe_fn hands the chain's VantorObserver to o.subscribe,
    # which keeps it.
    t.Observable.from_subscribe_fn(o.subscribe).map(o.callback).subscribe(o.callback)
    assert type(o.observer).__name__ == "VantorObserver"


def subscription_disposing_owner(o):
    # A handle that is not a Subscription is wrapped in one whose dispose()
    # disposes the handle: here the owner itself.
    o.handle = t.Observable.from_subscribe_fn(lambda observer: o).map(o.callback).subscribe(print)


def file_observer(o):
    o.observer = t.FileObserver(on_any=o.callback, on_error=o.callback)
    o.subject = t.PublishSubject()
    o.observer.subscribe(o.subject)


def folder_observer(o):
    o.observer = t.FolderObserver(on_created=o.callback)
    o.observer.add_hook("created", o.callback)
    o.subject = t.PublishSubject()
    o.observer.subscribe(o.subject)


def key_observer(o):
    o.observer = t.KeyObserver(on_press=o.callback, on_any=o.callback)
    o.subject = t.PublishSubject()
    o.observer.subscribe(o.subject)


def mouse_observer(o):
    o.observer = t.MouseObserver(on_move=o.callback, on_drag=o.callback)
    o.subject = t.PublishSubject()
    o.observer.subscribe(o.subject)


def clip_observer(o):
    o.observer = t.ClipObserver(on_text=o.callback)
    o.subject = t.PublishSubject()
    o.observer.subscribe(o.subject)


def sinks(o):
    # The owner is each sink's upstream (and the watchers' kept target), and
    # keeps the handler subscribed to it, whose on_next is bound to the owner.
    o.sinks = [t.write_to_filesystem(o)(o), t.write_to_foldersystem(o)(o),
               t.write_to_keyboard(t.KeyboardDispatcher())(o),
               t.write_to_mouse(t.MouseDispatcher())(o)]
    for sink in o.sinks:
        sink.subscribe(o.callback)


def file_dispatcher(o, tmp_path):
    o.dispatcher = t.FileDispatcher([str(tmp_path)], backend="polling", interval=0.01)
    o.handle = o.dispatcher.subscribe(o.callback)


def folder_dispatcher(o, tmp_path):
    o.dispatcher = t.FolderDispatcher([str(tmp_path)], backend="polling", interval=0.01)
    o.handle = o.dispatcher.subscribe(o.callback)


def stopped_file_dispatcher(o, tmp_path):
    # Once stopped, its threads no longer hold it: the cycle is garbage.
    o.dispatcher = t.FileDispatcher([str(tmp_path)], backend="polling", interval=0.01)
    o.dispatcher.subscribe(o.callback)
    o.dispatcher.start()
    o.dispatcher.stop()


def stopped_file_subject(o, tmp_path):
    o.subject = t.FileSubject([str(tmp_path)], backend="polling", interval=0.01)
    o.subject.subscribe(o.callback)
    o.subject.stop()


def stopped_folder_subject(o, tmp_path):
    o.subject = t.FolderSubject([str(tmp_path)], backend="polling", interval=0.01)
    o.subject.subscribe(o.callback)
    o.subject.stop()


def brooklet_chain(o):
    o.stream = brooklet.PyObservable.range(0, 3).map(o.callback)


PATTERNS = [chain_map, chain_of_every_kind, chain_of_aggregates, known_values,
            from_subscribe_fn, run_result, subscribed_to_subject, kept_vantor_observer,
            subscription_disposing_owner, file_observer, folder_observer, key_observer,
            mouse_observer, clip_observer, sinks, file_dispatcher, folder_dispatcher,
            stopped_file_dispatcher, stopped_file_subject, stopped_folder_subject,
            brooklet_chain]


@pytest.mark.parametrize("build", PATTERNS, ids=[p.__name__ for p in PATTERNS])
def test_owner_in_a_cycle_is_freed(build, tmp_path):
    owner = Owner()
    if "tmp_path" in build.__code__.co_varnames[:build.__code__.co_argcount]:
        build(owner, tmp_path)
    else:
        build(owner)
    dead = weakref.ref(owner)
    del owner
    gc.collect()
    assert dead() is None


def test_running_dispatcher_keeps_its_subscribers(tmp_path):
    # A running dispatcher's threads still deliver to its subscribers: the
    # collector must not take them away, even when nothing else refers to it.
    got = []

    class Holder:
        def callback(self, record):
            got.append(record)

    holder = Holder()
    holder.dispatcher = t.FileDispatcher([str(tmp_path)], backend="polling", interval=0.01)
    holder.dispatcher.subscribe(holder.callback)
    holder.dispatcher.start()
    dispatcher = holder.dispatcher
    try:
        alive = weakref.ref(holder)
        del holder
        gc.collect()
        assert alive() is not None
    finally:
        dispatcher.stop()

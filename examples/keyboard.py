"""The keyboard source and sink. On Linux nothing is captured or injected: every
action prints one "[keyboard_mouse] ..." line per key instead, and a running
keyboard backend prints one line per key code (256) on every pass, so this
example leaves it stopped and feeds a record in by hand. Ends by itself."""
from tidewire import KeyData, KeyObserver, Observable, from_keyboard, write_to_keyboard

# The source: a PublishSubject fed by the dispatcher's consumer thread, and the
# dispatcher itself (left stopped; see above).
subject, keyboard = from_keyboard(auto_start=False)
observer = KeyObserver(
    on_press=lambda e: print("pressed", e.key_name, "code", e.key_code),
    on_release=lambda e: print("released", e.key_name),
)
observer.subscribe(keyboard)

# What the consumer thread would deliver for a key press and release:
subject.on_next(KeyData.now(keyboard.parse_key("Enter") or 0, True))
subject.on_next(KeyData(65, is_press=False))

# Actions: each registers a self event (so the dispatcher would not report it
# back) and prints its line.
keyboard.tap("A")
keyboard.hotkey(["Ctrl", "C"])
keyboard.type_text("hi!")  # "!" has no key name: nothing for it

# The sink: performs each value as key actions, then passes the value on.
actions = Observable.from_iter(["ok", 13, {"key": "Escape"}, KeyData(66, is_press=True)])
write_to_keyboard(keyboard)(actions).subscribe(lambda item: print("  passed on:", item))

observer.unsubscribe()
keyboard.stop()  # harmless when not running; a running dispatcher stops its threads
print("records delivered by the dispatcher:", keyboard.dispatch_count)

"""The mouse source and sink. On Linux nothing is captured or injected: a running
mouse backend prints four "[keyboard_mouse] ..." lines per pass and never sees
an event, and every action prints its line. Ends by itself."""
import sys
import time

from tidewire import MouseData, MouseEventType, MouseObserver, MouseSubject, Observable, write_to_mouse

LEFT_DOWN = int(MouseEventType.LEFT_DOWN)  # MouseData takes the kind as an int
LEFT_UP = int(MouseEventType.LEFT_UP)

observer = MouseObserver(
    on_left_down=lambda m: print("left down at", (m.x, m.y)),
    on_click=lambda m: print("click at", (m.x, m.y)),
    on_scroll=lambda m: print("scrolled", m.delta),
)

# MouseSubject creates and starts a MouseDispatcher; leaving the with block
# stops it (its polling thread is joined, its consumer thread ends within 200 ms).
with MouseSubject(interval=0.1) as mouse:
    handle = observer.subscribe(mouse)
    print("running:", mouse.is_running, "backend:", mouse.backend_name)
    sys.stdout.flush()  # the stub lines go straight to file descriptor 1
    time.sleep(0.25)  # a couple of polling passes: four stub lines each

    # What the consumer thread would deliver: press and release 2 px apart is a click.
    mouse.subject.on_next(MouseData(100, 100, LEFT_DOWN))
    mouse.subject.on_next(MouseData(102, 99, LEFT_UP))
    mouse.subject.on_next(MouseData(0, 0, int(MouseEventType.SCROLL), delta=-120))

    mouse.move_to(10, 20)
    mouse.click("left")
    mouse.drag(0, 0, 50, 50)
    handle.dispose()
print("running after the with block:", mouse.is_running)

# The sink: each value becomes mouse actions, then is passed on. A tuple is
# (x, y, kind[, delta]); a dict names an "event".
sink = write_to_mouse(mouse)
moves = Observable.from_iter([(5, 6, 0), (5, 6, 7, -3), {"event": "right", "x": 1, "y": 2}])
sink(moves).subscribe(lambda item: print("  passed on:", item))

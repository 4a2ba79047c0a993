"""Private X servers for the keyboard and mouse tests, and xdotool.

Xvfb takes key events from XTEST but ignores pointer motion from it (neither
`xdotool mousemove` nor fake motion moves its pointer), so the mouse tests
need a real Xorg server with the dummy video driver. Both are started with
-displayfd, so the display number is the server's own free pick and never
collides with another test run on the machine.
"""
import os
import shutil
import subprocess
import time

import pytest

XORG_CONFIG = """\
Section "ServerFlags"
    Option "AutoAddDevices" "false"
    Option "AutoEnableDevices" "false"
    Option "DontVTSwitch" "true"
EndSection
Section "Device"
    Identifier "dummy"
    Driver "dummy"
    VideoRam 16384
EndSection
Section "Monitor"
    Identifier "monitor"
    HorizSync 5.0-1000.0
    VertRefresh 5.0-200.0
EndSection
Section "Screen"
    Identifier "screen"
    Device "dummy"
    Monitor "monitor"
    DefaultDepth 24
    SubSection "Display"
        Depth 24
        Virtual 1024 768
    EndSubSection
EndSection
"""


def _launch(argv, what):
    read_fd, write_fd = os.pipe()
    argv = [argv[0], "-displayfd", str(write_fd)] + argv[1:]
    proc = subprocess.Popen(argv, pass_fds=(write_fd,), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    os.close(write_fd)
    number = b""
    deadline = time.monotonic() + 20
    while not number.endswith(b"\n") and time.monotonic() < deadline:
        chunk = os.read(read_fd, 16)
        if not chunk:
            break
        number += chunk
    os.close(read_fd)
    if not number.strip():
        proc.kill()
        proc.wait()
        pytest.skip(f"{what} did not start")
    return proc, ":" + number.decode().strip()


def start_xorg(workdir):
    """An Xorg server on the dummy driver, run without a VT, its log in `workdir`."""
    if not shutil.which("Xorg") or not os.path.exists(
            "/usr/lib/xorg/modules/drivers/dummy_drv.so"):
        pytest.skip("Xorg with the dummy driver is not installed "
                    "(apt-get install xserver-xorg-core xserver-xorg-video-dummy)")
    config = os.path.join(workdir, "xorg-dummy.conf")
    with open(config, "w") as f:
        f.write(XORG_CONFIG)
    return _launch(["Xorg", "-config", config, "-noreset", "-nolisten", "tcp",
                    "-logfile", os.path.join(workdir, "xorg.log"), "-novtswitch", "-sharevts"],
                   "Xorg (dummy driver)")


def start_xvfb(*extra):
    # -noreset: by default the server resets whenever its last client leaves,
    # and a client connecting during the reset is turned away ("Can't open
    # display"). The tests' scripts and tools come and go one after another,
    # so on a busy machine a connection would now and then land in one.
    if not shutil.which("Xvfb"):
        pytest.skip("Xvfb is not installed (apt-get install xvfb)")
    return _launch(["Xvfb", "-nolisten", "tcp", "-noreset", "-screen", "0", "640x480x24", *extra],
                   "Xvfb")


def stop_server(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def need_xdotool():
    if not shutil.which("xdotool"):
        pytest.skip("xdotool is not installed (apt-get install xdotool)")


def xdotool(*args, display=None):
    env = dict(os.environ)
    if display:
        env["DISPLAY"] = display
    return subprocess.run(["xdotool", *map(str, args)], check=True, capture_output=True,
                          text=True, timeout=10, env=env).stdout


def mouse_location(display=None):
    """(x, y) where xdotool finds the pointer."""
    fields = dict(part.split(":") for part in xdotool("getmouselocation", display=display).split())
    return int(fields["x"]), int(fields["y"])

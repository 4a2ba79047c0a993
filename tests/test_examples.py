"""Every script in examples/ runs on its own, in a fresh interpreter and an empty
working directory, and ends by itself with its expected output."""
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"

# script -> lines its output must contain; needs_display: runs under a private Xvfb.
CASES = {
    "quickstart.py": dict(expect=["range(1, 5): [1, 2, 3, 4, 5]", "subscriber got hello",
                                  "replay subject replays 3", "CREATED notes.txt",
                                  "delivered on the main thread: False"]),
    "file_watcher.py": dict(expect=["renamed to final.txt", "deleted final.txt",
                                    "backend_name='polling' created: ['old.txt']"]),
    "clipboard.py": dict(needs_display=True,
                         expect=["another program pastes: 'hello from tidewire'", "TEXT: 'copied elsewhere'",
                                 "IMAGE: [137, 80, 78, 71]", "own writes filtered: True"]),
    "clipboard_pipeline.py": dict(needs_display=True,
                                  expect=["wrote 'new file: first.txt' (source file-pipeline)",
                                          "another program pastes: 'new file: second.txt'"]),
    "folder_watcher.py": dict(expect=["native: ['CREATED drafts', 'RENAMED drafts -> final', 'DELETED final']",
                                      "CONTENT inbox", "sink: ['CREATED 2024', 'CREATED 2025'] ['2024', '2025']"]),
    "pipeline.py": dict(expect=["changed: a.txt", "changed: b.txt"]),
    "keyboard.py": dict(expect=["pressed Enter code 13", "released A",
                                "press_key: 仅在 Windows 下支持，跳过 key_code=27",
                                "passed on: {'key': 'Escape'}"]),
    "mouse.py": dict(expect=["click at (102, 99)", "running after the with block: False",
                             "scroll: 仅在 Windows 下支持，跳过 delta=-3",
                             "[keyboard_mouse] get_cursor_pos: 仅在 Windows 下支持"]),
    "asyncio_watch.py": dict(expect=["record: CREATED a.txt", "record: CREATED b.txt",
                                     "record: DELETED a.txt", "watching ended",
                                     "latest readings: [7, 8, 9] dropped: 7"]),
    "brooklet_basics.py": dict(expect=["[30, 40, 50]", "got 1", "behavior subject hands over current"]),
}


def test_every_example_has_a_smoke_test():
    assert sorted(p.name for p in EXAMPLES.glob("*.py")) == sorted(CASES)


@pytest.fixture(scope="module")
def display():
    """A private X server for the clipboard examples; its DISPLAY name."""
    if not shutil.which("Xvfb"):
        pytest.skip("Xvfb is not installed (apt-get install xvfb): the clipboard needs an X display")
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp"],
                              pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as announced:
        number = announced.readline().strip()
    if not number:
        server.kill()
        pytest.skip("Xvfb did not start")
    yield ":" + number
    server.terminate()
    server.wait(timeout=10)


def run_example(name, tmp_path, extra_env=None):
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    # The example runs from another directory: keep a build-tree PYTHONPATH valid.
    if env.get("PYTHONPATH"):
        env["PYTHONPATH"] = os.pathsep.join(
            str(Path(p).resolve()) for p in env["PYTHONPATH"].split(os.pathsep) if p)
    env.update(extra_env or {})
    return subprocess.run([sys.executable, str(EXAMPLES / name)], capture_output=True, text=True,
                          cwd=str(tmp_path), env=env, timeout=60)


@pytest.mark.parametrize("name", sorted(CASES))
def test_example_runs_and_ends(name, tmp_path, request):
    case = CASES[name]
    extra_env = {"DISPLAY": request.getfixturevalue("display")} if case.get("needs_display") else None
    result = run_example(name, tmp_path, extra_env)
    assert result.returncode == 0, result.stdout + result.stderr
    for line in case["expect"]:
        assert line in result.stdout, f"{line!r} missing from:\n{result.stdout}{result.stderr}"
    # Examples clean up after themselves.
    assert list(tmp_path.iterdir()) == []

"""The built wheel installs into a fresh virtual environment and imports there."""
import os
import subprocess
import sys
import textwrap

import pytest

WHEEL = os.environ.get("TIDEWIRE_WHEEL")

CHECK = textwrap.dedent("""
    import brooklet, tidewire, tidewire_file_watcher, tidewire_folder_watcher
    assert tidewire_file_watcher.__file__ == tidewire.__file__
    assert tidewire_folder_watcher.__file__ == tidewire.__file__
    for module in (tidewire_file_watcher, tidewire_folder_watcher):
        for name in getattr(module, "__all__", []):
            member = getattr(module, name)
            if isinstance(member, type):
                assert member is getattr(tidewire, name), name
    out = []
    tidewire.Observable.range(0, 3).subscribe(out.append)
    assert out == [0, 1, 2]
    print("ok", tidewire.__file__)
""")


@pytest.mark.skipif(not WHEEL, reason="TIDEWIRE_WHEEL not set (scripts/test.sh builds the wheel)")
def test_wheel_installs_into_fresh_venv(tmp_path):
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
    python = str(venv / "bin" / "python")
    subprocess.run([python, "-m", "pip", "install", "-q", "--no-index", "--no-deps", WHEEL],
                   check=True, capture_output=True)
    result = subprocess.run([python, "-c", CHECK], capture_output=True, text=True,
                            cwd=str(tmp_path))
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("ok ") and str(venv) in result.stdout

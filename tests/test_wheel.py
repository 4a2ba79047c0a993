"""The repaired wheel of this interpreter's version installs, binary only and
from the wheelhouse alone, into a fresh virtual environment, and runs there."""
import glob
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from test_examples import CASES, EXAMPLES

WHEEL = os.environ.get("TIDEWIRE_WHEEL")
pytestmark = pytest.mark.skipif(
    not WHEEL, reason="TIDEWIRE_WHEEL not set (scripts/test.sh builds the wheels)")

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

PYTHON_TAG = "cp%d%d" % sys.version_info[:2]


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    """A fresh virtual environment of this interpreter with tidewire installed
    the way a user without a compiler gets it."""
    root = tmp_path_factory.mktemp("wheel") / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(root)], check=True)
    python = str(root / "bin" / "python")
    # No compiler to be found: a source build would fail loudly.
    env = dict(os.environ, CC="/bin/false", CXX="/bin/false", PIP_DISABLE_PIP_VERSION_CHECK="1")
    result = subprocess.run(
        [python, "-m", "pip", "install", "--no-index", "--only-binary", ":all:",
         "--find-links", os.path.dirname(WHEEL), "tidewire"],
        capture_output=True, text=True, env=env)
    assert result.returncode == 0, result.stdout + result.stderr
    return root


def wheel_tags(name):
    """The compatibility tags a wheel's file name declares."""
    _, _, python, abi, platforms = name[:-len(".whl")].split("-")
    return {f"{python}-{abi}-{platform}" for platform in platforms.split(".")}


def test_wheel_is_repaired_for_this_interpreter():
    tags = wheel_tags(os.path.basename(WHEEL))
    assert tags and all(t.startswith(f"{PYTHON_TAG}-{PYTHON_TAG}-manylinux") for t in tags), WHEEL


def test_pip_picks_this_wheel_from_the_wheelhouse(venv):
    infos = glob.glob(str(venv / "lib" / "python*" / "site-packages" / "tidewire-*.dist-info" / "WHEEL"))
    assert len(infos) == 1, infos
    installed = {line.split(":", 1)[1].strip()
                 for line in Path(infos[0]).read_text().splitlines() if line.startswith("Tag:")}
    assert installed == wheel_tags(os.path.basename(WHEEL))


def test_wheel_imports_in_the_fresh_venv(venv, tmp_path):
    result = subprocess.run([str(venv / "bin" / "python"), "-c", CHECK], capture_output=True,
                            text=True, cwd=str(tmp_path))
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("ok ") and str(venv) in result.stdout


def test_quickstart_runs_from_the_wheel(venv, tmp_path):
    result = subprocess.run([str(venv / "bin" / "python"), str(EXAMPLES / "quickstart.py")],
                            capture_output=True, text=True, cwd=str(tmp_path), timeout=120)
    assert result.returncode == 0, result.stderr
    for line in CASES["quickstart.py"]["expect"]:
        assert line in result.stdout, (line, result.stdout)

"""The type stubs: they match the imported modules (stubtest), ship in the
wheel, accept typed use of the API and catch misuse."""
import os
import re
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

import tidewire

pytest.importorskip("mypy", reason="mypy is not installed (scripts/test.sh installs it)")

ROOT = Path(__file__).resolve().parent.parent
MODULES = ("tidewire", "tidewire_file_watcher", "tidewire_folder_watcher", "brooklet")
TYPING_DIR = Path(__file__).resolve().parent / "typing"
WHEEL = os.environ.get("TIDEWIRE_WHEEL")


def absolute_env():
    """The environment for a child run from another directory: relative
    PYTHONPATH entries (a build-tree run) made absolute."""
    env = dict(os.environ)
    if env.get("PYTHONPATH"):
        env["PYTHONPATH"] = os.pathsep.join(
            str(Path(p).resolve()) for p in env["PYTHONPATH"].split(os.pathsep) if p)
    return env


@pytest.fixture(scope="module")
def checker(tmp_path_factory):
    """Runs a mypy tool in a fresh directory against the stubs that belong to the
    imported tidewire: the installed stub packages when tidewire is installed,
    else the ones in python/ (a build-tree run)."""
    work = tmp_path_factory.mktemp("typecheck")
    env = absolute_env()
    installed = (Path(tidewire.__file__).parent / "tidewire-stubs").is_dir()
    if WHEEL:
        assert installed, "the stub packages are not installed beside " + tidewire.__file__
    if not installed:
        stub_dir = work / "stubs"
        stub_dir.mkdir()
        for name in MODULES:
            (stub_dir / f"{name}.pyi").symlink_to(ROOT / "python" / f"{name}-stubs" / "__init__.pyi")
        env["MYPYPATH"] = str(stub_dir)

    def run(*args):
        return subprocess.run([sys.executable, "-m", *args], capture_output=True, text=True,
                              cwd=str(work), env=env, timeout=300)

    run.cache = str(work / "cache")
    return run


def test_stubs_match_the_runtime_modules(checker):
    result = checker("mypy.stubtest", "--allowlist", str(TYPING_DIR / "stubtest_allowlist.txt"),
                     *MODULES)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.skipif(not WHEEL, reason="TIDEWIRE_WHEEL not set (scripts/test.sh builds the wheel)")
def test_wheel_carries_the_stub_packages():
    names = set(zipfile.ZipFile(WHEEL).namelist())
    for name in MODULES:
        assert f"{name}-stubs/__init__.pyi" in names
        assert f"{name}-stubs/py.typed" in names


def mypy_errors(checker, *files):
    result = checker("mypy", "--check-untyped-defs", "--no-error-summary", "--show-error-codes",
                     "--cache-dir", checker.cache, *map(str, files))
    assert "error:" in result.stdout or result.returncode == 0, result.stdout + result.stderr
    errors = {}
    for line in result.stdout.splitlines():
        match = re.match(r"(.+?):(\d+): error: .*\[([\w-]+)\]$", line)
        if match:
            errors.setdefault((Path(match[1]).name, int(match[2])), set()).add(match[3])
    return errors, result.stdout


def test_typed_use_and_the_examples_check_cleanly(checker):
    examples = sorted((ROOT / "examples").glob("*.py"))
    errors, output = mypy_errors(checker, TYPING_DIR / "usage_ok.py", *examples)
    assert not errors, output


def test_typed_use_runs(tmp_path):
    # The stubs promise nothing the runtime refuses.
    result = subprocess.run([sys.executable, str(TYPING_DIR / "usage_ok.py")], capture_output=True,
                            text=True, cwd=str(tmp_path), env=absolute_env(), timeout=60)
    assert result.returncode == 0, result.stderr


def test_guide_snippets_check(checker, tmp_path):
    # Each python block of the guide, as its own module: only lines marked
    # "# mypy:" may (and must) give an error.
    guide = (ROOT / "docs" / "guide.md").read_text()
    blocks = re.findall(r"```python\n(.*?)```", guide, re.S)
    assert blocks
    files, expected = [], set()
    for index, block in enumerate(blocks):
        path = tmp_path / f"guide_block_{index}.py"
        path.write_text(block)
        files.append(path)
        for number, line in enumerate(block.splitlines(), start=1):
            if "# mypy:" in line:
                expected.add((path.name, number))
    errors, output = mypy_errors(checker, *files)
    assert set(errors) == expected, output


def test_checker_reports_each_misuse(checker):
    path = TYPING_DIR / "usage_errors.py"
    expected = {}
    for number, line in enumerate(path.read_text().splitlines(), start=1):
        if "# error:" in line:
            codes = line.split("# error:", 1)[1]
            expected[(path.name, number)] = {c.strip() for c in codes.split(",")}
    errors, output = mypy_errors(checker, path)
    assert errors == expected, output

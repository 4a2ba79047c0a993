#!/usr/bin/env bash
# Installs what the tests need and runs the whole test suite on every CPython
# from 3.11 up that the machine offers (scripts/interpreters.sh). Each version
# gets its repaired manylinux wheel (scripts/build_wheels.sh), installed from
# the wheelhouse alone into a fresh virtual environment of its own, and the
# suite runs against that installed copy, not the source tree. The native C++
# tests run once. Arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."

# X server and clipboard tools for the real-clipboard tests.
need_apt=()
command -v Xvfb >/dev/null 2>&1 || need_apt+=(xvfb)
command -v xclip >/dev/null 2>&1 || need_apt+=(xclip)
command -v xdotool >/dev/null 2>&1 || need_apt+=(xdotool)
command -v Xorg >/dev/null 2>&1 || need_apt+=(xserver-xorg-core)
[ -e /usr/lib/xorg/modules/drivers/dummy_drv.so ] || need_apt+=(xserver-xorg-video-dummy)
if [ ${#need_apt[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need_apt[@]}" >/dev/null
  else
    echo "note: ${need_apt[*]} not installed and not root; the X clipboard tests will skip" >&2
  fi
fi

export PIP_DISABLE_PIP_VERSION_CHECK=1
./scripts/build_wheels.sh
source scripts/interpreters.sh

failed=()
native_tests_ran=0
for py in "${PYTHONS[@]}"; do
  minor="$(python_minor "$py")"
  echo "== CPython $minor ($py)" >&2
  venv="$PWD/build/venvs/test-$minor"
  "$py" -m venv --clear "$venv"
  # mypy: the stub checks; cmake, ninja: the native tests and the exit probe.
  "$venv/bin/python" -m pip install -q pytest hypothesis numpy "mypy>=1.16" cmake ninja
  # Binary only, from the wheelhouse only: what a user without a compiler gets.
  "$venv/bin/python" -m pip install -q --no-index --only-binary :all: \
    --find-links build/wheelhouse tidewire
  wheel="$(ls "$PWD"/build/wheelhouse/tidewire-*-cp"${minor/./}"-*.whl)"

  # The exit probe is an extension module of this version; the pure C++
  # tests do not depend on the version, so they run with the first one.
  native="build/native-$minor"
  PATH="$venv/bin:$PATH" cmake -S . -B "$native" -G Ninja -DTIDEWIRE_NATIVE_TESTS=ON \
    -DPython_EXECUTABLE="$venv/bin/python" >/dev/null
  if [ "$native_tests_ran" = 0 ]; then
    PATH="$venv/bin:$PATH" cmake --build "$native" --target native_tests >/dev/null
    for t in "$native"/test_*; do
      [ -x "$t" ] && "$t"
    done
    native_tests_ran=1
  else
    PATH="$venv/bin:$PATH" cmake --build "$native" --target _tidewire_exit_probe >/dev/null
  fi

  # Nothing shared between versions: own venv, build tree, wheel and
  # hypothesis database.
  if ! PATH="$venv/bin:$PATH" TIDEWIRE_WHEEL="$wheel" TIDEWIRE_BUILD_DIR="$PWD/$native" \
       HYPOTHESIS_STORAGE_DIRECTORY="$PWD/build/hypothesis-$minor" \
       "$venv/bin/python" -m pytest -q -p no:cacheprovider "$@"; then
    failed+=("$minor")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "test suite failed on CPython ${failed[*]}" >&2
  exit 1
fi

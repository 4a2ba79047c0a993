#!/usr/bin/env bash
# Installs what the tests need and runs the whole test suite against the
# installed package (not the source tree).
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

# Build a wheel and run the suite against it installed, so what users get from
# a wheel is what is tested.
export PIP_DISABLE_PIP_VERSION_CHECK=1
rm -rf build/wheelhouse
python3 -m pip wheel -q --no-deps -w build/wheelhouse .
export TIDEWIRE_WHEEL="$(ls "$PWD"/build/wheelhouse/tidewire-*.whl)"
python3 -m pip install -q --force-reinstall --no-deps "$TIDEWIRE_WHEEL"
python3 -m pip install -q pytest hypothesis numpy "mypy>=1.16" cmake ninja  # mypy: the stub checks; cmake, ninja: the native tests

# Native tests of the pure C++ pieces.
cmake -S . -B build/native -G Ninja -DTIDEWIRE_NATIVE_TESTS=ON >/dev/null
cmake --build build/native --target native_tests >/dev/null
for t in build/native/test_*; do
  [ -x "$t" ] && "$t"
done

python3 -m pytest -q "$@"

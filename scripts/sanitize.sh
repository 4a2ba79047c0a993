#!/usr/bin/env bash
# Builds both modules (and the native tests) with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the whole test suite against that build.
#
# The sanitizer runtime is preloaded into the uninstrumented interpreter and
# PYTHONMALLOC=malloc routes Python's allocations through it, so a use after
# free of a Python object by our code is caught too. Leak detection is off:
# the interpreter keeps many allocations alive until exit by design, and
# reference leaks are checked by the test suite's own leak tests instead.
#
# It runs on one CPython, the newest that scripts/interpreters.sh finds (or
# TIDEWIRE_SANITIZE_PYTHON), in a virtual environment of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/interpreters.sh
py="${TIDEWIRE_SANITIZE_PYTHON:-${PYTHONS[${#PYTHONS[@]}-1]}}"
venv="$PWD/build/venvs/asan-$(python_minor "$py")"
if [ ! -x "$venv/bin/pytest" ]; then
  "$py" -m venv --clear "$venv"
  "$venv/bin/python" -m pip install -q --disable-pip-version-check pytest hypothesis numpy "mypy>=1.16" cmake ninja
fi
export PATH="$venv/bin:$PATH"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTIDEWIRE_SANITIZE=ON -DTIDEWIRE_NATIVE_TESTS=ON -DPython_EXECUTABLE="$venv/bin/python" >/dev/null
cmake --build build/asan >/dev/null
# Stack frames go on the sanitizer's separate stack (which also catches use
# after return): a thread that the interpreter ends at exit is unwound by
# force, which leaves the redzones of frames on the real stack behind, and the
# runtime would then report its own next call into them.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:strict_init_order=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
for t in build/asan/test_*; do
  [ -x "$t" ] && "$t"
done
export LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
export PYTHONMALLOC=malloc
export TIDEWIRE_BUILD_DIR="$PWD/build/asan"
export PYTHONPATH="$PWD/build/asan:$PWD/python${PYTHONPATH:+:$PYTHONPATH}"
export HYPOTHESIS_STORAGE_DIRECTORY="$PWD/build/hypothesis-asan"
"$venv/bin/python" -m pytest -q -p no:cacheprovider "$@"

#!/usr/bin/env bash
# Installs tidewire from this checkout and runs the quick-start example.
set -euo pipefail
cd "$(dirname "$0")/.."
python3 -m pip install -q --disable-pip-version-check .
cd examples && python3 quickstart.py

#!/usr/bin/env bash
# Installs the dependencies, builds the command-line program and runs the main job: the program
# encrypting and decrypting a sample file with a password inside a private keyring session.
# Only the program is built here; scripts/test.sh builds the rest (the tests) as well.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${OB_SKIP_INSTALL:-0}" != "1" ]; then scripts/install-deps.sh; fi
gen=()
if command -v ninja >/dev/null 2>&1; then gen=(-G Ninja); fi
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build "${gen[@]}"
fi
cmake --build build -j "$(nproc)" --target ombrelune
exec scripts/with-keyring.sh scripts/demo.sh build/cli/ombrelune

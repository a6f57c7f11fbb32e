#!/usr/bin/env bash
# Installs the dependencies, builds the project and runs the main job: the command-line program
# encrypting and decrypting a sample file with a password inside a private keyring session.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${OB_SKIP_INSTALL:-0}" != "1" ]; then scripts/install-deps.sh; fi
scripts/build.sh build
if [ -x build/cli/ombrelune ]; then
  exec scripts/with-keyring.sh scripts/demo.sh build/cli/ombrelune
fi
# Until the command-line program exists, run the core's tests as the self-check.
cd build && ctest --output-on-failure -j "$(nproc)"

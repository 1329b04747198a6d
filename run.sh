#!/usr/bin/env bash
# Quick start: install what is missing, build, and run the server with the given options.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target quillaby-server -j"$(nproc)"
exec build/quillaby-server "$@"

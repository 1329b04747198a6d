#!/usr/bin/env bash
# Fails when a C++ file differs from the repository's .clang-format style, naming the files and
# the command that fixes them.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || { echo "check-format: clang-format not installed, skipped"; exit 0; }
bad=()
while IFS= read -r f; do
  clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done < <(git ls-files '*.cpp' '*.h' '*.hpp')
if [ ${#bad[@]} -gt 0 ]; then
  echo "These files differ from .clang-format:" >&2
  printf '  %s\n' "${bad[@]}" >&2
  echo "Fix with: git ls-files '*.cpp' '*.h' '*.hpp' | xargs clang-format -i" >&2
  exit 1
fi

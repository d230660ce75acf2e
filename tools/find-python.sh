#!/usr/bin/env bash
# Prints the path of a CPython 3.13 interpreter, or explains on stderr that there is none.
set -u
for candidate in "${PYTHON:-}" python3.13 /usr/bin/python3.13 /usr/local/bin/python3.13; do
  [ -n "$candidate" ] || continue
  path=$(command -v "$candidate" 2>/dev/null) || continue
  if "$path" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' 2>/dev/null; then
    echo "$path"; exit 0
  fi
done
if command -v pyenv >/dev/null 2>&1; then
  for path in "$(pyenv root)"/versions/3.13*/bin/python3.13; do
    [ -x "$path" ] && { echo "$path"; exit 0; }
  done
fi
echo "error: no CPython 3.13 found (looked for python3.13 on PATH, /usr/bin/python3.13 and pyenv versions 3.13*); install one or set PYTHON=/path/to/python3.13" >&2
exit 1

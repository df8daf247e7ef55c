#!/usr/bin/env bash
# Fetches the page's typeface with npm (tools/fonts, outside the embedded ui/ folder) and copies
# the latin and cyrillic subsets of the upright and italic faces and the licence into ui/fonts.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
pkg="$root/tools/fonts"
from="$pkg/node_modules/@fontsource-variable/ubuntu-sans"
to="$root/ui/fonts"

if [ ! -f "$from/package.json" ]; then
  npm ci --prefix "$pkg" --no-audit --no-fund --loglevel=error
fi

mkdir -p "$to"
# Each subset becomes one face of the family "QX"; the style sheet pairs each file with the
# unicode range of its subset, so a page in one language loads only the files it needs.
for style in normal italic; do
  for subset in latin cyrillic; do
    install -m 0644 "$from/files/ubuntu-sans-$subset-standard-$style.woff2" \
      "$to/qx-$subset-$style.woff2"
  done
done
install -m 0644 "$from/LICENSE" "$to/LICENSE_UBUNTU_UFL.txt"
echo "fonts: ui/fonts ready"

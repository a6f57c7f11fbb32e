#!/bin/sh
# Renders the PNG sizes of the icons from their SVG sources (rsvg-convert, Debian's librsvg2-bin).
# The PNGs are committed; run this after changing an SVG.
set -eu
cd "$(dirname "$0")"
for icon in ombreluneui application-x-qelvox; do
  for size in 16 22 24 32 48 64 128 256; do
    mkdir -p "${size}x${size}"
    rsvg-convert -w "$size" -h "$size" "$icon.svg" -o "${size}x${size}/$icon.png"
  done
done

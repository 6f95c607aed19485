#!/bin/sh
# Draws the tray glyphs: an isometric cube in lines, dark strokes for a light
# taskbar and white strokes for a dark one, one drawing per size so that the
# strokes stay two pixels wide at 16 px. Run once by hand
# (needs rsvg-convert from librsvg2-bin); the PNGs are committed.
set -eu
cd "$(dirname "$0")"
for glyph in dark white; do
  case $glyph in dark) colour='#1b1b1b' ;; white) colour='#ffffff' ;; esac
  for n in 16 20 24 32 48; do
    # Stroke width in pixels, and the cube's corners in a 100-unit square.
    w=$(awk "BEGIN{print ($n<28)?2:$n/14}")
    cat >"tray-$glyph-$n.svg" <<SVG
<svg xmlns="http://www.w3.org/2000/svg" width="$n" height="$n" viewBox="0 0 100 100">
  <g fill="none" stroke="$colour" stroke-linejoin="round" stroke-linecap="round"
     stroke-width="$(awk "BEGIN{print $w*100/$n}")">
    <path d="M50 8 L87 29 L87 71 L50 92 L13 71 L13 29 Z"/>
    <path d="M13 29 L50 50 L87 29 M50 50 L50 92"/>
  </g>
</svg>
SVG
    rsvg-convert --format=png -w "$n" -h "$n" "tray-$glyph-$n.svg" -o "tray-$glyph-$n.png"
    rm "tray-$glyph-$n.svg"
  done
done

#!/usr/bin/env bash
# Draws the demo shop's pictures (flat icons, 160x160 PNG) with ImageMagick.
# The results are committed; run again only to change them.
set -euo pipefail
OUT=${1:-$(cd "$(dirname "$0")/.." && pwd)/content/shop/12/menu}
mkdir -p "$OUT"
draw() { # name background drawing...
  local name=$1 bg=$2; shift 2
  convert -size 160x160 xc:none -fill "$bg" -draw "roundrectangle 0,0 159,159 28,28" "$@" \
    -strip -define png:exclude-chunks=date,time "$OUT/$name"
}
draw logo.png '#1f4e5f' \
  -fill '#f4e9d8' -draw 'circle 80,80 80,30' \
  -fill '#1f4e5f' -draw 'circle 80,80 80,44' \
  -fill '#e0a458' -draw 'polygon 80,52 104,96 56,96'
draw espresso.png '#f4e9d8' \
  -fill '#6b3e26' -draw 'roundrectangle 44,70 108,120 10,10' \
  -fill none -stroke '#6b3e26' -strokewidth 8 -draw 'circle 116,92 116,80' \
  -stroke none -fill '#3b1f12' -draw 'ellipse 76,72 30,7 0,360' \
  -fill '#c9a27e' -draw 'ellipse 76,128 48,6 0,360'
draw cappuccino.png '#e8f1f2' \
  -fill '#ffffff' -draw 'roundrectangle 36,62 112,124 12,12' \
  -fill none -stroke '#ffffff' -strokewidth 9 -draw 'circle 122,92 122,78' \
  -stroke none -fill '#d9b38c' -draw 'ellipse 74,64 36,9 0,360' \
  -fill '#ffffff' -draw 'ellipse 74,64 14,4 0,360'
draw croissant.png '#fbeee0' \
  -fill '#d98c3f' -draw 'ellipse 80,92 56,26 180,360' \
  -fill '#b86a25' -draw 'ellipse 80,92 40,20 190,350' \
  -fill '#e8a95c' -draw 'ellipse 80,92 22,16 200,340'
draw tea.png '#e6f0e1' \
  -fill '#7aa95c' -draw 'roundrectangle 44,66 104,124 14,14' \
  -fill none -stroke '#7aa95c' -strokewidth 8 -draw 'circle 112,94 112,82' \
  -stroke '#5b4636' -strokewidth 3 -draw 'line 74,66 74,40' \
  -stroke none -fill '#f2c14e' -draw 'rectangle 66,36 82,48'
draw cake.png '#fde8ec' \
  -fill '#ffffff' -draw 'rectangle 40,78 120,124' \
  -fill '#e56b8a' -draw 'rectangle 40,94 120,102' \
  -fill '#e56b8a' -draw 'ellipse 80,78 40,10 0,360' \
  -fill '#c0392b' -draw 'circle 80,62 80,54'

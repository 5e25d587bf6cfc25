#!/usr/bin/env bash
# Draws tools/window_icon/plumora.ico, the program's own icon: the brand blue as a rounded square
# (the splash card's gradient, #22A5EF to #006FB4) with a white heavy "P". Six 32-bit images in
# this order: 32, 16, 24, 48, 64 and 256 pixels, all stored uncompressed (no PNG entry).
# Needs ImageMagick 6 and fonts-noto-cjk from Debian.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/plumora.ico}

# /usr/local/bin may hold a stand-in of the same name; the drawing needs the real one.
convert=/usr/bin/convert
font=/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One large master, scaled down for each size so that the small ones stay crisp.
"$convert" -size 1024x1024 gradient:'#22A5EF-#006FB4' "$work/fill.png"
"$convert" -size 1024x1024 xc:black -fill white -draw 'roundrectangle 24,24,999,999,200,200' \
  "$work/shape.png"
"$convert" -background none -fill white -font "$font" -pointsize 760 label:P -trim +repage \
  -resize 'x600' "$work/letter.png"
"$convert" "$work/fill.png" "$work/shape.png" -alpha off -compose CopyOpacity -composite \
  "$work/letter.png" -gravity center -geometry +24+0 -compose Over -composite \
  PNG32:"$work/master.png"

sizes=(32 16 24 48 64 256)
images=()
for size in "${sizes[@]}"; do
  "$convert" "$work/master.png" -filter Lanczos -resize "${size}x${size}" PNG32:"$work/$size.png"
  images+=("$work/$size.png")
done
# -compress None keeps the 256-pixel image a bitmap like the others.
"$convert" "${images[@]}" -compress None "$out"
echo "wrote $out"

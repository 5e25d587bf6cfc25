#!/usr/bin/env bash
# Draws pages/logo-white.png: white on transparent, 643 x 349, for the splash page's blue card.
# Band 1, rows 0-187, the whole width: the brand word in heavy rounded letters.
# Band 2, rows 211-280, columns 35-604: the organisation's name in bold Chinese characters.
# Rows 281-348 stay empty. Needs ImageMagick 6 and fonts-noto-cjk from Debian.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/pages/logo-white.png}

# /usr/local/bin may hold a stand-in of the same name; the drawing needs the real one.
convert=/usr/bin/convert
font=/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc
brand="Plumora"
organisation="普洛莫拉教育集团"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Drawn large, then blurred and cut at a low level: the strokes grow heavier and every corner
# turns round. Scaling down afterwards smooths the edges.
"$convert" -background black -fill white -font "$font" -pointsize 400 label:"$brand" \
  -bordercolor black -border 60 -blur 0x16 -threshold 40% -trim +repage \
  -filter Triangle -resize '643x188!' -colorspace gray "$work/brand.png"

"$convert" -background black -fill white -font "$font" -pointsize 280 label:"$organisation" \
  -trim +repage -filter Triangle -resize '570x70!' -colorspace gray "$work/organisation.png"

"$convert" -size 643x349 xc:black \
  "$work/brand.png" -geometry +0+0 -composite \
  "$work/organisation.png" -geometry +35+211 -composite \
  -colorspace gray "$work/mask.png"

# Colour white everywhere; the mask is the alpha channel. 300 dpi is written as 11811 px/m.
"$convert" -size 643x349 xc:white "$work/mask.png" -alpha off -compose CopyOpacity -composite \
  -depth 8 -units PixelsPerInch -density 300 -interlace none \
  -define png:exclude-chunks=date,time,tEXt,zTXt,iTXt,bKGD \
  PNG32:"$out"
echo "wrote $out"

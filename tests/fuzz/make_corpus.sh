#!/usr/bin/env bash
# Makes the binary seed corpora with the real tools: minisign signatures and keys, zip archives,
# ICO files from ImageMagick. The text seeds (addresses, patterns, versions, manifests, paths,
# base64) are written by hand. Run from anywhere; rewrites the files it makes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
keys=$here/../fixtures/keys
corpus=$here/corpus
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Signatures of the package in minisign_fixture.h; the target knows exactly these two.
mkdir -p "$corpus/minisign_signature" "$corpus/minisign_key"
printf 'PlumoraOrvane fuzz package\n' >"$work/package"
minisign -S -s "$keys/test.key" -m "$work/package" -x "$corpus/minisign_signature/prehashed" \
  -t 'release 0.2.16' >/dev/null
minisign -S -l -s "$keys/test.key" -m "$work/package" -x "$corpus/minisign_signature/legacy" \
  -t 'release 0.2.16' >/dev/null
cp "$keys/test.pub" "$corpus/minisign_key/test.pub"
cp "$keys/other.pub" "$corpus/minisign_key/other.pub"

# Packages as a release carries them: a note and the program, stored and deflated, in a folder.
mkdir -p "$corpus/zip" "$work/pkg/bin"
printf 'read me\n' >"$work/pkg/readme.txt"
printf 'MZ program bytes %.0s' $(seq 20) >"$work/pkg/bin/App.EXE"
(cd "$work/pkg" && zip -q -X -0 "$corpus/zip/stored.zip" readme.txt bin/App.EXE)
(cd "$work/pkg" && zip -q -X -9 "$corpus/zip/deflated.zip" readme.txt bin/App.EXE)
(cd "$work/pkg" && zip -q -X -r "$corpus/zip/folder.zip" bin)
printf 'x' >"$work/empty.txt" && (cd "$work" && zip -q -X "$corpus/zip/one.zip" empty.txt)

# Icons: the first two bytes are the size asked for (16 and 32 here), then the ICO file.
mkdir -p "$corpus/icon"
make_icon() {  # name, asked width, asked height, convert arguments...
  local name=$1 w=$2 h=$3
  shift 3
  convert "$@" "$work/$name.ico"
  { printf "\\x$(printf %02x $((w - 1)))\\x$(printf %02x $((h - 1)))"; cat "$work/$name.ico"; } \
    >"$corpus/icon/$name"
}
make_icon rgba16 16 16 -size 16x16 xc:none -fill '#3080c0' -draw 'circle 8,8 8,2'
make_icon two_sizes 32 32 -size 32x32 gradient:red-blue \( +clone -resize 16x16 \)
make_icon palette4 16 16 -size 16x16 plasma:fractal -colors 16 -type Palette
make_icon checkerboard 16 16 -size 16x16 pattern:checkerboard -monochrome

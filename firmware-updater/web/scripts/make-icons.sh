#!/bin/sh
# Regenerates public/favicon.ico from public/logo.svg (the output is committed;
# run this only when the logo changes). Needs ImageMagick 6.
#
# favicon.ico holds 16..192 px as 8-bit palette bitmaps and 256 px as a 32-bit
# PNG. A palette bitmap has only a 1-bit transparency mask, so the partly
# transparent edge pixels are blended onto white and the mask is cut at 50 %.
set -eu
cd "$(dirname "$0")/../public"
# The real ImageMagick, not a wrapper that may stand first on PATH.
IM=/usr/bin/convert
[ -x "$IM" ] || IM=convert

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$IM" -background none -density 300 logo.svg -resize 256x256 \
  -gravity center -extent 256x256 PNG32:"$tmp/256.png"

set --
for size in 16 24 32 48 64 96 128 144 192; do
  set -- "$@" \( "$tmp/256.png" -resize "${size}x${size}" \
    \( +clone -alpha extract -threshold 50% \) \
    \( -clone 0 -background white -alpha remove -alpha off \) \
    -delete 0 +swap -compose copy_opacity -composite -type PaletteMatte \)
done

# One command: images read back from a file would lose their palette.
"$IM" "$@" \( "$tmp/256.png" +type \) favicon.ico
identify -format '%f[%p] %wx%h %m %[type]\n' favicon.ico

#!/bin/bash
# Builds the sample share (share/sample/) from nothing but the tools below, so
# that every file in it can be made again byte for byte.
# Needs: imagemagick, libvips-tools, libimage-exiftool-perl, sox, ffmpeg,
# libheif-examples.
set -euo pipefail

out=${1:-"$(cd "$(dirname "$0")/.." && pwd)/share/sample"}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Keep the writers' clocks and identities out of the files.
export SOURCE_DATE_EPOCH=1700000000
export TZ=UTC LC_ALL=C.UTF-8
strip_png=(-define png:exclude-chunks=date,time +set date:create +set date:modify)

rm -rf "$out"
mkdir -p "$out/photos" "$out/pictures" "$out/music/Night Drive" \
  "$out/Fotos für Oma" "$out/documents" "$out/videos" "$out/songs" \
  "$out/papers" "$out/phone"

# A landscape photo big enough that every thumbnail size really shrinks it.
convert -size 1600x1200 gradient:'#1e3c72-#f7b733' \
  -fill '#2a9d8f' -draw 'circle 1200,400 1200,620' \
  -fill '#264653' -draw 'polygon 0,1200 500,700 900,1000 1300,650 1600,900 1600,1200' \
  -fill '#e9c46a' -draw 'rectangle 180,180 520,420' \
  -strip -quality 82 "$out/photos/harbour.jpg"

# Stored as 640x480 but tagged "rotate 90 CW": it shows as 480x640. The arrow
# points right in the stored pixels, so it points down once turned.
convert -size 640x480 xc:'#f4f1de' \
  -fill '#e07a5f' -draw 'polygon 100,190 440,190 440,120 580,240 440,360 440,290 100,290' \
  -fill '#3d405b' -draw 'rectangle 0,0 640,40' \
  -strip -quality 85 "$work/rotated.jpg"
exiftool -q -n -Orientation=6 -o "$out/photos/portrait-rotated.jpg" "$work/rotated.jpg"

convert -size 800x600 xc:white \
  -fill '#457b9d' -draw 'rectangle 60,60 380,540' \
  -fill '#e63946' -draw 'circle 590,300 590,470' \
  -fill '#1d3557' -draw 'line 0,599 799,0' \
  -colors 16 "${strip_png[@]}" "$out/pictures/diagram.png"

# Eight frames of a dot going round: an animated GIF, and the same as WebP.
frames=()
for i in 0 1 2 3 4 5 6 7; do
  x=$((100 + (i % 4 < 2 ? 1 : -1) * 50))
  y=$((100 + ((i + 1) % 4 < 2 ? 1 : -1) * 50))
  convert -size 200x200 xc:'#fefae0' -fill '#bc6c25' \
    -draw "circle $x,$y $((x + 24)),$y" "${strip_png[@]}" "$work/frame$i.png"
  frames+=("$work/frame$i.png")
done
convert -delay 12 -loop 0 "${frames[@]}" "$out/pictures/spinner.gif"
vips copy "$out/pictures/spinner.gif[n=-1]" "$out/pictures/spinner.webp[strip]"

# An album: two short tracks and the cover beside them.
sox -R -D -n -r 22050 -b 16 -c 1 "$out/music/Night Drive/01 Intro.flac" \
  synth 1.5 sine 440 fade 0.05 1.5 0.3
sox -R -D -n -r 22050 -b 16 -c 1 "$out/music/Night Drive/02 Outro.flac" \
  synth 1.5 sine 330 fade 0.05 1.5 0.3
convert -size 600x600 gradient:'#0b132b-#5bc0be' \
  -fill '#ffffff' -draw 'circle 300,300 300,420' \
  -fill '#0b132b' -draw 'circle 300,300 300,330' \
  -strip -quality 85 "$out/music/Night Drive/cover.jpg"

# Names beyond ASCII, for a folder and a file.
convert -size 900x600 gradient:'#ffcad4-#9d8189' \
  -fill '#6d6875' -draw 'rectangle 300,200 600,500' \
  -fill '#b5838d' -draw 'polygon 250,200 450,60 650,200' \
  -strip -quality 82 "$out/Fotos für Oma/Straße.jpg"

printf 'Meeting notes\n\n- bring the photos\n- call the harbour office\n' \
  >"$out/documents/notes.txt"

# Four seconds of video that start in black: its thumbnail is a frame from
# further in.
ffmpeg -v error -f lavfi \
  -i "gradients=s=640x360:r=12:d=4:c0=0x1e3c72:c1=0xf7b733:speed=0.03:seed=7,fade=in:st=0:d=0.8" \
  -c:v libx264 -threads 1 -preset veryslow -crf 34 -g 12 -pix_fmt yuv420p \
  -movflags +faststart -map_metadata -1 -fflags +bitexact -flags +bitexact \
  "$out/videos/harbour-walk.mp4"

# A single with its cover inside the file, and no cover.jpg beside it.
convert -size 600x600 gradient:'#3d405b-#e07a5f' \
  -fill '#f4f1de' -draw 'circle 300,300 300,380' \
  -strip -quality 60 "$work/single-cover.jpg"
ffmpeg -v error -f lavfi -i "sine=f=523:d=2:r=22050" -i "$work/single-cover.jpg" \
  -map 0 -map 1 -c:a libmp3lame -b:a 32k -c:v copy -id3v2_version 3 \
  -metadata title="Harbour Lights" -metadata:s:v comment="Cover (front)" \
  -fflags +bitexact "$out/songs/Harbour Lights.mp3"

# A two-page leaflet drawn in vector operations; its thumbnail is page one.
pdf_page() { # WIDTH HEIGHT "R G B"
  printf '%s rg 0 0 %s %s re f 1 1 1 rg 40 %s %s 60 re f' \
    "$3" "$1" "$2" $(($2 - 120)) $(($1 - 80))
}
{
  objects=("<< /Type /Catalog /Pages 2 0 R >>"
    "<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 >>")
  page=3
  for fill in "0.16 0.62 0.56" "0.91 0.77 0.42"; do
    content=$(pdf_page 420 595 "$fill")
    objects+=("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 420 595] /Contents $((page + 1)) 0 R >>"
      "<< /Length ${#content} >>
stream
$content
endstream")
    page=$((page + 2))
  done
  pdf="%PDF-1.4"$'\n'
  offsets=()
  for i in "${!objects[@]}"; do
    offsets+=(${#pdf})
    pdf+="$((i + 1)) 0 obj"$'\n'"${objects[$i]}"$'\n'"endobj"$'\n'
  done
  xref=${#pdf}
  pdf+="xref"$'\n'"0 $((${#objects[@]} + 1))"$'\n'"0000000000 65535 f "$'\n'
  for offset in "${offsets[@]}"; do pdf+=$(printf '%010d 00000 n ' "$offset")$'\n'; done
  pdf+="trailer"$'\n'"<< /Size $((${#objects[@]} + 1)) /Root 1 0 R >>"$'\n'
  pdf+="startxref"$'\n'"$xref"$'\n'"%%EOF"$'\n'
  printf '%s' "$pdf"
} >"$out/papers/leaflet.pdf"

# A phone's photo in HEIF.
convert -size 1200x900 gradient:'#a8dadc-#1d3557' \
  -fill '#f1faee' -draw 'polygon 0,900 400,500 700,750 1000,450 1200,650 1200,900' \
  "${strip_png[@]}" "$work/phone.png"
heif-enc -q 35 -o "$out/phone/IMG_0412.heic" "$work/phone.png" >/dev/null

# The writers' own timestamps are gone; give every file one fixed time too.
find "$out" -exec touch -h -d @"$SOURCE_DATE_EPOCH" {} +

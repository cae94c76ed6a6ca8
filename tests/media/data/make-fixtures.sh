#!/bin/bash
# Makes the media tests' fixtures in this folder with Debian's tools, so that
# each can be made again. PDFs and camera RAWs are made by the tests
# themselves. Needs: ffmpeg, imagemagick, libvips-tools.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bitexact=(-fflags +bitexact -flags +bitexact -map_metadata -1)

# 3 s at 1280x720, a keyframe each second: black for the first second, then
# colour bars. 10% in lands on the black keyframe; a thumbnail must not.
ffmpeg -v error -y -f lavfi -i "color=c=black:s=1280x720:r=10:d=1" \
  -f lavfi -i "smptebars=s=1280x720:r=10:d=2" \
  -filter_complex "[0][1]concat=n=2:v=1[v]" -map "[v]" \
  -c:v libx264 -threads 1 -preset veryslow -crf 38 -g 10 -pix_fmt yuv420p \
  -movflags +faststart "${bitexact[@]}" video.mp4

# The same bars in other containers and codecs: WebM (VP9), AVI (MPEG-4).
ffmpeg -v error -y -f lavfi -i "smptebars=s=1280x720:r=10:d=1" \
  -c:v libvpx-vp9 -threads 1 -b:v 40k -g 10 "${bitexact[@]}" clip.webm
ffmpeg -v error -y -f lavfi -i "smptebars=s=1280x720:r=10:d=1" \
  -c:v mpeg4 -q:v 31 -g 10 -frames:v 3 "${bitexact[@]}" clip.avi
# FLV (H.264): its streams are announced by the packets, not the header.
ffmpeg -v error -y -f lavfi -i "smptebars=s=1280x720:r=10:d=1" \
  -c:v libx264 -threads 1 -crf 45 -g 10 -pix_fmt yuv420p \
  "${bitexact[@]}" clip.flv

# Stored 640x360 with a dark bar along the top; its display matrix turns it
# a quarter counterclockwise, so it shows 360x640 with the bar on the left.
ffmpeg -v error -y -f lavfi \
  -i "color=c=0xf4f1de:s=640x360:r=10:d=1,drawbox=x=0:y=0:w=640:h=40:c=0x3d405b:t=fill" \
  -c:v libx264 -threads 1 -crf 38 -g 10 -pix_fmt yuv420p "${bitexact[@]}" "$work/upright.mp4"
ffmpeg -v error -y -i "$work/upright.mp4" -c copy -metadata:s:v:0 rotate=90 \
  "${bitexact[@]}" rotated.mp4

# A 1200x1200 cover with a red band along the top, in each song format.
convert -size 1200x1200 gradient:'#0b132b-#5bc0be' \
  -fill '#ffffff' -draw 'circle 600,600 600,840' \
  -fill '#e63946' -draw 'rectangle 0,0 1200,120' \
  -strip -quality 40 "$work/cover.jpg"
tone=(-f lavfi -i "sine=f=440:d=1:r=22050")
ffmpeg -v error -y "${tone[@]}" -i "$work/cover.jpg" -map 0 -map 1 \
  -c:a libmp3lame -b:a 16k -c:v copy -id3v2_version 3 \
  -metadata:s:v comment="Cover (front)" "${bitexact[@]}" song.mp3
ffmpeg -v error -y "${tone[@]}" -i "$work/cover.jpg" -map 0 -map 1 \
  -c:a flac -c:v copy -disposition:v attached_pic "${bitexact[@]}" song.flac
ffmpeg -v error -y "${tone[@]}" -i "$work/cover.jpg" -map 0 -map 1 \
  -c:a aac -b:a 16k -c:v copy -disposition:v attached_pic "${bitexact[@]}" \
  song.m4a
ffmpeg -v error -y "${tone[@]}" -c:a libmp3lame -b:a 16k "${bitexact[@]}" \
  no-cover.mp3

# Ogg Opus keeps its cover as a FLAC picture block in a base64 comment.
be32() {
  printf "$(printf '\\x%02x' $(($1 >> 24 & 255)) $(($1 >> 16 & 255)) \
    $(($1 >> 8 & 255)) $(($1 & 255)))"
}
{
  be32 3; be32 10; printf 'image/jpeg'; be32 0
  be32 1200; be32 1200; be32 24; be32 0
  be32 "$(stat -c %s "$work/cover.jpg")"; cat "$work/cover.jpg"
} >"$work/picture.bin"
ffmpeg -v error -y -f lavfi -i "sine=f=440:d=1:r=48000" -c:a libopus -b:a 8k \
  -metadata METADATA_BLOCK_PICTURE="$(base64 -w0 "$work/picture.bin")" \
  "${bitexact[@]}" song.opus

# 1600x1200 stills in the HEIF container, HEVC and AV1.
convert -size 1600x1200 gradient:'#1e3c72-#f7b733' \
  -fill '#e9c46a' -draw 'rectangle 180,180 520,420' "$work/photo.png"
vips heifsave "$work/photo.png" photo.heic --Q 30 --strip
vips heifsave "$work/photo.png" photo.avif --compression av1 --Q 30 --strip

#!/usr/bin/env bash
# Runs every benchmark and prints one markdown table of ratios on stdout and
# into bench/results/latest.md (partial.md for a quick or partial run). Each
# ratio is measured side by side in one run. Needs root (the request figures switch identity; packages are
# installed with apt-get when missing). Traffic goes to 127.0.0.1 only.
#
#   bench/run.sh            the whole run (about 10 minutes on 2 cores)
#   QUARN_BENCH_QUICK=1 bench/run.sh   fewer repetitions, for a smoke test
#   QUARN_BENCH_SECTIONS="1 3" bench/run.sh   only those sections (4: media,
#                                             6: search against plocate,
#                                             8: operating costs; zips: the
#                                             slow zip readers alone)
#   QUARN_BENCH_DOCS=4000 bench/run.sh   documents in section 7's corpus
#   QUARN_BENCH_PHOTOS=10000 QUARN_BENCH_SONGS=2000 bench/run.sh
#                                        section 9's files
#   QUARN_BENCH_SECTIONS=10 bench/run.sh  the long storm against a running
#                                         serve (about 11 minutes; not part
#                                         of the whole run)
#   QUARN_BENCH_POLL_FOLDERS=10000000 bench/run.sh   folders in section 6's
#                                         polled tree (1,000,000)
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
BUILD=${QUARN_BENCH_BUILD:-$ROOT/build-bench}
QUICK=${QUARN_BENCH_QUICK:-0}
WORKERS=${QUARN_BENCH_WORKERS:-2}      # server workers, and connections
DURATION=${QUARN_BENCH_DURATION:-5}    # seconds of one HTTP load
LOGIN_USER=${QUARN_BENCH_USER:-nobody}
# serve's decoders need an account other than the login user's.
DECODER_USER=${QUARN_BENCH_DECODER_USER:-daemon}
SECTIONS=${QUARN_BENCH_SECTIONS:-1 2 3 4 5 6 7 8 9}  # which sections to run
# The search rows' tree sizes, and the indexer's own account (made when
# missing: the indexer never runs as nobody or as the login user).
SEARCH_SIZES=${QUARN_BENCH_SEARCH_SIZES:-100000 1000000}
INDEX_USER=${QUARN_BENCH_INDEX_USER:-webapi-index}
if [[ $QUICK == 1 ]]; then REPS=2 CMD_REPS=1 DURATION=3; else REPS=5 CMD_REPS=3; fi

log() { echo "[bench] $*" >&2; }
die() { log "error: $*"; exit 1; }

[[ $(id -u) -eq 0 ]] || die "run as root"

# --- packages ---------------------------------------------------------------
packages=(cmake ninja-build g++ pkg-config libjsoncpp-dev libbenchmark-dev
  libvips-dev libvips-tools libarchive-dev libcpp-httplib-dev libmicrohttpd-dev
  nginx wrk time libarchive-tools imagemagick curl procps
  libsqlite3-dev zlib1g-dev libssl-dev
  ffmpeg ffmpegthumbnailer dcraw poppler-utils plocate python3
  libpoppler-cpp-dev libxml2-dev libgmime-3.0-dev libuchardet-dev libicu-dev
  recoll openssl chromium libimage-exiftool-perl util-linux)
missing=()
# Debian's npm; a nodejs from elsewhere brings its own.
command -v npm >/dev/null || missing+=(npm)
for p in "${packages[@]}"; do
  # One status line per installed architecture (the cross suites add some).
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -qx "install ok installed" ||
    missing+=("$p")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  log "installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi
CONVERT=/usr/bin/convert   # ImageMagick's, not whatever PATH puts first

# --- build ------------------------------------------------------------------
log "building in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQUARN_BUILD_TESTS=OFF -DQUARN_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target request_bench thumbnail_bench \
  cache_bench zip_bench fork_bench webapi-host thumbnailer quarn_file_module make_dng \
  media_bench contents_bench index_storm_bench properties_bench >/dev/null
HOSTBIN=$BUILD/webapi-host
# As root, serve and call run their processes under accounts of their own.
if [[ $(id -u) == 0 ]]; then "$HOSTBIN" accounts >/dev/null; fi

# --- scratch space and clean-up ----------------------------------------------
TMP=$(mktemp -d /var/tmp/quarn-bench.XXXXXX)
chmod 755 "$TMP"
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Median of the numbers on stdin.
median() { sort -g | awk '{v[NR]=$1} END {if (NR==0) print "nan"; else if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }
max_of() { sort -g | tail -1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b+0==0) print "n/a"; else printf "%.2f", a/b}'; }
fmt() { awk -v v="$1" -v d="${2:-1}" 'BEGIN {printf "%.*f", d, v}'; }
now_ns() { date +%s%N; }

# The median real time (ms) of one benchmark from Google Benchmark's CSV.
bench_ms() { # csv name
  awk -F, -v n="\"$2_median\"" '$1==n {t=$3; u=$5; gsub(/"/,"",u);
    f = u=="ns" ? 1e-6 : u=="us" ? 1e-3 : u=="ms" ? 1 : 1000; printf "%.3f", t*f}' "$1"
}

# One whole command: prints "wall_us max_rss_kib".
run_cmd() {
  local start end rss
  start=$(now_ns)
  /usr/bin/time -f %M -o "$TMP/time.out" "$@" >/dev/null 2>"$TMP/cmd.err" ||
    die "failed: $* ($(head -c 300 "$TMP/cmd.err"))"
  end=$(now_ns)
  rss=$(tail -1 "$TMP/time.out")
  echo "$(((end - start) / 1000)) $rss"
}

OUT=$TMP/table.md
: >"$OUT"
emit() { echo "$*" >>"$OUT"; }

emit "# Benchmarks"
emit ""
emit "Run $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo), kernel $(uname -r); \`bench/run.sh\`."
emit ""

want() { [[ " $SECTIONS " == *" $1 "* ]]; }
FLOOR10=

# --- 1. the module's cost per request ----------------------------------------
if want 1; then
log "1/5 request cost against its floor"
emit "## 1. One request through the host against its floor"
emit ""
emit "Real time per request, median of $REPS interleaved repetitions (\`request_bench\`). Run as root; every request switches to \`$LOGIN_USER\` and back. The file manager only records its calls. The worker is measured as it was when it decoded pictures itself (\"before\": the image library started and one 4000x3000 thumbnail made in the process, \`--image_library=1\`) and as it is now (\"after\": thumbnails go to the decoder processes, no image library in the worker). Its size (max RSS), mappings (lines of \`/proc/self/maps\`) and threads are taken before the ballast. The floor is what a request cannot do without: the user lookups (\`QELDUserGetByUID\`, \`QLIBGroupIsAdminGroupMem\`), \`ResetCredentialsByName\` to the user and back, and one bare \`fork\` whose child \`_exit\`s at once. The process first touches the given resident memory in small pages. Children are reaped by the kernel (SIGCHLD ignored), so nobody waits for a child's exit. Goals: at most 1.2x the floor; the post-action fork (the platform's fork wrapper) at least 2x cheaper after than before."
emit ""
emit "| resident memory | worker | max RSS, mappings, threads | floor | File | Thumbnail | Cover | floor with the platform's fork wrapper (before / after) | request without its fork |"
emit "|---|---|---|---|---|---|---|---|---|"
for rss in 10 200 1024; do
  declare -A platform_fork=()
  for state in before after; do
    csv=$TMP/request-$rss-$state.csv
    lib=0
    [[ $state == before ]] && lib=1
    "$BUILD/request_bench" --rss_mb=$rss --user=$LOGIN_USER --image_library=$lib \
      --benchmark_filter='BM_Floor/|BM_FloorPlatformFork|BM_Module' \
      --benchmark_repetitions=$REPS --benchmark_enable_random_interleaving=true \
      --benchmark_min_time=0.2 --benchmark_report_aggregates_only=true \
      --benchmark_format=csv >"$csv" 2>"$TMP/request-$rss.err" ||
      die "request_bench failed: $(cat "$TMP/request-$rss.err")"
    worker=$(sed -n 's/^worker: //p' "$TMP/request-$rss.err" | head -1)
    floor=$(bench_ms "$csv" BM_Floor/real_time)
    [[ $rss == 10 && $state == after ]] && FLOOR10=$floor
    pf=$(bench_ms "$csv" BM_FloorPlatformFork/real_time)
    platform_fork[$state]=$pf
    row="| $rss MiB | $state | $worker | $(fmt "$floor" 2) ms | "
    for api in 0 1 2; do
      m=$(bench_ms "$csv" BM_Module/$api/real_time)
      row+="$(fmt "$m" 2) ms (**$(ratio "$m" "$floor")x**) | "
    done
    if [[ $state == after ]]; then
      row+="$(fmt "$pf" 2) ms ($(ratio "$pf" "$floor")x; **$(ratio "${platform_fork[before]}" "$pf")x cheaper than before**) | "
    else
      row+="$(fmt "$pf" 2) ms ($(ratio "$pf" "$floor")x) | "
    fi
    nf=$(bench_ms "$csv" BM_ModuleWithoutFork/0/real_time)
    row+="$(fmt "$nf" 2) ms |"
    emit "$row"
  done
done
emit ""
emit "\"Floor with the platform's fork wrapper\": the floor with its fork made by \`QLIBCProcForkEx(QELD_FORK_DETACHED)\`, the detached double fork a request's post-action child uses. \"Request without its fork\": File through the host with a wrapper that forks nothing: the rest of a request's cost."
emit ""

# A worker's fork: bare, through the wrapper's middle process, or one clone
# whose child the supervisor reaps; fresh, after a large listing, and after
# the worker gave its heap back.
ENTRIES=${QUARN_BENCH_ENTRIES:-100000}
"$BUILD/fork_bench" --entries=$ENTRIES --benchmark_repetitions=$REPS \
  --benchmark_min_time=0.3 --benchmark_report_aggregates_only=true \
  --benchmark_format=csv >"$TMP/fork.csv" 2>"$TMP/fork.err" ||
  die "fork_bench failed: $(cat "$TMP/fork.err")"
# A user counter's median from Google Benchmark's CSV.
bench_counter() { # csv name counter
  awk -F, -v n="\"$2_median\"" -v c="\"$3\"" 'NR==1 {for (i=1; i<=NF; i++) if ($i==c || $i==substr(c,2,length(c)-2)) col=i}
    $1==n {printf "%.3f", $col}' "$1"
}
emit "### A worker's fork"
emit ""
emit "\`fork_bench\`, laid out as under serve (a subreaper parent reaps every child; the worker, with the module loaded, forks a child that exits at once), median of $REPS. Real time per fork, and CPU: the worker's own with the children it reaps (the wrapper's middle), not the parent's reaping. \"Large listing\": the worker listed a folder of $ENTRIES entries once and made its answer's text; \"given back\": then \`malloc_trim(0)\`, which serve's workers do after every request. Goals: the clone at most the wrapper's cost; after a large listing at most 1.1x a fresh worker's."
emit ""
emit "| worker | bare fork + wait | platform wrapper (middle process) | clone, child to the supervisor (serve) | clone CPU / fresh |"
emit "|---|---|---|---|---|"
fresh_cpu=$(bench_counter "$TMP/fork.csv" BM_Fresh/2/real_time cpu_ms)
for row in "fresh:BM_Fresh" "after a large listing:BM_AfterListing" "large listing, heap given back:BM_AfterListingReturned"; do
  label=${row%%:*} name=${row#*:}
  line="| $label | "
  for way in 0 1 2; do
    line+="$(fmt "$(bench_ms "$TMP/fork.csv" $name/$way/real_time)" 3) ms ($(fmt "$(bench_counter "$TMP/fork.csv" $name/$way/real_time cpu_ms)" 3) ms CPU) | "
  done
  line+="**$(ratio "$(bench_counter "$TMP/fork.csv" $name/2/real_time cpu_ms)" "$fresh_cpu")x** |"
  emit "$line"
done
emit ""
emit "Giving the heap back when there is little to give: $(fmt "$(awk -v t="$(bench_ms "$TMP/fork.csv" BM_ReturnFreeMemory/real_time)" 'BEGIN {print t*1000}')" 1) µs."
emit ""
fi

# --- 2. thumbnails -----------------------------------------------------------
# The animated thumbnail against the bare library in the same process, from
# the section's thumbnail_bench run ($csv), and the floor once more with the
# quantiser's OpenMP threads on every core (the library's default).
animated_rows() {
  local threads_csv=$TMP/thumbnail-threads.csv s e ours dec floor lib wide
  OMP_NUM_THREADS=$(nproc) "$BUILD/thumbnail_bench" --images="$IMG" \
    --benchmark_filter='BM_BareVips/2/[0-9]/1/' \
    --benchmark_repetitions=$((REPS > 3 ? 3 : REPS)) --benchmark_min_time=0.5 \
    --benchmark_report_aggregates_only=true --benchmark_format=csv \
    >"$threads_csv" 2>"$TMP/thumbnail-threads.err" ||
    die "thumbnail_bench with threads failed: $(cat "$TMP/thumbnail-threads.err")"
  emit "The animated thumbnail (anim30.gif, 30 frames of 1280x720, all kept; the benchmark checks that ours has the 30 frames, their 50 ms delays and the endless loop) against the bare library in the same process, same run: ours is the file manager's \`MakeThumbnail\` through a decoder process (what a request costs), the floor \`vips_thumbnail\` of the file with \`n=-1\` and the same GIF encode (the colour quantiser at our effort, $(sed -n 's/^constexpr int kGifEffort = \([0-9]*\);/\1/p' "$ROOT/host/thumbnailer/decode.h")), both with one thread as a decoder runs (one image-library worker, \`OMP_NUM_THREADS=1\`, which the pool sets for its decoders). Then the floor at the library's default effort (7), one thread, what our encode took before; and the library's defaults altogether, effort 7 with the quantiser spread over the $(nproc) cores (its OpenMP default; a separate run), which this floor had until the benchmark set one thread (the 1.3-1.5x that ours then measured against it). Goal: ours at most 1.1x the floor."
  emit ""
  emit "| edge | ours | decoder in-process | floor (one thread) | **ours / floor** | floor at the library's default effort | ours / that | the library's defaults on $(nproc) cores | ours / that |"
  emit "|---|---|---|---|---|---|---|---|---|"
  for s in 0 1 2; do
    e=${edges[$s]}
    ours=$(bench_ms "$csv" "BM_FileManager/2/$s/real_time")
    dec=$(bench_ms "$csv" "BM_DecodeInProcess/2/$s/real_time")
    floor=$(bench_ms "$csv" "BM_BareVips/2/$s/0/real_time")
    lib=$(bench_ms "$csv" "BM_BareVips/2/$s/1/real_time")
    wide=$(bench_ms "$threads_csv" "BM_BareVips/2/$s/1/real_time")
    emit "| $e | $(fmt "$ours" 0) ms | $(fmt "$dec" 0) ms | $(fmt "$floor" 0) ms | **$(ratio "$ours" "$floor")x** | $(fmt "$lib" 0) ms | $(ratio "$ours" "$lib")x | $(fmt "$wide" 0) ms | $(ratio "$ours" "$wide")x |"
  done
  emit ""
}
if want 2; then
log "2/5 thumbnails"
IMG=$TMP/images
mkdir -p "$IMG"
make_photo() { # width height file
  local w=$1 h=$2 out=$3 d=$TMP/gen
  mkdir -p "$d"
  vips gaussnoise "$d/n.v" "$w" "$h" --sigma 50 --mean 128
  vips gaussblur "$d/n.v" "$d/nb.v" 1.2
  vips xyz "$d/xy.v" "$w" "$h"
  vips extract_band "$d/xy.v" "$d/x.v" 0
  vips extract_band "$d/xy.v" "$d/y.v" 1
  vips linear "$d/x.v" "$d/xs.v" "$(awk -v w="$w" 'BEGIN {print 255/w}')" 0
  vips linear "$d/y.v" "$d/ys.v" "$(awk -v h="$h" 'BEGIN {print 255/h}')" 0
  vips add "$d/nb.v" "$d/xs.v" "$d/r.v"
  vips bandjoin "$d/r.v $d/nb.v $d/ys.v" "$d/rgb.v"
  vips linear "$d/rgb.v" "$d/rgbl.v" "0.6 1 1" "0 0 0" --uchar
  vips copy "$d/rgbl.v" "$out[Q=90]" --interpretation srgb
  rm -rf "$d"
}
make_gif() { # 30 frames of 1280x720
  local d=$TMP/gen w=1280 fh=720 h=$((720 + 30 * 24)) i
  mkdir -p "$d"
  vips gaussnoise "$d/n.v" 320 $((h / 4)) --sigma 60 --mean 128
  vips resize "$d/n.v" "$d/nr.v" 4 --kernel linear
  vips xyz "$d/xy.v" $w $h
  vips extract_band "$d/xy.v" "$d/x.v" 0
  vips extract_band "$d/xy.v" "$d/y.v" 1
  vips add "$d/x.v" "$d/y.v" "$d/s.v"
  vips linear "$d/s.v" "$d/sm.v" 0.4 0
  vips boolean_const "$d/sm.v" "$d/sa.v" and 255
  vips cast "$d/sa.v" "$d/sc.v" uchar
  vips bandjoin "$d/sc.v $d/nr.v $d/sc.v" "$d/g.v"
  vips cast "$d/g.v" "$d/gu.v" uchar
  for i in $(seq 0 29); do
    vips crop "$d/gu.v" "$(printf '%s/f%02d.ppm' "$d" "$i")" 0 $((i * 24)) $w $fh
  done
  "$CONVERT" -delay 5 -loop 0 "$d"/f*.ppm "$1"
  rm -rf "$d"
}
make_photo 4000 3000 "$IMG/photo12.jpg"
make_photo 6000 4000 "$IMG/photo24.jpg"
make_gif "$IMG/anim30.gif"

csv=$TMP/thumbnail.csv
"$BUILD/thumbnail_bench" --images="$IMG" \
  --benchmark_repetitions=$((REPS > 3 ? 3 : REPS)) \
  --benchmark_enable_random_interleaving=true --benchmark_min_time=0.5 \
  --benchmark_report_aggregates_only=true --benchmark_format=csv \
  >"$csv" 2>"$TMP/thumbnail.err" || die "thumbnail_bench failed: $(cat "$TMP/thumbnail.err")"

emit "## 2. Thumbnails"
emit ""
emit "Pictures made at run time: 4000x3000 and 6000x4000 JPEGs (Q90), a 30-frame 1280x720 GIF (animated thumbnail, all frames). In-process: \`thumbnail_bench\`, real time, median of interleaved repetitions; ours is the file manager's \`MakeThumbnail\` (open beneath the share root, hand the descriptor to a decoder process over its socket, which checks the header, runs \`vips_thumbnail_source\` and encodes, and take the bytes back); \"decoder in-process\" is the decoder's own work called in the benchmark's process, without the socket; the floor a bare \`vips_thumbnail\` of the file and the same encode (JPEG Q80 stripped, or GIF), all with the decoder's image library settings (one worker thread, no cache). The round trip is ours less the decoder in-process. Whole commands, median wall time of $CMD_REPS interleaved runs and the largest max RSS (\`/usr/bin/time\`, which counts the decoder too): ours is \`webapi-host call --decode-time 120 --no-thumbnail-cache --output\` (the time budget out of the way, every run a decode, never a cache hit; its fixed start: loading the module, starting a decoder with its image library, and its lockdown), \`vipsthumbnail\` with the same options, and ImageMagick's \`convert -define jpeg:size=EDGExEDGE -thumbnail EDGExEDGE\` (the hint at the target size, its fastest setting). Goals: in-process at most 1.1x the floor; the round trip under 1 ms; whole command faster than both commands; max RSS at most \`vipsthumbnail\`'s. The last column (JPEGs only) runs our command with \`VIPSHOME\` pointing nowhere, so that the image library loads none of its optional format modules at start."
emit ""
emit "| picture | edge | ours in-process | decoder in-process | floor in-process | ratio | round trip | ours command | vipsthumbnail | convert | ours / vipsthumbnail | ours / convert | max RSS ours | max RSS vipsthumbnail | max RSS convert | what if: ours command without the optional image modules (/ convert) |"
emit "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
sizes=(small medium large)
edges=(256 512 1024)
pics=(photo12.jpg photo24.jpg anim30.gif)
for p in 0 1 2; do
  pic=${pics[$p]}
  ext=${pic##*.}
  for s in 0 1 2; do
    e=${edges[$s]}
    ours_ip=$(bench_ms "$csv" "BM_FileManager/$p/$s/real_time")
    floor_ip=$(bench_ms "$csv" "BM_BareVips/$p/$s/0/real_time")
    decoder_ip=$(bench_ms "$csv" "BM_DecodeInProcess/$p/$s/real_time")
    trip=$(awk -v a="$ours_ip" -v b="$decoder_ip" 'BEGIN {printf "%.2f", a-b}')
    : >"$TMP/c.ours" >"$TMP/c.vips" >"$TMP/c.im" >"$TMP/c.lean"
    for _ in $(seq "$CMD_REPS"); do
      run_cmd "$HOSTBIN" call --root "$IMG" --decode-time 120 --no-thumbnail-cache --output "$TMP/ours.$ext" \
        QELD.Quarn.File.Thumbnail 1 get "full_path=/$pic" "size=${sizes[$s]}" animate=true >>"$TMP/c.ours"
      if [[ $ext != gif ]]; then
        run_cmd env VIPSHOME=/nonexistent "$HOSTBIN" call --root "$IMG" --decode-time 120 --no-thumbnail-cache --output "$TMP/ours.$ext" \
          QELD.Quarn.File.Thumbnail 1 get "full_path=/$pic" "size=${sizes[$s]}" animate=true >>"$TMP/c.lean"
      fi
      if [[ $ext == gif ]]; then
        run_cmd vipsthumbnail "$IMG/$pic[n=-1]" -s "$e" -o "$TMP/vips.gif" >>"$TMP/c.vips"
        run_cmd "$CONVERT" "$IMG/$pic" -thumbnail "${e}x${e}>" "$TMP/im.gif" >>"$TMP/c.im"
      else
        run_cmd vipsthumbnail "$IMG/$pic" -s "$e" -o "$TMP/vips.jpg[Q=80,strip]" >>"$TMP/c.vips"
        run_cmd "$CONVERT" -define "jpeg:size=${e}x${e}" "$IMG/$pic" -thumbnail "${e}x${e}>" \
          -quality 80 -strip "$TMP/im.jpg" >>"$TMP/c.im"
      fi
    done
    o=$(awk '{print $1/1000}' "$TMP/c.ours" | median)
    v=$(awk '{print $1/1000}' "$TMP/c.vips" | median)
    i=$(awk '{print $1/1000}' "$TMP/c.im" | median)
    ro=$(awk '{print $2/1024}' "$TMP/c.ours" | max_of)
    rv=$(awk '{print $2/1024}' "$TMP/c.vips" | max_of)
    ri=$(awk '{print $2/1024}' "$TMP/c.im" | max_of)
    lean="-"
    if [[ -s $TMP/c.lean ]]; then
      l=$(awk '{print $1/1000}' "$TMP/c.lean" | median)
      lean="$(fmt "$l") ms ($(ratio "$l" "$i")x)"
    fi
    emit "| $pic | $e | $(fmt "$ours_ip") ms | $(fmt "$decoder_ip") ms | $(fmt "$floor_ip") ms | **$(ratio "$ours_ip" "$floor_ip")x** | $trip ms | $(fmt "$o") ms | $(fmt "$v") ms | $(fmt "$i") ms | **$(ratio "$o" "$v")x** | **$(ratio "$o" "$i")x** | $(fmt "$ro") MiB | $(fmt "$rv") MiB | $(fmt "$ri") MiB | $lean |"
  done
done
emit ""
emit "The bare round trip (a few bytes of text that the decoder refuses at once: descriptor and reply socket over the queue, header sniff, answer): **$(bench_ms "$csv" BM_RoundTrip/real_time) ms** per request."
emit ""
animated_rows
rm -rf "$IMG"
fi

# --- 3. downloads ------------------------------------------------------------
# The downloads' data and servers also serve section 8 and the slow zip
# readers' row (also alone: QUARN_BENCH_SECTIONS=zips).
if want 3 || want 8 || want zips; then
log "3/5 downloads"
DATA=$TMP/share
mkdir -p "$DATA/small" "$DATA/bigdeflate" "$DATA/bigstored"
chmod 755 "$DATA" "$DATA/small" "$DATA/bigdeflate" "$DATA/bigstored"
# 1 GiB of text-like data (deflates about 3.5:1), a 32 MiB chunk repeated.
{
  head -c 8M /dev/urandom | base64 -w 100
  seq -f 'line %g of a report, nothing here but filler text' 1 1000000
} | head -c 32M >"$TMP/chunk" || true # the writers end on a closed pipe
[[ $(stat -c %s "$TMP/chunk") -eq 33554432 ]] || die "short chunk"
for _ in $(seq 32); do cat "$TMP/chunk"; done >"$DATA/big.bin"
rm -f "$TMP/chunk"
ln "$DATA/big.bin" "$DATA/bigdeflate/big.bin"
ln "$DATA/big.bin" "$DATA/bigstored/big.mp4"
for i in $(seq -w 0 999); do head -c 4096 /dev/urandom >"$DATA/small/f$i.bin"; done
chmod 644 "$DATA/big.bin" "$DATA"/small/*
sync

if want 3; then
# 3a. zips, as whole commands writing a file, against bsdtar.
emit "## 3. Downloads"
emit ""
emit "### Zips"
emit ""
emit "Whole commands writing the zip to a file on the same disk, median wall time of $CMD_REPS runs, and the largest max RSS: ours is \`webapi-host call --output\` for the folder (the file manager's libarchive zip, deflated unless the name is a compressed media type), against \`bsdtar --format zip\` of the same files (for the stored case with \`--options zip:compression=store\`). MB/s counts the input bytes. Peak memory must not grow with the size."
emit ""
emit "| zip of | input | ours | bsdtar | ours / bsdtar (speed) | max RSS ours | max RSS bsdtar |"
emit "|---|---|---|---|---|---|---|"
zip_row() { # label folder bsdtar-options...
  local label=$1 dir=$2
  shift 2
  local bytes o b ro rb
  bytes=$(du -sb --apparent-size "$DATA/$dir" | cut -f1)
  : >"$TMP/z.ours" >"$TMP/z.tar"
  for _ in $(seq "$CMD_REPS"); do
    run_cmd "$HOSTBIN" call --root "$DATA" --output "$TMP/ours.zip" \
      QELD.Quarn.File 1 get "path=[\"/$dir\"]" >>"$TMP/z.ours"
    rm -f "$TMP/ours.zip"
    run_cmd bsdtar --format zip "$@" -C "$DATA" -cf "$TMP/tar.zip" "$dir" >>"$TMP/z.tar"
    rm -f "$TMP/tar.zip"
  done
  o=$(awk -v n="$bytes" '{print n/($1/1e6)/1e6}' "$TMP/z.ours" | median)
  b=$(awk -v n="$bytes" '{print n/($1/1e6)/1e6}' "$TMP/z.tar" | median)
  ro=$(awk '{print $2/1024}' "$TMP/z.ours" | max_of)
  rb=$(awk '{print $2/1024}' "$TMP/z.tar" | max_of)
  emit "| $label | $(fmt "$(awk -v n="$bytes" 'BEGIN {print n/1048576}')") MiB | $(fmt "$o") MB/s | $(fmt "$b") MB/s | **$(ratio "$o" "$b")x** | $(fmt "$ro") MiB | $(fmt "$rb") MiB |"
}
zip_row "1,000 files of 4 KiB" small
zip_row "one 1 GiB file, deflated" bigdeflate
zip_row "one 1 GiB file, stored (.mp4)" bigstored --options zip:compression=store
emit ""

# 3a'. the zip writer into a pipe that another process drains (the way the
# serving side takes a zip) against the same zip into a file.
emit "The writer into a pipe: \`zip_bench\` makes the file manager's zip in-process, in alternating rounds, into a file on the same disk and into a pipe that a second process drains (the default pipe buffer, and one of 1 MiB); bsdtar the same, \`-cf FILE\` against \`-cf - | cat >/dev/null\`. Median of $((CMD_REPS * 2 + 1)) rounds. Goal: into a pipe at least 0.9x into a file."
emit ""
emit "| zip of | ours to a file | ours to a pipe | ours to a 1 MiB pipe | pipe / file | bsdtar to a file | bsdtar to a pipe | bsdtar pipe / file |"
emit "|---|---|---|---|---|---|---|---|"
pipe_row() { # label folder bsdtar-options...
  local label=$1 dir=$2 rounds=$((CMD_REPS * 2 + 1))
  shift 2
  local bytes f p p1 tf tp s e
  bytes=$(du -sb --apparent-size "$DATA/$dir" | cut -f1)
  "$BUILD/zip_bench" "$DATA" "/$dir" "$TMP/bench.zip" "$rounds" >"$TMP/zb.out" ||
    die "zip_bench failed"
  : >"$TMP/zb.tf" >"$TMP/zb.tp"
  for _ in $(seq "$rounds"); do
    s=$(now_ns)
    bsdtar --format zip "$@" -C "$DATA" -cf "$TMP/tar.zip" "$dir" || die "bsdtar failed"
    e=$(now_ns)
    echo $(((e - s) / 1000)) >>"$TMP/zb.tf"
    rm -f "$TMP/tar.zip"
    s=$(now_ns)
    bsdtar --format zip "$@" -C "$DATA" -cf - "$dir" | cat >/dev/null || die "bsdtar failed"
    e=$(now_ns)
    echo $(((e - s) / 1000)) >>"$TMP/zb.tp"
  done
  speed() { awk -v n="$bytes" -v k="$1" '$1==k {print n/$2/1e6}' "$TMP/zb.out" | median; }
  f=$(speed file)
  p=$(speed pipe)
  p1=$(speed pipe1m)
  tf=$(awk -v n="$bytes" '{print n/($1/1e6)/1e6}' "$TMP/zb.tf" | median)
  tp=$(awk -v n="$bytes" '{print n/($1/1e6)/1e6}' "$TMP/zb.tp" | median)
  emit "| $label | $(fmt "$f") MB/s | $(fmt "$p") MB/s | $(fmt "$p1") MB/s | **$(ratio "$p" "$f")x** ($(ratio "$p1" "$f")x) | $(fmt "$tf") MB/s | $(fmt "$tp") MB/s | $(ratio "$tp" "$tf")x |"
}
pipe_row "one 1 GiB file, stored (.mp4)" bigstored --options zip:compression=store
pipe_row "1,000 files of 4 KiB" small
emit ""

fi

# 3b. over HTTP: webapi-host serve against nginx.
free_port() {
  local port
  for port in $(seq "$1" $(($1 + 200))); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
  die "no free port"
}
wait_port() { # port
  local _
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# The servers are started for each number of workers, side by side.
HTTP_WORKER_COUNTS=${QUARN_BENCH_HTTP_WORKERS:-1 4 $(nproc)}
TOKEN=bench$RANDOM$RANDOM
# nginx, the peer, as every comparison runs it: DIR/nginx.conf with
# WORKERS workers, sendfile, no access log, its temporary files in DIR,
# the MIME line TYPES and the server block SERVER.
write_nginx_conf() { # dir workers types server
  mkdir -p "$1"
  cat >"$1/nginx.conf" <<EOF
worker_processes $2;
daemon off;
pid $1/nginx.pid;
error_log $1/error.log;
user nobody nogroup;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  $3
  client_body_temp_path $1;
  proxy_temp_path $1;
  fastcgi_temp_path $1;
  uwsgi_temp_path $1;
  scgi_temp_path $1;
  $4
}
EOF
}
start_nginx() { # workers [1: do not wait]; sets NGINX_PORT and NGINX_PID
  NGINX_PORT=$(free_port 18080)
  write_nginx_conf "$TMP/nginx" "$1" "default_type application/octet-stream;" "server {
    listen 127.0.0.1:$NGINX_PORT;
    root $DATA;
    location / { }
  }"
  ${SERVER_CORES:+taskset -c "$SERVER_CORES"} nginx -c "$TMP/nginx/nginx.conf" -p "$TMP/nginx" &
  NGINX_PID=$!
  PIDS+=($NGINX_PID)
  [[ ${2:-0} == 1 ]] || wait_port "$NGINX_PORT" || die "nginx did not start: $(cat "$TMP/nginx/error.log" 2>/dev/null)"
}
start_ours() { # workers [1: do not wait]; sets OUR_PORT and OUR_PID
  OUR_PORT=$(free_port 19080)
  # All the load comes from one address: its connection limit is raised
  # to nginx's worker_connections.
  ${SERVER_CORES:+taskset -c "$SERVER_CORES"} "$HOSTBIN" serve --root "$DATA" --listen "127.0.0.1:$OUR_PORT" --workers "$1" \
    --max-connections 4096 --max-connections-per-client 4096 \
    --user "$LOGIN_USER" --decoder-user "$DECODER_USER" --token "$TOKEN" >"$TMP/serve.out" 2>"$TMP/serve.err" &
  OUR_PID=$!
  PIDS+=($OUR_PID)
  [[ ${2:-0} == 1 ]] || wait_port "$OUR_PORT" || die "webapi-host serve did not start: $(cat "$TMP/serve.err")"
}
stop_pid() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

# The path of a download through our front: the File API for one path.
urlencode() { local LC_ALL=C s=$1 i c out=; for ((i = 0; i < ${#s}; i++)); do
  c=${s:i:1}; case $c in [a-zA-Z0-9.~_-]) out+=$c ;; *) out+=$(printf '%%%02X' "'$c") ;; esac; done; echo "$out"; }
our_path() { # platform path
  echo "/webapi?api=QELD.Quarn.File&version=1&method=get&path=$(urlencode "[\"$1\"]")&token=$TOKEN"
}
OUR_PREFIX=$(our_path /PLACEHOLDER)
OUR_PREFIX=${OUR_PREFIX%%PLACEHOLDER*}   # up to the path's text, encoded
OUR_SUFFIX=$(our_path /PLACEHOLDER)
OUR_SUFFIX=${OUR_SUFFIX#*PLACEHOLDER}

# wrk script: which paths to ask for, and a machine-readable summary with
# the 99th percentile of latency (microseconds).
cat >"$TMP/load.lua" <<'EOF'
local mode = os.getenv("LOAD_MODE")
local prefix = os.getenv("LOAD_PREFIX") or ""
local suffix = os.getenv("LOAD_SUFFIX") or ""
local big = tonumber(os.getenv("LOAD_BIG"))
local chunk = 65536
request = function()
  if mode == "big" then
    return wrk.format("GET", prefix .. "/big.bin" .. suffix)
  elseif mode == "small" then
    local path = string.format("/small/f%03d.bin", math.random(0, 999))
    return wrk.format("GET", prefix .. path .. suffix)
  else
    local offset = math.random(0, big / chunk - 1) * chunk
    return wrk.format("GET", prefix .. "/big.bin" .. suffix,
      { Range = string.format("bytes=%d-%d", offset, offset + chunk - 1) })
  end
end
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT %d %d %d %d %d %d\n", summary.requests, summary.bytes,
    summary.duration, e.connect + e.read + e.write + e.status + e.timeout,
    latency:percentile(99.0), latency:percentile(50.0)))
end
EOF

# The CPU a server's whole tree has used, in clock ticks: each live
# process's own and that of the children it reaped (the post-action
# children, reaped by our supervisor; nginx's workers' by its master).
tree_pids() { # pid
  ps -e -o pid=,ppid= | awk -v root="$1" '{parent[$1]=$2} END {
    tree[root]=1; do {grew=0; for (p in parent) if (!(p in tree) && (parent[p] in tree)) {tree[p]=1; grew=1}} while (grew);
    for (p in tree) print p}'
}
tree_cpu_ticks() { # pid
  local p total=0 t
  [[ -n $1 ]] || { echo 0; return; }
  for p in $(tree_pids "$1"); do
    t=$(awk '{sub(/^.*\) /, ""); print $12+$13+$14+$15}' "/proc/$p/stat" 2>/dev/null) || continue
    total=$((total + ${t:-0}))
  done
  echo "$total"
}
# PSS in KiB of a server's whole tree.
tree_pss() { # pid
  local p
  for p in $(tree_pids "$1"); do
    awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || true
  done | awk '{s+=$1} END {print s+0}'
}
# The same by process name, largest first: "name MiB, ..." (a name
# several processes share is summed, with their count).
tree_pss_by_name() { # pid
  local p
  for p in $(tree_pids "$1"); do
    echo "$(cat "/proc/$p/comm" 2>/dev/null) $(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null)"
  done | awk 'NF == 2 {s[$1] += $2; n[$1]++} END {for (k in s) printf "%d %s%s %.1f\n", s[k], k, (n[k] > 1 ? " x" n[k] : ""), s[k] / 1024}' |
    sort -rn | awk '{$1 = ""; sub(/^ /, ""); printf "%s%s MiB", (NR > 1 ? ", " : ""), $0}'
}
# Waits until a server's tree is idle: its CPU grew by at most 10 ms in a
# second (ours walks and indexes a new share first), at most 120 s.
wait_idle() { # pid
  local a b _
  b=$(tree_cpu_ticks "$1")
  for _ in $(seq 120); do
    sleep 1
    a=$b
    b=$(tree_cpu_ticks "$1")
    (((b - a) * 1000 / $(getconf CLK_TCK) <= 10)) && return 0
  done
  log "the tree of $1 was still busy after 120 s"
}
server_pid() { # port
  if [[ $1 == "${OUR_PORT:-}" ]]; then echo "$OUR_PID"
  elif [[ $1 == "${NGINX_PORT:-}" ]]; then echo "$NGINX_PID"; fi
}

# One load run: prints "requests/s bytes/s errors p99_us p50_us cpu_us",
# cpu_us being the server tree's CPU per request (0 for a port of neither
# server above). LOAD_SCHEME https for TLS; OUR_PORTS lists further ports
# of ours (the same prefix).
load() { # port mode connections
  local out prefix= suffix= cpu_before cpu_after
  if [[ $1 == "${OUR_PORT:-}" || " ${OUR_PORTS:-} " == *" $1 "* ]]; then prefix=$OUR_PREFIX suffix=$OUR_SUFFIX; fi
  cpu_before=$(tree_cpu_ticks "$(server_pid "$1")")
  out=$(LOAD_BIG=$(stat -c %s "$DATA/big.bin") LOAD_MODE=$2 LOAD_PREFIX=$prefix LOAD_SUFFIX=$suffix \
    timeout $((DURATION + 60)) wrk -t "$3" -c "$3" -d "${DURATION}s" --timeout 30s \
    -s "$TMP/load.lua" "${LOAD_SCHEME:-http}://127.0.0.1:$1" 2>&1) || die "wrk failed: $out"
  cpu_after=$(tree_cpu_ticks "$(server_pid "$1")")
  echo "$out" | awk -v ticks=$((cpu_after - cpu_before)) -v hz="$(getconf CLK_TCK)" \
    '/^RESULT/ {printf "%.1f %.0f %d %d %d %.1f\n", $2/($4/1e6), $3/($4/1e6), $5, $6, $7, $2 ? ticks/hz*1e6/$2 : 0}'
}

# Rounds of one load, the two servers in turn within a round; prints the
# medians "requests/s bytes/s errors p99_us p50_us cpu_us" for nginx, then
# ours.
rounds() { # mode connections
  local r f
  : >"$TMP/round-n"
  : >"$TMP/round-o"
  for r in $(seq "$ROUNDS"); do
    load "$NGINX_PORT" "$1" "$2" >>"$TMP/round-n"
    load "$OUR_PORT" "$1" "$2" >>"$TMP/round-o"
  done
  for f in "$TMP/round-n" "$TMP/round-o"; do
    echo "$(cut -d' ' -f1 "$f" | median) $(cut -d' ' -f2 "$f" | median) $(awk '{e+=$3} END {print e+0}' "$f") $(cut -d' ' -f4 "$f" | median) $(cut -d' ' -f5 "$f" | median) $(cut -d' ' -f6 "$f" | median)"
  done
}

# The 4 KiB probe (one connection) while four clients download the 1 GiB
# file over and over; prints the probe's "requests/s bytes/s errors p99_us".
probe_under_downloads() { # port
  local url=http://127.0.0.1:$1/big.bin i pids=() out
  [[ $1 == "$OUR_PORT" ]] && url=http://127.0.0.1:$1$(our_path /big.bin)
  for i in 1 2 3 4; do
    (while :; do curl -sf -o /dev/null "$url" || sleep 0.2; done) &
    pids+=($!)
  done
  sleep 1
  out=$(load "$1" small 1)
  for i in "${pids[@]}"; do kill "$i" 2>/dev/null || true; done
  for i in "${pids[@]}"; do wait "$i" 2>/dev/null || true; done
  echo "$out"
}

# RSS in KiB of the processes that hold the connections: our front, or all
# of nginx's workers.
conn_rss() { # port
  if [[ $1 == "$OUR_PORT" ]]; then
    ps -o rss=,comm= --ppid "$OUR_PID" 2>/dev/null | awk '$2 == "webapi-front" {s+=$1} END {print s+0}'
  else
    ps -o rss= --ppid "$NGINX_PID" 2>/dev/null | awk '{s+=$1} END {print s+0}'
  fi
}
# KiB per idle connection: IDLE connections that sent nothing yet, held by
# a shell for a few seconds (below our header timeout).
IDLE=${QUARN_BENCH_IDLE:-500}
idle_kib() { # port
  local before after holder
  before=$(conn_rss "$1")
  (for _ in $(seq "$IDLE"); do exec {fd}<>"/dev/tcp/127.0.0.1/$1"; done; sleep 4) &
  holder=$!
  sleep 3
  after=$(conn_rss "$1")
  wait "$holder" 2>/dev/null || true
  awk -v a="$after" -v b="$before" -v n="$IDLE" 'BEGIN {printf "%.1f", (a-b)/n}'
}
# The same for connections that each had one 4 KiB file answered and then
# stay open (kept alive), idle.
idle_after_request_kib() { # port
  local before after holder path=/small/f000.bin
  [[ $1 == "$OUR_PORT" ]] && path=$(our_path /small/f000.bin)
  before=$(conn_rss "$1")
  (for _ in $(seq "$IDLE"); do
    exec {fd}<>"/dev/tcp/127.0.0.1/$1"
    printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n' "$path" >&$fd
  done; sleep 4) &
  holder=$!
  sleep 3
  after=$(conn_rss "$1")
  wait "$holder" 2>/dev/null || true
  awk -v a="$after" -v b="$before" -v n="$IDLE" 'BEGIN {printf "%.1f", (a-b)/n}'
}
# Starts a server and sets FIRST_MS to the milliseconds until it first
# answers a 4 KiB file.
start_timed() { # start-function workers port-variable
  local start url _
  start=$(now_ns)
  "$1" "$2" 1
  url=http://127.0.0.1:${!3}/small/f000.bin
  [[ $3 == OUR_PORT ]] && url=http://127.0.0.1:${!3}$(our_path /small/f000.bin)
  FIRST_MS=
  for _ in $(seq 2000); do
    if curl -sf -o /dev/null "$url" 2>/dev/null; then
      FIRST_MS=$((($(now_ns) - start) / 1000000))
      return
    fi
    sleep 0.005
  done
  die "no answer from the server started by $1"
}

ROUNDS=$((QUICK == 1 ? 1 : 3))
mbs() { fmt "$(awk -v b="$1" 'BEGIN {print b/1e6}')"; }
ms() { fmt "$(awk -v u="$1" 'BEGIN {print u/1000}')" 2; }

if want 3; then
emit "### Over HTTP on loopback"
emit ""
emit "\`webapi-host serve --workers W\` (as many fronts as workers, up to 4; each request a File download through the module: front, hand-off to a worker, check, identity switch, file manager, post-action fork; the body sent by the front with sendfile) against Debian's nginx with \`worker_processes W\`, \`sendfile on\`, serving the same folder, for W = $HTTP_WORKER_COUNTS. wrk with W connections and threads (kept alive), ${DURATION}s a load, the median of $ROUNDS rounds in which the servers take turns, all to 127.0.0.1. Ranges are random 64 KiB-aligned 64 KiB ranges of the 1 GiB file. The probe is one connection asking for 4 KiB files while four curl clients download the 1 GiB file over and over; its p99 is set against its p99 without them. Memory per idle connection: $IDLE connections that sent nothing, the growth of the processes holding them (our front; all of nginx's workers) divided by $IDLE; \"after one 4 KiB answer\": $IDLE connections that each had one file answered and stay open. Start-up: from starting the server until a 4 KiB file first comes back (curl every 5 ms). Idle PSS: the sum of \`Pss\` over every process of the server's tree once it is idle after that answer (its CPU grew by at most 10 ms in a second: ours first walks and indexes the new share), with the default options besides the ports and limits above. CPU per request: user and system time of the server's whole tree during the 4 KiB load (each live process's own and its reaped children's, post-action children included) over the requests answered. Goals: 1 GiB at least 0.9x nginx at 1 and 4 workers; the probe's p99 under downloads at most 2x its p99 without them; 4 KiB at least 0.1x nginx's requests per second, its median latency at most 3x; start-up at most 2x; idle PSS at most 3x. Idle keep-alive connections: one client opens ${QUARN_BENCH_HOLD:-1000} connections to a server with ${QUARN_BENCH_HOLD_WORKERS:-4} workers, has one 4 KiB file answered on each (read whole) and holds them all idle (after a warm-up: 8 connections a worker held and closed, so that each process has served its first request); the growth of the whole tree's PSS, and that over the connections (goal: 1,000 connections at most 36 MiB more)."
emit ""
emit "| W | load | ours | nginx | ours / nginx | errors ours / nginx |"
emit "|---|---|---|---|---|---|"
SMALL_RPS=
SERVER_CORES=
for W in $HTTP_WORKER_COUNTS; do
  start_timed start_nginx "$W" NGINX_PORT
  n_first=$FIRST_MS
  start_timed start_ours "$W" OUR_PORT
  o_first=$FIRST_MS
  wait_idle "$NGINX_PID"
  wait_idle "$OUR_PID"
  n_pss=$(tree_pss "$NGINX_PID")
  o_pss=$(tree_pss "$OUR_PID")
  emit "| $W | start-up until the first answer | $o_first ms | $n_first ms | **$(ratio "$o_first" "$n_first")x** | |"
  emit "| $W | idle PSS of the whole tree (default options) | $(fmt "$(awk -v k="$o_pss" 'BEGIN {print k/1024}')") MiB | $(fmt "$(awk -v k="$n_pss" 'BEGIN {print k/1024}')") MiB | **$(ratio "$o_pss" "$n_pss")x** | |"
  emit "| $W | the same by process | $(tree_pss_by_name "$OUR_PID") | $(tree_pss_by_name "$NGINX_PID") | | |"
  cmp -s <(curl -sf "http://127.0.0.1:$NGINX_PORT/small/f000.bin") "$DATA/small/f000.bin" || die "nginx serves f000.bin wrong"
  cmp -s <(curl -sf "http://127.0.0.1:$OUR_PORT$(our_path /small/f000.bin)") "$DATA/small/f000.bin" ||
    die "webapi-host serve serves f000.bin wrong: $(curl -s "http://127.0.0.1:$OUR_PORT$(our_path /small/f000.bin)" | head -c 300)"
  log "HTTP at $W workers"
  rounds big "$W" >"$TMP/rounds"
  { read -r n_rps n_bps n_err _; read -r o_rps o_bps o_err _; } <"$TMP/rounds"
  emit "| $W | 1 GiB file | $(mbs "$o_bps") MB/s | $(mbs "$n_bps") MB/s | **$(ratio "$o_bps" "$n_bps")x** | $o_err / $n_err |"
  rounds small "$W" >"$TMP/rounds"
  { read -r n_rps n_bps n_err _ n_p50 n_cpu; read -r o_rps o_bps o_err _ o_p50 o_cpu; } <"$TMP/rounds"
  if [[ $W == 1 ]]; then SMALL_RPS=$o_rps; SMALL_CPU=$o_cpu; NGINX_SMALL_CPU=$n_cpu; fi
  emit "| $W | 4 KiB files | $(fmt "$o_rps") req/s | $(fmt "$n_rps") req/s | **$(ratio "$o_rps" "$n_rps")x** | $o_err / $n_err |"
  emit "| $W | 4 KiB files, median latency | $(ms "$o_p50") ms | $(ms "$n_p50") ms | **$(ratio "$o_p50" "$n_p50")x** | |"
  emit "| $W | 4 KiB files, CPU per request (the server's whole tree) | $(ms "$o_cpu") ms | $(ms "$n_cpu") ms | **$(ratio "$o_cpu" "$n_cpu")x** | |"
  rounds range "$W" >"$TMP/rounds"
  { read -r n_rps n_bps n_err _; read -r o_rps o_bps o_err _; } <"$TMP/rounds"
  emit "| $W | 64 KiB ranges | $(fmt "$o_rps") req/s | $(fmt "$n_rps") req/s | **$(ratio "$o_rps" "$n_rps")x** | $o_err / $n_err |"
  read -r _ _ _ n_quiet < <(load "$NGINX_PORT" small 1)
  read -r _ _ _ o_quiet < <(load "$OUR_PORT" small 1)
  read -r _ _ n_err n_busy < <(probe_under_downloads "$NGINX_PORT")
  read -r _ _ o_err o_busy < <(probe_under_downloads "$OUR_PORT")
  emit "| $W | 4 KiB probe p99, quiet | $(ms "$o_quiet") ms | $(ms "$n_quiet") ms | $(ratio "$o_quiet" "$n_quiet")x | |"
  emit "| $W | 4 KiB probe p99, under 4 downloads of 1 GiB | $(ms "$o_busy") ms (**$(ratio "$o_busy" "$o_quiet")x** quiet) | $(ms "$n_busy") ms ($(ratio "$n_busy" "$n_quiet")x quiet) | $(ratio "$o_busy" "$n_busy")x | $o_err / $n_err |"
  o_idle=$(idle_kib "$OUR_PORT")
  n_idle=$(idle_kib "$NGINX_PORT")
  emit "| $W | memory per idle connection | $o_idle KiB | $n_idle KiB | $(ratio "$o_idle" "$n_idle")x | |"
  o_idle=$(idle_after_request_kib "$OUR_PORT")
  n_idle=$(idle_after_request_kib "$NGINX_PORT")
  emit "| $W | memory per idle keep-alive connection after one 4 KiB answer | $o_idle KiB | $n_idle KiB | $(ratio "$o_idle" "$n_idle")x | |"
  # Zips through the front, to curl, once.
  if [[ $W == 1 ]]; then
    for dir in small bigstored; do
      bytes=$(du -sb --apparent-size "$DATA/$dir" | cut -f1)
      s=$(now_ns)
      curl -sf -o /dev/null "http://127.0.0.1:$OUR_PORT$(our_path "/$dir")" || die "zip of $dir over HTTP failed"
      e=$(now_ns)
      emit "| $W | zip of /$dir (one request, curl) | $(fmt "$(awk -v n="$bytes" -v t=$((e - s)) 'BEGIN {print n/(t/1e9)/1e6}')") MB/s of input | | | |"
    done
    worker_rss=$(ps -o rss=,comm= --ppid "$OUR_PID" 2>/dev/null | awk '$2 == "webapi-worker" {print $1}' | sort -n | tail -1 || true)
  fi
  stop_pid "$OUR_PID"
  stop_pid "$NGINX_PID"
done
# Many idle keep-alive connections, each after one 4 KiB answer: the growth
# of the whole tree's PSS while a client holds them.
HOLD_N=${QUARN_BENCH_HOLD:-1000}
HOLD_W=${QUARN_BENCH_HOLD_WORKERS:-4}
hold_pss() { # port pid target; prints "PSS before, PSS held" in KiB
  local fifo=$TMP/hold.in holder writer before after _
  # Every front (every nginx worker) first serves a few held connections,
  # so that what a process takes for its first request is not counted.
  (ulimit -n $((HOLD_N + 64)); echo | python3 "$HERE/hold_connections.py" "$1" $((HOLD_W * 8)) "$3") >/dev/null ||
    die "the warm-up connections failed"
  sleep 0.5
  before=$(tree_pss "$2")
  rm -f "$fifo"
  mkfifo "$fifo"
  (ulimit -n $((HOLD_N + 64)); exec python3 "$HERE/hold_connections.py" "$1" "$HOLD_N" "$3") \
    <"$fifo" >"$TMP/hold.out" 2>"$TMP/hold.err" &
  holder=$!
  exec {writer}>"$fifo"
  for _ in $(seq 1200); do
    grep -q ready "$TMP/hold.out" 2>/dev/null && break
    kill -0 "$holder" 2>/dev/null || break
    sleep 0.1
  done
  grep -q ready "$TMP/hold.out" || die "holding $HOLD_N connections failed: $(head -c 300 "$TMP/hold.err")"
  sleep 1
  after=$(tree_pss "$2")
  exec {writer}>&-
  wait "$holder" 2>/dev/null || true
  rm -f "$fifo"
  echo "$before $after"
}
start_nginx "$HOLD_W"
start_ours "$HOLD_W"
sleep 1
log "$HOLD_N idle keep-alive connections at $HOLD_W workers"
read -r o_before o_held < <(hold_pss "$OUR_PORT" "$OUR_PID" "$(our_path /small/f000.bin)")
read -r n_before n_held < <(hold_pss "$NGINX_PORT" "$NGINX_PID" /small/f000.bin)
o_more=$((o_held - o_before))
n_more=$((n_held - n_before))
mib() { fmt "$(awk -v k="$1" 'BEGIN {print k/1024}')"; }
emit "| $HOLD_W | $HOLD_N idle keep-alive connections after one 4 KiB answer each: PSS of the whole tree before, held, growth | $(mib "$o_before") / $(mib "$o_held") MiB, **+$(mib "$o_more") MiB** | $(mib "$n_before") / $(mib "$n_held") MiB, +$(mib "$n_more") MiB | $(ratio "$o_more" "$n_more")x | |"
emit "| $HOLD_W | the same, per connection | $(fmt "$(awk -v k="$o_more" -v n="$HOLD_N" 'BEGIN {print k/n}')") KiB | $(fmt "$(awk -v k="$n_more" -v n="$HOLD_N" 'BEGIN {print k/n}')") KiB | | |"
stop_pid "$OUR_PID"
stop_pid "$NGINX_PID"
# Two workers on two cores: each server (all its processes) bound to the
# same two cores, the load generator free.
if [[ $(nproc) -ge 4 ]]; then
  SERVER_CORES=0,1
  start_nginx 2
  start_ours 2
  log "HTTP at 2 workers on 2 cores"
  rounds small 2 >"$TMP/rounds"
  { read -r n_rps _ n_err _ n_p50 n_cpu; read -r o_rps _ o_err _ o_p50 o_cpu; } <"$TMP/rounds"
  emit "| 2 on 2 cores | 4 KiB files | $(fmt "$o_rps") req/s | $(fmt "$n_rps") req/s | **$(ratio "$o_rps" "$n_rps")x** | $o_err / $n_err |"
  emit "| 2 on 2 cores | 4 KiB files, median latency | $(ms "$o_p50") ms | $(ms "$n_p50") ms | **$(ratio "$o_p50" "$n_p50")x** | |"
  emit "| 2 on 2 cores | 4 KiB files, CPU per request (the server's whole tree) | $(ms "$o_cpu") ms | $(ms "$n_cpu") ms | **$(ratio "$o_cpu" "$n_cpu")x** | |"
  stop_pid "$OUR_PID"
  stop_pid "$NGINX_PID"
  SERVER_CORES=
fi
emit ""
WORKERS=1 # the floor below is set against the one-worker figure

# The design's floor for small files: each worker serves one request at a
# time and each request costs at least the floor of section 1 (lookups,
# switch and back, one fork) in a process of the worker's size.
if [[ -z $FLOOR10 ]]; then
  "$BUILD/request_bench" --rss_mb=10 --user=$LOGIN_USER --benchmark_filter='BM_Floor/' \
    --benchmark_repetitions=$REPS --benchmark_min_time=0.2 \
    --benchmark_report_aggregates_only=true --benchmark_format=csv >"$TMP/floor.csv" 2>/dev/null
  FLOOR10=$(bench_ms "$TMP/floor.csv" BM_Floor/real_time)
fi
per_request=$(awk -v w="$WORKERS" -v r="$SMALL_RPS" 'BEGIN {printf "%.3f", w/r*1000}')
emit "4 KiB files against the design's floor: each worker serves one request at a time, so a request takes $(fmt "$per_request" 2) ms of a worker ($WORKERS workers / our req/s); the floor of a request (section 1's floor at 10 MiB resident, the workers' size being ${worker_rss:-?} KiB) is $(fmt "$FLOOR10" 2) ms, so we are at **$(ratio "$per_request" "$FLOOR10")x** the floor, and the floor alone would allow $(fmt "$(awk -v w="$WORKERS" -v f="$FLOOR10" 'BEGIN {print w/f*1000}')") req/s."
emit ""

fi

# 3c. Slow readers of zips: the 4 KiB median latency of a 2-worker server
# while 3 clients each read a zip at 2 KB/s (above --min-rate, so none is
# cut), against the same without them; nginx beside, with 3 readers as slow
# of its 1 GiB file. The servers take turns within each round.
if want 3 || want zips; then
log "slow readers of zips"
SLOW_READERS=3
slow_readers() { # port; starts SLOW_READERS readers, sets SLOW_PIDS
  local url=http://127.0.0.1:$1/big.bin _
  [[ $1 == "$OUR_PORT" ]] && url=http://127.0.0.1:$1$(our_path /bigdeflate)
  SLOW_PIDS=()
  for _ in $(seq "$SLOW_READERS"); do
    curl -s --limit-rate 2K -o /dev/null "$url" &
    SLOW_PIDS+=($!)
  done
  sleep 2 # every reader has its answer (and we, its zip writer)
}
stop_slow_readers() {
  local p
  for p in "${SLOW_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${SLOW_PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
}
start_nginx 2
start_ours 2
: >"$TMP/slow-zips"
for r in $(seq "$ROUNDS"); do
  read -r _ _ _ _ o_quiet _ < <(load "$OUR_PORT" small 1)
  read -r _ _ _ _ n_quiet _ < <(load "$NGINX_PORT" small 1)
  slow_readers "$OUR_PORT"
  writers=$(ps -o comm= --ppid "$OUR_PID" | grep -c '^zipwriter$' || true)
  read -r o_rps _ o_err _ o_busy _ < <(load "$OUR_PORT" small 1)
  stop_slow_readers
  slow_readers "$NGINX_PORT"
  read -r _ _ n_err _ n_busy _ < <(load "$NGINX_PORT" small 1)
  stop_slow_readers
  echo "$o_quiet $o_busy $n_quiet $n_busy $o_err $n_err $writers $o_rps" >>"$TMP/slow-zips"
done
stop_pid "$OUR_PID"
stop_pid "$NGINX_PID"
col() { cut -d' ' -f"$1" "$TMP/slow-zips" | median; }
o_quiet=$(col 1) o_busy=$(col 2) n_quiet=$(col 3) n_busy=$(col 4)
o_err=$(awk '{e+=$5} END {print e+0}' "$TMP/slow-zips")
n_err=$(awk '{e+=$6} END {print e+0}' "$TMP/slow-zips")
writers=$(cut -d' ' -f7 "$TMP/slow-zips" | sort -n | head -1)
emit "### Slow readers of zips"
emit ""
emit "A 2-worker server (\`--workers 2\`, nginx \`worker_processes 2\`): the median latency of 4 KiB files (wrk, one connection, ${DURATION}s) while $SLOW_READERS curl clients each read a zip of /bigdeflate (1 GiB, deflated) at 2 KB/s, against the same without them; nginx's readers take its 1 GiB file as slowly. Median of $ROUNDS rounds, the servers in turn. Zip writers running during our loaded runs: at least $writers (one per reader: the workers hold none). Goal: ours with the readers within its usual time (about 1x)."
emit ""
emit "| 4 KiB median latency | ours | nginx | ours / nginx | errors ours / nginx |"
emit "|---|---|---|---|---|"
emit "| without the readers | $(ms "$o_quiet") ms | $(ms "$n_quiet") ms | $(ratio "$o_quiet" "$n_quiet")x | |"
# A worker held by each reader answers nothing at all.
o_busy_text="$(ms "$o_busy") ms (**$(ratio "$o_busy" "$o_quiet")x** without)"
o_ratio="$(ratio "$o_busy" "$n_busy")x"
if awk -v r="$(cut -d' ' -f8 "$TMP/slow-zips" | median)" 'BEGIN {exit !(r + 0 == 0)}'; then
  o_busy_text="no answer in ${DURATION}s"
  o_ratio=n/a
fi
emit "| with $SLOW_READERS slow readers of zips (nginx: of its file) | $o_busy_text | $(ms "$n_busy") ms ($(ratio "$n_busy" "$n_quiet")x without) | $o_ratio | $o_err / $n_err |"
emit ""
fi

# --- 8. operating: the access log (and the metrics) on against off, and
# TLS against nginx with TLS on the same certificate.
if want 8; then
log "8. operating costs"
start_serve() { # port-variable pid-variable workers extra-args...
  local port pid name=$1 pid_name=$2 workers=$3
  shift 3
  port=$(free_port 20080)
  "$HOSTBIN" serve --root "$DATA" --listen "127.0.0.1:$port" --workers "$workers" \
    --max-connections 4096 --max-connections-per-client 4096 \
    --user "$LOGIN_USER" --decoder-user "$DECODER_USER" --token "$TOKEN" "$@" \
    >"$TMP/serve-$name.out" 2>"$TMP/serve-$name.err" &
  pid=$!
  PIDS+=($pid)
  wait_port "$port" || die "webapi-host serve $* did not start: $(cat "$TMP/serve-$name.err")"
  printf -v "$name" %s "$port"
  printf -v "$pid_name" %s "$pid"
}
OPS_W=${QUARN_BENCH_OPS_WORKERS:-4}
OPS_ROUNDS=$((QUICK == 1 ? 1 : 5))
emit "## 8. Operating costs"
emit ""
OPS_EXTRA=(--access-log "$TMP/access.log")
OPS_WHAT="the access log (\`--access-log\` to a file on the same disk)"
if "$HOSTBIN" serve --help 2>/dev/null | grep -q -- --metrics-listen; then
  OPS_EXTRA+=(--metrics-listen 127.0.0.1:0)
  OPS_WHAT+=" and the metrics (\`--metrics-listen\`)"
fi
emit "4 KiB files through \`webapi-host serve --workers $OPS_W\`, with $OPS_WHAT on against off: two servers side by side, wrk with $OPS_W connections, ${DURATION}s a load, the median of $OPS_ROUNDS rounds in which they take turns. Goal: on costs at most 3%."
emit ""
emit "| load | on | off | on / off | errors on / off |"
emit "|---|---|---|---|---|"
start_serve OFF_PORT OFF_PID "$OPS_W"
start_serve ON_PORT ON_PID "$OPS_W" "${OPS_EXTRA[@]}"
OUR_PORTS="$OFF_PORT $ON_PORT"
: >"$TMP/ops-on"
: >"$TMP/ops-off"
for r in $(seq "$OPS_ROUNDS"); do
  load "$ON_PORT" small "$OPS_W" >>"$TMP/ops-on"
  load "$OFF_PORT" small "$OPS_W" >>"$TMP/ops-off"
done
on_rps=$(cut -d' ' -f1 "$TMP/ops-on" | median)
off_rps=$(cut -d' ' -f1 "$TMP/ops-off" | median)
emit "| 4 KiB files | $(fmt "$on_rps") req/s | $(fmt "$off_rps") req/s | **$(ratio "$on_rps" "$off_rps")x** | $(awk '{e+=$3} END {print e+0}' "$TMP/ops-on") / $(awk '{e+=$3} END {print e+0}' "$TMP/ops-off") |"
emit ""
emit "The access log had $(wc -l <"$TMP/access.log") lines at the end."
emit ""
stop_pid "$ON_PID"
stop_pid "$OFF_PID"

# TLS: one key and certificate (made by --self-signed) for both.
start_serve TLS_PORT TLS_PID 1 --self-signed --state-dir "$TMP/state"
stop_pid "$TLS_PID"
TLS_CERT=$TMP/state/tls/self-signed.crt
TLS_KEY=$TMP/state/tls/self-signed.key
chmod 644 "$TLS_KEY"  # nginx's workers read it as nobody here
emit "1 GiB downloads over TLS on loopback: \`webapi-host serve --tls-cert --tls-key\` (GnuTLS through the HTTP library; no sendfile, the front reads and encrypts) against nginx with \`ssl_certificate\` on the same ECDSA P-256 certificate (OpenSSL; its default ciphers and \`sendfile on\`), W workers each, wrk over HTTPS with W connections, ${DURATION}s a load, median of $ROUNDS rounds taking turns. Goal: at least 0.8x nginx."
emit ""
emit "| W | ours | nginx | ours / nginx | errors ours / nginx |"
emit "|---|---|---|---|---|"
for W in 1 $OPS_W; do
  start_serve TLS_PORT TLS_PID "$W" --tls-cert "$TLS_CERT" --tls-key "$TLS_KEY"
  start_nginx "$W"
  stop_pid "$NGINX_PID"
  sed -i "s|listen 127.0.0.1:$NGINX_PORT;|listen 127.0.0.1:$NGINX_PORT ssl; ssl_certificate $TLS_CERT; ssl_certificate_key $TLS_KEY;|" "$TMP/nginx/nginx.conf"
  nginx -c "$TMP/nginx/nginx.conf" -p "$TMP/nginx" &
  NGINX_PID=$!
  PIDS+=($NGINX_PID)
  wait_port "$NGINX_PORT" || die "nginx with TLS did not start: $(cat "$TMP/nginx/error.log")"
  OUR_PORTS=$TLS_PORT
  : >"$TMP/tls-o"
  : >"$TMP/tls-n"
  for r in $(seq "$ROUNDS"); do
    LOAD_SCHEME=https load "$TLS_PORT" big "$W" >>"$TMP/tls-o"
    LOAD_SCHEME=https load "$NGINX_PORT" big "$W" >>"$TMP/tls-n"
  done
  o_bps=$(cut -d' ' -f2 "$TMP/tls-o" | median)
  n_bps=$(cut -d' ' -f2 "$TMP/tls-n" | median)
  emit "| $W | $(mbs "$o_bps") MB/s | $(mbs "$n_bps") MB/s | **$(ratio "$o_bps" "$n_bps")x** | $(awk '{e+=$3} END {print e+0}' "$TMP/tls-o") / $(awk '{e+=$3} END {print e+0}' "$TMP/tls-n") |"
  stop_pid "$TLS_PID"
  stop_pid "$NGINX_PID"
done
OUR_PORTS=
emit ""
fi
fi

# --- 4. the thumbnail cache ---------------------------------------------------
if want 4; then
log "4/5 thumbnail cache"
photo=$TMP/images/photo12.jpg
if [[ ! -f $photo ]]; then
  d=$TMP/gen4
  mkdir -p "$d" "$TMP/images"
  vips gaussnoise "$d/n.v" 4000 3000 --sigma 50 --mean 128
  vips gaussblur "$d/n.v" "$d/nb.v" 1.2
  vips bandjoin "$d/nb.v $d/nb.v $d/nb.v" "$d/rgb.v"
  vips copy "$d/rgb.v" "$photo[Q=90]" --interpretation srgb
  rm -rf "$d"
fi
csv=$TMP/cache.csv
"$BUILD/cache_bench" --dir="$TMP" --image="$photo" \
  --benchmark_repetitions=$REPS --benchmark_enable_random_interleaving=true \
  --benchmark_min_time=0.2 --benchmark_report_aggregates_only=true \
  --benchmark_format=csv >"$csv" 2>"$TMP/cache.err" ||
  die "cache_bench failed: $(cat "$TMP/cache.err")"
us() { awk -v v="$(bench_ms "$csv" "$1")" 'BEGIN {printf "%.0f", v * 1000}'; }
emit "## 4. The thumbnail cache"
emit ""
emit "Real time per call, median of $REPS interleaved repetitions (\`cache_bench\`). Through the keeper: the worker's \`Client\` against a keeper process (as root dropped to nobody) over its queue socket, each call with a fresh reply socket; a 200 KiB thumbnail travels as a memfd. The store alone: the same lookup in-process (index row, file read, crc32 check). A plain file read: open, fstat, read, close of a file of that size, the floor of any cache with a file per thumbnail. The decode: the file manager's 256-pixel thumbnail of a 4000x3000 JPEG, what a hit saves. Goal: a hit far below the decode."
emit ""
emit "| thumbnail | hit through the keeper | the store alone | plain file read | store through the keeper | decode | hit / decode |"
emit "|---|---|---|---|---|---|---|"
decode=$(bench_ms "$csv" BM_Decode/real_time)
for size in 16384 204800; do
  hit=$(bench_ms "$csv" BM_KeeperLookupHit/$size/real_time)
  emit "| $((size / 1024)) KiB | $(us BM_KeeperLookupHit/$size/real_time) µs | $(us BM_StoreLookupInProcess/$size/real_time) µs | $(us BM_ReadFile/$size/real_time) µs | $(us BM_KeeperStore/$size/real_time) µs | $(fmt "$decode" 1) ms | **$(awk -v h="$hit" -v d="$decode" 'BEGIN {printf "%.4f", h/d}')x** |"
done
emit ""
emit "A remembered failure (no file to read) through the keeper: $(us BM_KeeperLookupFailure/real_time) µs, the cost of the socket round trip itself."
emit ""

# 4b. Through serve: a grid of 50 distinct 12 MP photos, cold (every one
# decoded), warm (every one a hit) and revalidated (If-None-Match, 304).
GRID=$TMP/grid
mkdir -p "$GRID/photos"
for i in $(seq -w 1 50); do
  vips linear "$photo" "$GRID/photos/p$i.jpg[Q=90]" 1 "$((10#$i))"
done
head -c 4096 /dev/urandom >"$GRID/four.bin"
chmod -R a+rX "$GRID"
GRID_TOKEN=grid-$$
GRID_PID=
grid_url() { # n
  echo "http://127.0.0.1:$GRID_PORT/webapi?api=QELD.Quarn.File.Thumbnail&version=1&method=get&size=small&token=$GRID_TOKEN&full_path=%2Fphotos%2Fp$1.jpg"
}
# One curl for the whole grid (keep-alive), as a page's requests; prints ms.
grid_pass() { # config parallel
  local start end
  start=$(now_ns)
  if [[ $2 == 1 ]]; then
    curl -s -f -K "$1" >/dev/null || die "a grid request failed"
  else
    curl -s -f -Z --parallel-max "$2" -K "$1" >/dev/null || die "a grid request failed"
  fi
  end=$(now_ns)
  awk -v a="$start" -v b="$end" 'BEGIN {printf "%.1f", (b-a)/1e6}'
}
emit "Through \`webapi-host serve\` (8 workers, 8 decoders): a grid of 50 distinct 4000x3000 JPEGs at size small, fetched by one curl (keep-alive); cold is the first pass over a fresh cache (every picture decoded), warm the next pass (every one a hit), revalidated the same with each picture's \`If-None-Match\` (every one a 304, decided before the cache is asked). The 4 KiB file: the same number of downloads of one 4 KiB file through the File API. Whole passes, wall time; cold once per row (a second cold pass would be warm). Goals: warm at least 20x faster than cold; a 304 at most 1.5x a 4 KiB file request."
emit ""
emit "| clients | cold | warm | revalidated (304) | 4 KiB file | cold / warm | 304 / 4 KiB file |"
emit "|---|---|---|---|---|---|---|"
for clients in 1 8; do
  # A fresh server and cache for each row.
  if [[ -n $GRID_PID ]]; then
    kill "$GRID_PID" 2>/dev/null || true
    wait "$GRID_PID" 2>/dev/null || true
  fi
  rm -rf "$TMP/grid-cache"
  : >"$TMP/grid.out"
  "$HOSTBIN" serve --root "$GRID" --listen 127.0.0.1:0 --workers 8 --decoders 8 \
    --user "$LOGIN_USER" --decoder-user "$DECODER_USER" --token "$GRID_TOKEN" \
    --thumbnail-cache "$TMP/grid-cache" >"$TMP/grid.out" 2>"$TMP/grid.err" &
  GRID_PID=$!
  PIDS+=($GRID_PID)
  for _ in $(seq 100); do [[ -s $TMP/grid.out ]] && break; sleep 0.1; done
  GRID_PORT=$(sed -n 's|^http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$TMP/grid.out" | head -1)
  [[ -n $GRID_PORT ]] || die "serve for the grid did not start: $(cat "$TMP/grid.err")"
  : >"$TMP/grid.plain"
  : >"$TMP/grid.inm"
  : >"$TMP/grid.file"
  for i in $(seq -w 1 50); do
    echo "url = \"$(grid_url "$i")\"" >>"$TMP/grid.plain"
    echo "output = \"/dev/null\"" >>"$TMP/grid.plain"
    echo "url = \"http://127.0.0.1:$GRID_PORT/webapi?api=QELD.Quarn.File&version=1&method=get&token=$GRID_TOKEN&path=%5B%22%2Ffour.bin%22%5D\"" >>"$TMP/grid.file"
    echo "output = \"/dev/null\"" >>"$TMP/grid.file"
  done
  cold=$(grid_pass "$TMP/grid.plain" "$clients")
  : >"$TMP/w" ; : >"$TMP/r" ; : >"$TMP/f"
  for i in $(seq -w 1 50); do
    etag=$(curl -s -D - -o /dev/null "$(grid_url "$i")" | tr -d '\r' | sed -n 's/^[Ee][Tt][Aa][Gg]: //p')
    echo "url = \"$(grid_url "$i")\"" >>"$TMP/grid.inm"
    echo "header = \"If-None-Match: ${etag//\"/\\\"}\"" >>"$TMP/grid.inm"
    echo "output = \"/dev/null\"" >>"$TMP/grid.inm"
  done
  for _ in $(seq "$REPS"); do
    grid_pass "$TMP/grid.plain" "$clients" >>"$TMP/w"; echo >>"$TMP/w"
    grid_pass "$TMP/grid.inm" "$clients" >>"$TMP/r"; echo >>"$TMP/r"
    grid_pass "$TMP/grid.file" "$clients" >>"$TMP/f"; echo >>"$TMP/f"
  done
  warm=$(median <"$TMP/w")
  reval=$(median <"$TMP/r")
  file=$(median <"$TMP/f")
  emit "| $clients | $cold ms | $warm ms | $reval ms | $file ms | **$(ratio "$cold" "$warm")x** | **$(ratio "$reval" "$file")x** |"
done
kill "$GRID_PID" 2>/dev/null || true
wait "$GRID_PID" 2>/dev/null || true
emit ""

# 4c. Filling the cache ahead for the same 50 photos, against the same
# thumbnails made by vipsthumbnail processes run side by side.
emit "Filling the cache ahead: \`webapi-host thumbnails --sizes small --jobs 8\` over the grid's 50 photos into a fresh cache (cold), then again (every one a hit); the peer is \`vipsthumbnail -s 256\`, one per photo, 8 at a time (\`xargs -P 8\`). Whole commands, median wall time of $CMD_REPS interleaved runs and the largest max RSS (\`/usr/bin/time\`: the largest one process reached, a decoder or the keeper included)."
emit ""
emit "| run | ours | peer | ours / peer | max RSS ours | max RSS peer |"
emit "|---|---|---|---|---|---|"
: >"$TMP/t.cold" ; : >"$TMP/t.hit" ; : >"$TMP/t.peer"
mkdir -p "$TMP/t.vips"
for _ in $(seq "$CMD_REPS"); do
  rm -rf "$TMP/warm-cache"
  run_cmd "$HOSTBIN" thumbnails --root "$GRID" --user "$LOGIN_USER" \
    --decoder-user "$DECODER_USER" --thumbnail-cache "$TMP/warm-cache" \
    --sizes small --jobs 8 >>"$TMP/t.cold"
  run_cmd "$HOSTBIN" thumbnails --root "$GRID" --user "$LOGIN_USER" \
    --decoder-user "$DECODER_USER" --thumbnail-cache "$TMP/warm-cache" \
    --sizes small --jobs 8 >>"$TMP/t.hit"
  run_cmd sh -c "ls '$GRID'/photos/*.jpg | xargs -P 8 -I{} vipsthumbnail {} -s 256 -o '$TMP/t.vips/%s.jpg'" >>"$TMP/t.peer"
done
tp=$(awk '{print $1/1000}' "$TMP/t.peer" | median)
tpr=$(awk '{print $2/1024}' "$TMP/t.peer" | max_of)
for run in cold hit; do
  to=$(awk '{print $1/1000}' "$TMP/t.$run" | median)
  tor=$(awk '{print $2/1024}' "$TMP/t.$run" | max_of)
  emit "| $run | $(fmt "$to" 0) ms | $(fmt "$tp" 0) ms | **$(ratio "$to" "$tp")x** | $(fmt "$tor") MiB | $(fmt "$tpr") MiB |"
done
emit ""
# 4d. The warm grid and its revalidation against nginx serving the same
# thumbnails as files: the page's own thumbnail addresses (the cookie, no
# token in them), over a browser's 6 keep-alive connections, wrk asking for
# the 50 in turn; the files are the bytes ours answered.
grid_vs_nginx() {
  local W=${QUARN_BENCH_GRID_WORKERS:-4} conns=6 files=$TMP/gn-files i port nport
  local pid npid cookie url hdr r mode rounds=$((QUICK == 1 ? 1 : 3))
  # The CPU of a process tree in clock ticks (its reaped children included).
  gn_cpu() {
    local p total=0 t
    for p in $(ps -e -o pid=,ppid= | awk -v root="$1" '{parent[$1]=$2} END {
      tree[root]=1; do {grew=0; for (p in parent) if (!(p in tree) && (parent[p] in tree)) {tree[p]=1; grew=1}} while (grew);
      for (p in tree) print p}'); do
      t=$(awk '{sub(/^.*\) /, ""); print $12+$13+$14+$15}' "/proc/$p/stat" 2>/dev/null) || continue
      total=$((total + ${t:-0}))
    done
    echo "$total"
  }
  gn_port() { # first line of serve's output or nginx's listen
    local p
    for p in $(seq 21080 21280); do
      if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
    done
    die "no free port"
  }
  mkdir -p "$files/photos"
  rm -rf "$TMP/gn-cache"
  port=$(gn_port)
  "$HOSTBIN" serve --root "$GRID" --listen "127.0.0.1:$port" --workers "$W" \
    --max-connections 4096 --max-connections-per-client 4096 \
    --user "$LOGIN_USER" --decoder-user "$DECODER_USER" --token "$GRID_TOKEN" \
    --thumbnail-cache "$TMP/gn-cache" >"$TMP/gn.out" 2>"$TMP/gn.err" &
  pid=$!
  PIDS+=($pid)
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
  # Signed in as the page is: the page's address with the token once, the
  # cookie from then on.
  curl -s -f -c "$TMP/gn.jar" -o /dev/null "http://127.0.0.1:$port/?token=$GRID_TOKEN" ||
    die "serve for the grid against nginx did not answer: $(cat "$TMP/gn.err")"
  cookie=$(awk 'NF >= 7 && ($1 !~ /^#/ || $1 ~ /^#HttpOnly_/) {print $6 "=" $7}' "$TMP/gn.jar" | head -1)
  [[ -n $cookie ]] || die "no cookie from serve"
  : >"$TMP/gn-ours.list"
  for i in $(seq -w 1 50); do
    # The page's order of parameters (URLSearchParams of api, version,
    # method, full_path, size); this first pass makes the cache warm.
    url="/webapi?api=QELD.Quarn.File.Thumbnail&version=1&method=get&full_path=%2Fphotos%2Fp$i.jpg&size=small"
    hdr=$(curl -s -f -H "Cookie: $cookie" -D - -o "$files/photos/p$i.jpg" "http://127.0.0.1:$port$url" | tr -d '\r') ||
      die "a grid thumbnail failed"
    printf '%s\t%s\t%s\n' "$url" "$(sed -n 's/^[Ee][Tt][Aa][Gg]: //p' <<<"$hdr")" \
      "$(sed -n 's/^[Ll]ast-[Mm]odified: //p' <<<"$hdr")" >>"$TMP/gn-ours.list"
  done
  chmod -R a+rX "$files"
  nport=$(gn_port)
  write_nginx_conf "$TMP/gn-nginx" "$W" "types { image/jpeg jpg; }" \
    "server { listen 127.0.0.1:$nport; root $files; location / { } }"
  nginx -c "$TMP/gn-nginx/nginx.conf" -p "$TMP/gn-nginx" &
  npid=$!
  PIDS+=($npid)
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$nport") 2>/dev/null && break; sleep 0.1; done
  : >"$TMP/gn-nginx.list"
  for i in $(seq -w 1 50); do
    url="/photos/p$i.jpg"
    hdr=$(curl -s -f -D - -o /dev/null "http://127.0.0.1:$nport$url" | tr -d '\r') || die "nginx did not serve $url"
    printf '%s\t%s\t%s\n' "$url" "$(sed -n 's/^[Ee][Tt][Aa][Gg]: //p' <<<"$hdr")" \
      "$(sed -n 's/^[Ll]ast-[Mm]odified: //p' <<<"$hdr")" >>"$TMP/gn-nginx.list"
  done
  cat >"$TMP/gn.lua" <<'EOF'
-- The 50 addresses in turn, with their validators when revalidating; each
-- answer's status is checked against the one expected.
local list = {}
for line in io.lines(os.getenv("GRID_LIST")) do
  local path, etag, modified = line:match("^([^\t]*)\t([^\t]*)\t(.*)$")
  list[#list + 1] = {path, etag, modified}
end
local revalidate = os.getenv("GRID_REVALIDATE") == "1"
local expected = revalidate and 304 or 200
local cookie = os.getenv("GRID_COOKIE") or ""
local threads = {}
local n = 0
wrong = 0
setup = function(thread) threads[#threads + 1] = thread end
init = function() n = math.random(0, #list - 1) end
request = function()
  n = n % #list + 1
  local item = list[n]
  local headers = {}
  if cookie ~= "" then headers["Cookie"] = cookie end
  if revalidate then
    headers["If-None-Match"] = item[2]
    headers["If-Modified-Since"] = item[3]
  end
  return wrk.format("GET", item[1], headers)
end
response = function(status) if status ~= expected then wrong = wrong + 1 end end
done = function(summary, latency, requests)
  local bad = 0
  for _, thread in ipairs(threads) do bad = bad + thread:get("wrong") end
  local e = summary.errors
  io.write(string.format("RESULT %d %d %d %d %d\n", summary.requests, summary.duration,
    e.connect + e.read + e.write + e.status + e.timeout + bad,
    latency:percentile(50.0), latency:percentile(99.0)))
end
EOF
  gn_load() { # port pid list cookie revalidate: "req/s errors p50_us p99_us cpu_us"
    local out before after
    before=$(gn_cpu "$2")
    out=$(GRID_LIST=$3 GRID_COOKIE=$4 GRID_REVALIDATE=$5 timeout $((DURATION + 60)) \
      wrk -t 2 -c "$conns" -d "${DURATION}s" --timeout 30s -s "$TMP/gn.lua" \
      "http://127.0.0.1:$1" 2>&1) || die "wrk failed: $out"
    after=$(gn_cpu "$2")
    echo "$out" | awk -v ticks=$((after - before)) -v hz="$(getconf CLK_TCK)" \
      '/^RESULT/ {printf "%.1f %d %d %d %.1f\n", $2/($3/1e6), $4, $5, $6, $2 ? ticks/hz*1e6/$2 : 0}'
  }
  emit "A warm grid of 50 thumbnails and its revalidation against nginx serving the same thumbnails as files: \`webapi-host serve --workers $W\` with its thumbnail cache warm (every one made once beforehand), asked for the 50 the way the page asks (its \`QELD.Quarn.File.Thumbnail\` addresses at size small, the sign-in cookie, no token in the address), against nginx ($W workers, \`sendfile\`, its own ETag and Last-Modified) serving the bytes ours answered as 50 files. wrk over $conns keep-alive connections (a browser's per-host limit), 2 threads, the 50 in turn, ${DURATION}s a load, the median of $rounds rounds taking turns; revalidation sends each answer's \`If-None-Match\` and \`If-Modified-Since\`, and every answer must be a 304 (200 for the grid) or it counts as an error. CPU is the server tree's per request. Goal: the grid and its revalidation at most 1.3x nginx (its requests per second over ours)."
  emit ""
  emit "| load | ours | nginx | **nginx / ours** | a grid of 50 ours / nginx | p50 ours / nginx | CPU per request ours / nginx | errors ours / nginx |"
  emit "|---|---|---|---|---|---|---|---|"
  for mode in 0 1; do
    : >"$TMP/gn-o" ; : >"$TMP/gn-n"
    for r in $(seq "$rounds"); do
      gn_load "$nport" "$npid" "$TMP/gn-nginx.list" "" "$mode" >>"$TMP/gn-n"
      gn_load "$port" "$pid" "$TMP/gn-ours.list" "$cookie" "$mode" >>"$TMP/gn-o"
    done
    local o_rps n_rps o_p50 n_p50 o_cpu n_cpu
    o_rps=$(cut -d' ' -f1 "$TMP/gn-o" | median); n_rps=$(cut -d' ' -f1 "$TMP/gn-n" | median)
    o_p50=$(cut -d' ' -f3 "$TMP/gn-o" | median); n_p50=$(cut -d' ' -f3 "$TMP/gn-n" | median)
    o_cpu=$(cut -d' ' -f5 "$TMP/gn-o" | median); n_cpu=$(cut -d' ' -f5 "$TMP/gn-n" | median)
    emit "| $([[ $mode == 1 ]] && echo "revalidation (304)" || echo "warm grid (200)") | $(fmt "$o_rps" 0) req/s | $(fmt "$n_rps" 0) req/s | **$(ratio "$n_rps" "$o_rps")x** | $(fmt "$(awk -v r="$o_rps" 'BEGIN {print 50000/r}')" 2) / $(fmt "$(awk -v r="$n_rps" 'BEGIN {print 50000/r}')" 2) ms | $(fmt "$(awk -v u="$o_p50" 'BEGIN {print u/1000}')" 3) / $(fmt "$(awk -v u="$n_p50" 'BEGIN {print u/1000}')" 3) ms | $(fmt "$o_cpu" 0) / $(fmt "$n_cpu" 0) µs | $(awk '{e+=$2} END {print e+0}' "$TMP/gn-o") / $(awk '{e+=$2} END {print e+0}' "$TMP/gn-n") |"
  done
  emit ""
  emit "The 50 thumbnails: $(du -cb "$files"/photos/*.jpg | tail -1 | cut -f1) bytes in all."
  emit ""
  kill "$pid" "$npid" 2>/dev/null || true
  wait "$pid" "$npid" 2>/dev/null || true
  rm -rf "$files" "$TMP/gn-cache"
}
grid_vs_nginx

# 4e. The grid in Chromium through the page, over TLS and HTTP/1.1: cold
# (a fresh profile and a fresh thumbnail cache, every picture decoded)
# against vipsthumbnail making the same thumbnails six at a time, and
# reloads against nginx serving the thumbnails ours made with `expires`.
grid_in_browser() {
  local W=${QUARN_BENCH_GRID_WORKERS:-4} files=$TMP/gb-files port nport pid npid url
  local runs=$((QUICK == 1 ? 1 : 3)) reloads=$((QUICK == 1 ? 3 : 5)) r i s e
  local gb=(env NODE_PATH="$ROOT/tests/page/node_modules" node "$HERE/grid_browser.js")
  command -v node >/dev/null && command -v chromium >/dev/null ||
    { log "no node or chromium: the grid in the browser is left out"; return 0; }
  [[ -d $ROOT/tests/page/node_modules/playwright-core ]] ||
    npm ci --prefix "$ROOT/tests/page" --ignore-scripts --no-audit --no-fund >/dev/null ||
    { log "playwright-core cannot be installed: the grid in the browser is left out"; return 0; }
  gb_port() { # a free port from $1
    local p
    for p in $(seq "$1" $(($1 + 200))); do
      if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
    done
    die "no free port"
  }
  gb_wait() { # port
    for _ in $(seq 100); do
      (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
      sleep 0.1
    done
    return 1
  }
  gb_serve() { # a fresh thumbnail cache; sets port, pid and url
    rm -rf "$TMP/gb-cache"
    port=$(gb_port 22080)
    "$HOSTBIN" serve --root "$GRID" --listen "127.0.0.1:$port" --workers "$W" \
      --user "$LOGIN_USER" --decoder-user "$DECODER_USER" --token "$GRID_TOKEN" \
      --self-signed --state-dir "$TMP/gb-state" --thumbnail-cache "$TMP/gb-cache" \
      >"$TMP/gb.out" 2>"$TMP/gb.err" &
    pid=$!
    PIDS+=($pid)
    for _ in $(seq 100); do [[ -s $TMP/gb.out ]] && break; sleep 0.1; done
    url=$(head -1 "$TMP/gb.out")
    [[ $url == https://* ]] || die "serve for the grid in the browser did not start: $(cat "$TMP/gb.err")"
    url="$url#/photos"
    gb_wait "$port" || die "serve for the grid in the browser does not answer"
  }
  : >"$TMP/gb-cold"
  : >"$TMP/gb-vips"
  : >"$TMP/gb-o"
  : >"$TMP/gb-n"
  mkdir -p "$TMP/gb-vips-out"
  for r in $(seq "$runs"); do
    gb_serve
    "${gb[@]}" "$url" '#results img' 50 "$reloads" >"$TMP/gb-run" 2>"$TMP/gb-run.err" ||
      die "the grid in Chromium failed: $(cat "$TMP/gb-run.err")"
    sed -n 's/^cold //p' "$TMP/gb-run" >>"$TMP/gb-cold"
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    s=$(now_ns)
    ls "$GRID"/photos/*.jpg | xargs -P 6 -I{} vipsthumbnail {} -s 256 -o "$TMP/gb-vips-out/%s.jpg"
    e=$(now_ns)
    awk -v a="$s" -v b="$e" 'BEGIN {printf "%.1f\n", (b-a)/1e6}' >>"$TMP/gb-vips"
  done
  # The thumbnails ours answers, as files for nginx, and a page of them.
  gb_serve
  mkdir -p "$files/photos"
  for i in $(seq -w 1 50); do
    curl -skf -o "$files/photos/p$i.jpg" \
      "https://127.0.0.1:$port/webapi?api=QELD.Quarn.File.Thumbnail&version=1&method=get&size=small&token=$GRID_TOKEN&full_path=%2Fphotos%2Fp$i.jpg" ||
      die "a grid thumbnail failed"
  done
  {
    echo '<!doctype html><meta charset="utf-8"><title>grid</title><body>'
    for i in $(seq -w 1 50); do echo "<img src=\"photos/p$i.jpg\" alt=\"\">"; done
  } >"$files/index.html"
  chmod -R a+rX "$files"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj /CN=127.0.0.1 -keyout "$TMP/gb-key.pem" -out "$TMP/gb-cert.pem" 2>/dev/null ||
    die "openssl could not make nginx's certificate"
  chmod 644 "$TMP/gb-key.pem" "$TMP/gb-cert.pem"
  nport=$(gb_port 22300)
  write_nginx_conf "$TMP/gb-nginx" "$W" "types { image/jpeg jpg; text/html html; }" "server {
    listen 127.0.0.1:$nport ssl;
    ssl_certificate $TMP/gb-cert.pem;
    ssl_certificate_key $TMP/gb-key.pem;
    root $files;
    location /photos/ { expires 1d; }
  }"
  nginx -c "$TMP/gb-nginx/nginx.conf" -p "$TMP/gb-nginx" &
  npid=$!
  PIDS+=($npid)
  gb_wait "$nport" || die "nginx for the grid in the browser did not start: $(cat "$TMP/gb-nginx/error.log")"
  # Reloads, the two servers taking turns, each on a fresh profile.
  for r in $(seq "$runs"); do
    "${gb[@]}" "https://127.0.0.1:$nport/index.html" img 50 "$reloads" >"$TMP/gb-run" 2>"$TMP/gb-run.err" ||
      die "nginx's grid in Chromium failed: $(cat "$TMP/gb-run.err")"
    sed -n 's/^reload //p' "$TMP/gb-run" >>"$TMP/gb-n"
    "${gb[@]}" "$url" '#results img' 50 "$reloads" >"$TMP/gb-run" 2>"$TMP/gb-run.err" ||
      die "the grid in Chromium failed: $(cat "$TMP/gb-run.err")"
    sed -n 's/^reload //p' "$TMP/gb-run" >>"$TMP/gb-o"
  done
  kill "$pid" "$npid" 2>/dev/null || true
  wait "$pid" "$npid" 2>/dev/null || true
  local cold vips o n
  cold=$(median <"$TMP/gb-cold")
  vips=$(median <"$TMP/gb-vips")
  o=$(median <"$TMP/gb-o")
  n=$(median <"$TMP/gb-n")
  emit "The grid in Chromium (Debian's, headless, driven through Playwright's library as the page tests are: \`bench/grid_browser.js\`): the page at the grid's folder over TLS and HTTP/1.1 from \`webapi-host serve --workers $W --self-signed\`, in a viewport tall enough for all 50 tiles. Cold: a fresh profile and a fresh thumbnail cache, from the address until all 50 thumbnails have loaded (every one decoded), median of $runs; the peer is \`vipsthumbnail -s 256\` over the same 50 photos, six at a time (\`xargs -P 6\`, a browser's connections), the same size. Reload: the page reloaded once it has loaded, until all 50 have loaded again (the thumbnails kept by the browser, the page's own files kept by their version, the listing asked anew), against nginx ($W workers, TLS, HTTP/1.1) serving the 50 thumbnails ours made as files with \`expires 1d\` on a page of 50 \`<img>\`; the median of $runs x $reloads reloads each, the two taking turns. Goals: cold at most 1.5x the peer; a reload at most 1.2x nginx's."
  emit ""
  emit "| run | ours | peer | ours / peer |"
  emit "|---|---|---|---|"
  emit "| cold grid of 50 (peer: vipsthumbnail, 6 at a time) | $(fmt "$cold" 0) ms | $(fmt "$vips" 0) ms | **$(ratio "$cold" "$vips")x** |"
  emit "| reload of the warm grid (peer: nginx with expires) | $(fmt "$o" 0) ms | $(fmt "$n" 0) ms | **$(ratio "$o" "$n")x** |"
  emit ""
  rm -rf "$files" "$TMP/gb-cache" "$TMP/gb-state" "$TMP/gb-vips-out"
}
grid_in_browser
rm -rf "$GRID" "$TMP/grid-cache" "$TMP/warm-cache" "$TMP/t.vips"
fi

# --- 5. media thumbnails -----------------------------------------------------
if want 5; then
log "5/5 media thumbnails"
MED=$TMP/media
mkdir -p "$MED"
# A minute of 1080p video with a keyframe every 10 s, as a camera or an
# encoder's defaults make it.
ffmpeg -v error -f lavfi -i "testsrc2=s=1920x1080:r=25:d=60" -c:v libx264 \
  -preset veryfast -crf 23 -g 250 -pix_fmt yuv420p -threads 4 "$MED/minute.mp4"
# A 6000x4000 picture (blurred noise: it compresses like a photo) as a
# song's 1500x1500 cover, a camera's full-size preview and a phone's HEIC.
vips gaussnoise "$MED/n.v" 1500 1000 --sigma 60 --mean 128
vips resize "$MED/n.v" "$MED/nr.v" 4 --kernel linear
vips bandjoin "$MED/nr.v $MED/nr.v $MED/nr.v" "$MED/rgb.v"
vips cast "$MED/rgb.v" "$MED/rgbu.v" uchar
vips copy "$MED/rgbu.v" "$MED/preview.jpg[Q=85]" --interpretation srgb
vips crop "$MED/rgbu.v" "$MED/cover.jpg[Q=85]" 0 0 1500 1500
vips crop "$MED/rgbu.v" "$MED/phone.heic[Q=50]" 0 0 4032 3024
rm -f "$MED"/*.v
ffmpeg -v error -f lavfi -i "sine=f=440:d=180:r=44100" -i "$MED/cover.jpg" \
  -map 0 -map 1 -c:a libmp3lame -b:a 128k -c:v copy -id3v2_version 3 \
  -metadata:s:v comment="Cover (front)" "$MED/song.mp3"
"$BUILD/make_dng" "$MED/preview.jpg" 6000 4000 6000 4000 >"$MED/camera.dng"
cp "$ROOT/share/sample/papers/leaflet.pdf" "$MED/leaflet.pdf"
chmod -R a+rX "$MED"
csv=$TMP/media.csv
"$BUILD/media_bench" --media="$MED" --benchmark_repetitions=$((REPS > 3 ? 3 : REPS)) \
  --benchmark_enable_random_interleaving=true --benchmark_min_time=0.5 \
  --benchmark_report_aggregates_only=true --benchmark_format=csv \
  >"$csv" 2>"$TMP/media.err" || die "media_bench failed: $(cat "$TMP/media.err")"
in_process() { # index
  local m
  m=$(bench_ms "$csv" "BM_Media/$1/real_time")
  [[ -n $m ]] && echo "$(fmt "$m") ms" || echo "-"
}

emit "## 5. Media thumbnails"
emit ""
emit "Files made at run time: a minute of 1920x1080 H.264 (25 fps, a keyframe every 10 s, $(du -k "$MED/minute.mp4" | cut -f1) KiB); a 3-minute MP3 with a 1500x1500 JPEG cover; a made-up 24 MP DNG ($(du -m "$MED/camera.dng" | cut -f1) MiB: a 6000x4000 16-bit mosaic and a 6000x4000 JPEG preview; no camera's own file can be shipped here); a 4032x3024 HEIC; the sample share's two-page vector PDF. Whole commands at size medium (512), median wall time of $CMD_REPS interleaved runs and the largest max RSS (\`/usr/bin/time\`). Ours is \`webapi-host call --output\` (its start, about 90 ms and 38 MiB before any picture, includes loading the module, the media libraries and starting the image library); "ours in-process" is \`media_bench\`, the same thumbnail made again and again in one process (the decoder's case), median of interleaved repetitions. The peers: \`ffmpegthumbnailer -s 512\` (also seeks to 10%), \`ffmpeg -ss\` to 10% then one frame scaled to 512 on one thread, \`dcraw -e\` (extracts the preview only: it neither scales nor encodes), \`pdftoppm -scale-to 512 -jpeg\` of page one, \`vipsthumbnail -s 512\`."
emit ""
emit "| file | ours in-process | ours | peer | peer time | ours / peer | max RSS ours | max RSS peer |"
emit "|---|---|---|---|---|---|---|---|"
media_row() { # file in-process-index label peer-command...
  local file=$1 index=$2 label=$3
  shift 3
  : >"$TMP/m.ours" >"$TMP/m.peer"
  for _ in $(seq "$CMD_REPS"); do
    run_cmd "$HOSTBIN" call --root "$MED" --output "$TMP/m.jpg" --no-thumbnail-cache \
      QELD.Quarn.File.Thumbnail 1 get "full_path=/$file" size=medium >>"$TMP/m.ours"
    run_cmd "$@" >>"$TMP/m.peer"
  done
  local o p ro rp
  o=$(awk '{print $1/1000}' "$TMP/m.ours" | median)
  p=$(awk '{print $1/1000}' "$TMP/m.peer" | median)
  ro=$(awk '{print $2/1024}' "$TMP/m.ours" | max_of)
  rp=$(awk '{print $2/1024}' "$TMP/m.peer" | max_of)
  emit "| $file | $([[ $index == - ]] && echo - || in_process "$index") | $(fmt "$o") ms | $label | $(fmt "$p") ms | **$(ratio "$o" "$p")x** | $(fmt "$ro") MiB | $(fmt "$rp") MiB |"
}
media_row minute.mp4 0 ffmpegthumbnailer ffmpegthumbnailer -i "$MED/minute.mp4" -o "$TMP/p.jpg" -s 512
media_row minute.mp4 0 "ffmpeg -ss" ffmpeg -v error -y -threads 1 -ss 6 -i "$MED/minute.mp4" \
  -frames:v 1 -vf scale=512:-2 "$TMP/p.jpg"
media_row song.mp3 1 ffmpegthumbnailer ffmpegthumbnailer -i "$MED/song.mp3" -o "$TMP/p.jpg" -s 512
media_row camera.dng 2 "dcraw -e" sh -c "dcraw -e -c '$MED/camera.dng' >'$TMP/p.jpg'"
media_row leaflet.pdf 3 pdftoppm pdftoppm -f 1 -l 1 -scale-to 512 -jpeg "$MED/leaflet.pdf" "$TMP/p"
media_row phone.heic - vipsthumbnail vipsthumbnail "$MED/phone.heic" -s 512 -o "$TMP/p.jpg[Q=80,strip]"
emit ""
rm -rf "$MED"
fi

# --- 6. search ----------------------------------------------------------------
if want 6; then
log "6/6 search against plocate"
id "$INDEX_USER" >/dev/null 2>&1 ||
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$INDEX_USER"
QREPS=$([[ $QUICK == 1 ]] && echo 5 || echo 21)
pct() { sort -g | awk -v p="$1" '{v[NR]=$1} END {if (NR==0) {print "nan"; exit} i=int((NR-1)*p/100+0.5)+1; print v[i]}'; }
# Wall times (ms) of QREPS runs of a command, one a line.
times_ms() {
  local start end
  for _ in $(seq "$QREPS"); do
    start=$(now_ns)
    "$@" >/dev/null 2>>"$TMP/q.err" || [[ $? == 1 ]] || die "failed: $*"
    end=$(now_ns)
    echo $(((end - start) / 1000)) | awk '{print $1/1000}'
  done
}
AUDIO_RE='\.(aac|ac3|aif|aiff|ape|cue|dff|dsf|flac|m3u|m4a|m4b|m4p|mp1|mp2|mp3|mpa|ogg|pcm|pls|ra|ram|wav|wma|wpl)$'
emit "## 6. Search"
emit ""
emit "A generated tree (\`bench/make_names.py\`: camera folders of \`IMG_1234.JPG\`, music as artist/album/\`01 Title.flac\`, documents, source trees with deep paths, 3% accented and 2% other scripts' words) plus one folder of a tenth of the names (at most 100,000) that is moved. Ours: \`webapi-host index\` builds (the indexer's code in-process, under its lockdown, as \`$INDEX_USER\` with CAP_DAC_READ_SEARCH), \`webapi-host search --user $LOGIN_USER\` is the whole command (it starts an indexer of its own that answers from the index, asking a child under the user's identity which folders on the way to each candidate it may list); \`/search\` is the route of a running serve (as \`$LOGIN_USER\`) on one kept-alive connection (curl, several URLs). The peer: plocate's \`updatedb -U ROOT -o DB -l no\` and \`plocate -i -d DB\` (case-insensitive; whole paths match, so it finds more for a fragment; the category row filters its output by the audio extensions). $QREPS runs of each, p50 and p99 in ms. Goals: p50 and p99 at most 1.5x plocate's, build at most 3x updatedb, size at most 6x, the indexer's peak RSS at most 150 MiB, changes visible within 2 s."
emit ""
for N in $SEARCH_SIZES; do
  S=$TMP/search-$N
  mkdir -p "$S"
  chmod 755 "$S"
  log "search: making $N names"
  python3 "$HERE/make_names.py" "$S/root" "$N" >/dev/null
  # Sizes and mtimes for the field rows (and 5,000 named pictures).
  python3 "$HERE/make_properties.py" sizes "$S/root"
  BULK=$((N / 10 < 100000 ? N / 10 : 100000))
  mkdir -p "$S/root/bulk"
  python3 -c "import os,sys
for i in range(int(sys.argv[2])): os.close(os.open('%s/f%06d.dat' % (sys.argv[1], i), os.O_CREAT | os.O_WRONLY, 0o644))" "$S/root/bulk" "$BULK"
  chmod -R a+rX "$S/root"
  NAMES=$(find "$S/root" -mindepth 1 | wc -l)
  read -r bo br < <(run_cmd "$HOSTBIN" index --root "$S/root" --search-index "$S/index" --index-user "$INDEX_USER")
  read -r bp bpr < <(run_cmd updatedb -U "$S/root" -o "$S/plocate.db" -l no)
  so=$(du -sb "$S/index" | cut -f1)
  sp=$(stat -c %s "$S/plocate.db")
  emit "### $NAMES names"
  emit ""
  emit "| | ours | plocate | ratio |"
  emit "|---|---|---|---|"
  emit "| build | $(fmt "$((bo / 1000))" 0) ms (max RSS $(fmt "$((br / 1024))" 0) MiB) | $(fmt "$((bp / 1000))" 0) ms | **$(ratio "$bo" "$bp")x** |"
  emit "| size | $(fmt "$(awk -v b="$so" 'BEGIN {print b/1048576}')") MiB | $(fmt "$(awk -v b="$sp" 'BEGIN {print b/1048576}')") MiB | **$(ratio "$so" "$sp")x** |"
  # The server for the route and the freshness rows, on the same index.
  PORT=$((20000 + RANDOM % 20000))
  "$HOSTBIN" serve --root "$S/root" --listen "127.0.0.1:$PORT" --workers 2 \
    --user "$LOGIN_USER" --decoder-user "$DECODER_USER" --no-thumbnail-cache \
    --search-index "$S/index" --index-user "$INDEX_USER" --token bench >"$TMP/s.out" 2>"$TMP/s.err" &
  SPID=$!
  PIDS+=("$SPID")
  URL="http://127.0.0.1:$PORT/search?token=bench"
  for _ in $(seq 300); do
    curl -s "$URL&q=zanzibar" 2>/dev/null | grep -q '"complete":true' && break
    sleep 0.1
  done
  emit ""
  emit "| query | hits ours | hits plocate | command p50 ours | p50 plocate | ratio | command p99 ours | p99 plocate | ratio | route p50 | ratio | route p99 | ratio |"
  emit "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
  search_row() { # label route-params plocate-filter ours-args...
    local label=$1 params=$2 filter=$3
    shift 3
    local ours_cmd=("$HOSTBIN" search --root "$S/root" --search-index "$S/index" --index-user "$INDEX_USER" --user "$LOGIN_USER" "$@")
    local word=${*: -1}
    local ho hp
    ho=$("${ours_cmd[@]}" | wc -l || true)
    if [[ -n $filter ]]; then
      hp=$(plocate -i -d "$S/plocate.db" "$word" | grep -Eic "$filter" || true)
    else
      hp=$(plocate -i -d "$S/plocate.db" "$word" | wc -l)
    fi
    times_ms "${ours_cmd[@]}" >"$TMP/q.ours"
    if [[ -n $filter ]]; then
      times_ms sh -c "plocate -i -d '$S/plocate.db' '$word' | grep -Ei '$filter'" >"$TMP/q.peer"
    else
      times_ms plocate -i -d "$S/plocate.db" "$word" >"$TMP/q.peer"
    fi
    local urls=()
    for _ in $(seq "$QREPS"); do urls+=(-o /dev/null "$URL&$params"); done
    curl -s -w '%{time_total}\n' "${urls[@]}" | awk '{print $1*1000}' >"$TMP/q.route"
    local o50 o99 p50 p99 r50 r99
    o50=$(pct 50 <"$TMP/q.ours"); o99=$(pct 99 <"$TMP/q.ours")
    p50=$(pct 50 <"$TMP/q.peer"); p99=$(pct 99 <"$TMP/q.peer")
    r50=$(pct 50 <"$TMP/q.route"); r99=$(pct 99 <"$TMP/q.route")
    emit "| $label | $ho | $hp | $(fmt "$o50") | $(fmt "$p50") | **$(ratio "$o50" "$p50")x** | $(fmt "$o99") | $(fmt "$p99") | **$(ratio "$o99" "$p99")x** | $(fmt "$r50") | **$(ratio "$r50" "$p50")x** | $(fmt "$r99") | **$(ratio "$r99" "$p99")x** |"
  }
  search_row "rare word (zanzibar)" "q=zanzibar" "" zanzibar
  search_row "common word (report)" "q=report" "" report
  search_row "3-letter fragment (ing)" "q=ing" "" ing
  search_row "category audio + word (summer)" "q=summer&category=audio" "$AUDIO_RE" --category audio summer
  emit ""
  # Freshness: a burst of 10,000 renames, then the bulk folder moved; the
  # time from the end of each until the route shows all of it.
  python3 -c "import os,sys
r=sys.argv[1]; n=0
for d,_,fs in os.walk(r+'/Photos'):
  for f in fs:
    if n>=10000: break
    os.rename(os.path.join(d,f), os.path.join(d,'renamed%05d-%s' % (n,f))); n+=1" "$S/root"
  t0=$(now_ns)
  for _ in $(seq 1000); do
    curl -s "$URL&q=renamed" | grep -q '"total":10000,' && break
    sleep 0.01
  done
  t1=$(now_ns)
  mv "$S/root/bulk" "$S/root/Documents/bulk-moved"
  t2=$(now_ns)
  for _ in $(seq 1000); do
    curl -s "$URL&q=bulk-moved/f00" | grep -q '"total":[1-9]' && break
    sleep 0.01
  done
  t3=$(now_ns)
  IPID=$(pgrep -P "$SPID" -x webapi-index | head -1)
  ihwm=$(awk '/VmHWM/ {print $2/1024}' "/proc/$IPID/status" 2>/dev/null || echo nan)
  emit "| freshness | time until visible |"
  emit "|---|---|"
  emit "| 10,000 renames in a burst, all of them in the answer | $(fmt "$(((t1 - t0) / 1000000))" 0) ms |"
  emit "| a folder of $BULK files moved, its files under the new path | $(fmt "$(((t3 - t2) / 1000000))" 0) ms |"
  emit "| serve's indexer peak RSS (VmHWM, after its reconcile, the queries and the changes) | $(fmt "$ihwm") MiB |"
  emit ""
  kill "$SPID" 2>/dev/null || true
  wait "$SPID" 2>/dev/null || true

  # Fields: the sizes and mtimes were given before the build; a serve that
  # reads no documents (which would read the empty files again) answers,
  # and what the decoders would have read of the pictures and songs is
  # written into its index once it has opened it.
  log "search: the field rows at $N names"
  "$HOSTBIN" serve --root "$S/root" --listen "127.0.0.1:$PORT" --workers 2 \
    --user "$LOGIN_USER" --decoder-user "$DECODER_USER" --no-thumbnail-cache \
    --search-index "$S/index" --index-user "$INDEX_USER" --index-jobs 0 \
    --token bench >"$TMP/s.out" 2>"$TMP/s.err" &
  SPID=$!
  PIDS+=("$SPID")
  for _ in $(seq 300); do
    curl -s "$URL&q=zanzibar" 2>/dev/null | grep -q '"complete":true' && break
    sleep 0.1
  done
  tagged=$(python3 "$HERE/make_properties.py" tags "$S/root" "$S/index")
  emit "Fields at $NAMES names: $tagged files with the properties the decoders would have read (pictures: taken, camera; songs: artist, album, duration, year), sizes from 1 kB to 3 GB and mtimes over twenty years (0.5% in the last seven days). The route as above; the peer, where one can answer, is GNU find over the same tree (page cache warm). Goal: the route's first page within 20 ms at p50 and 50 ms at p99."
  emit ""
  emit "| query | hits ours | hits find | route p50 | route p99 | find p50 | ratio |"
  emit "|---|---|---|---|---|---|---|"
  field_row() { # label route-params [find-args...]
    local label=$1 params=$2
    shift 2
    local ho hf="-" f50="-" r="-"
    ho=$(curl -s "$URL&$params&limit=1" | python3 -c 'import json,sys; d=json.load(sys.stdin); print(d["data"]["total"] if d["success"] else "error %d" % d["error"]["code"])')
    local urls=()
    for _ in $(seq "$QREPS"); do urls+=(-o /dev/null "$URL&$params"); done
    curl -s -w '%{time_total}\n' "${urls[@]}" | awk '{print $1*1000}' >"$TMP/q.route"
    if [[ $# -gt 0 ]]; then
      hf=$(find "$S/root" "$@" | wc -l)
      times_ms find "$S/root" "$@" >"$TMP/q.peer"
      f50=$(pct 50 <"$TMP/q.peer")
      r=$(ratio "$(pct 50 <"$TMP/q.route")" "$f50")
      f50=$(fmt "$f50")
      r="**${r}x**"
    fi
    emit "| $label | $ho | $hf | $(fmt "$(pct 50 <"$TMP/q.route")") | $(fmt "$(pct 99 <"$TMP/q.route")") | $f50 | $r |"
  }
  field_row "a range alone (size:>100MB)" "q=size:%3E100MB" -type f -size +100000000c
  field_row "a range alone (modified:7d)" "q=modified:7d" -mtime -7
  field_row "two fields and a word (taken:2019 camera:pentax beach)" "q=taken:2019%20camera:pentax%20beach"
  field_row "the same with its facets, by date taken" "q=taken:2019%20camera:pentax%20beach&facets=1&sort=-taken"
  field_row "songs by length, with facets (artist:summer duration:>5m)" "q=artist:summer%20duration:%3E5m&facets=1&sort=-duration"
  emit ""
  kill "$SPID" 2>/dev/null || true
  wait "$SPID" 2>/dev/null || true
  log "search: the pass over every file at $N names"
  emit "The pass that stats every file after a restart or lost events (\`index_storm_bench pass\`, in-process, as root, page cache warm): the first walk of a fresh index, then an indexer started again on it, its reconcile by the folders' mtimes and the pass unbounded (serve's indexer bounds it to 50,000 names a second between answers)."
  emit ""
  emit "| names | first walk | reconcile | pass | pass CPU | peak RSS |"
  emit "|---|---|---|---|---|---|"
  "$BUILD/index_storm_bench" pass "$S/root" >>"$OUT" || emit "| failed |"
  emit ""
  rm -rf "$S"
done
STORM_SECONDS=$([[ $QUICK == 1 ]] && echo 30 || echo 300)
log "search: the storm checker for ${STORM_SECONDS}s"
emit "The index against the filesystem (\`index_storm_bench storm $STORM_SECONDS\`): seeded storms one after the other for ${STORM_SECONDS} s, each 3,000 operations over a share of 40 folders of 25 files (creates, writes, deletes, renames and moves of files and folders in and out, chmods, hard and symbolic links, names in NFC and NFD, mtimes set back), the indexer killed with SIGKILL at random points (and at least once between pauses) and started again, the index's folder on a 32 MiB tmpfs filled midway, every other storm with an event queue of 64; every 150 operations a pause in which the index must equal a walk of the filesystem. Times: from a burst's end until the index equalled the filesystem, and from one new name's creation until it was in the index."
emit ""
emit "| storms | operations | pauses | kills | full disks | failing seeds | burst end until equal, p50 / p99 | a new name until visible, p50 / p99 |"
emit "|---|---|---|---|---|---|---|---|"
"$BUILD/index_storm_bench" storm "$STORM_SECONDS" >>"$OUT" 2>"$TMP/storm.err" ||
  emit "(failures: $(head -c 2000 "$TMP/storm.err" | tr '\n' ' '))"
emit ""
POLL_FOLDERS=${QUARN_BENCH_POLL_FOLDERS:-$([[ $QUICK == 1 ]] && echo 100000 || echo 1000000)}
POLL_WATCHES=${QUARN_BENCH_POLL_WATCHES:-8192}
log "search: $POLL_FOLDERS folders, $POLL_WATCHES watches"
emit "More folders than watches (\`index_storm_bench poll\`, in-process, as root): a tree of $POLL_FOLDERS empty folders, ten in each, indexed with at most $POLL_WATCHES watches (\`--search-max-watches\`), so \`live\` is false and the rest is polled with serve's defaults (a round begins at most every 5 s, 2000 folders a second or faster to end a round within 25 s); then 12 new names, one every 5 s, each in a random folder, and the time from each one's creation until it is in the answers. CPU: the indexer's while it polls, as a share of one core. Goal: every change visible within 60 s."
emit ""
emit "| folders | watched | polled | first walk | until visible, p50 / max | CPU while polling | peak RSS |"
emit "|---|---|---|---|---|---|---|"
mkdir -p "$TMP/poll"
"$BUILD/index_storm_bench" poll "$TMP/poll/tree" "$POLL_FOLDERS" "$POLL_WATCHES" >>"$OUT" ||
  emit "| failed: not every change became visible |"
rm -rf "$TMP/poll"
emit ""
fi


# --- 7. documents' text ------------------------------------------------------
if want 7; then
log "7/7 documents' text against recoll"
id "$INDEX_USER" >/dev/null 2>&1 ||
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$INDEX_USER"
DOCS=$TMP/docs
mkdir -p "$DOCS/root" "$DOCS/index" "$DOCS/recoll"
ndocs=${QUARN_BENCH_DOCS:-$([[ $QUICK == 1 ]] && echo 2000 || echo 20000)}
"$BUILD/contents_bench" make "$DOCS/root" "$ndocs" >"$DOCS/list.tsv"
chmod -R a+rX "$DOCS"
cat >"$DOCS/recoll/recoll.conf" <<CONF
topdirs = $DOCS/root
dbdir = $DOCS/recoll/xapiandb
loglevel = 1
noaspell = 1
thrQSizes = -1 -1 -1
CONF
# One at a time on both sides: one text decoder, and recoll without its
# worker threads.
sync
start=$(now_ns)
"$BUILD/contents_bench" index "$DOCS/root" "$DOCS/index" 1 >"$DOCS/ours.out"
ours_s=$(awk -v s="$start" -v e="$(now_ns)" 'BEGIN {print (e-s)/1e9}')
start=$(now_ns)
recollindex -c "$DOCS/recoll" >"$DOCS/recoll.log" 2>&1 || die "recollindex failed"
peer_s=$(awk -v s="$start" -v e="$(now_ns)" 'BEGIN {print (e-s)/1e9}')
ours_kb=$(du -sk "$DOCS/index" | cut -f1)
peer_kb=$(du -sk "$DOCS/recoll/xapiandb" | cut -f1)
corpus_kb=$(du -sk "$DOCS/root" | cut -f1)

emit "## 7. Documents' text"
emit ""
emit "A generated corpus of $ndocs documents (${corpus_kb} KiB), the same number in each of docx, xlsx, pptx, odt, ods, odp, EPUB, HTML, PDF (two pages), mail, UTF-8 text and windows-1252 text, each with about 80 common words and one rare word of its own (so each query's right answer is known); made by \`contents_bench make\` with the tests' fixtures. Ours: the index built in-process (\`contents_bench index\`: the walk, one text decoder, the index of names and text); recoll: \`recollindex\` with its worker threads off (\`thrQSizes = -1 -1 -1\`). Queries are whole commands, $([[ $QUICK == 1 ]] && echo 5 || echo 20) runs each: \`webapi-host search --limit 20\` (as root: its own indexer process answering from the index, the permission filter on) against \`recollq -n 20\`."
emit ""
emit "| | ours | recoll | ours / recoll |"
emit "|---|---|---|---|"
emit "| indexing time | $(fmt "$ours_s" 2) s | $(fmt "$peer_s" 2) s | **$(ratio "$ours_s" "$peer_s")x** |"
emit "| documents a second | $(fmt "$(awk -v n="$ndocs" -v s="$ours_s" 'BEGIN {print n/s}')") | $(fmt "$(awk -v n="$ndocs" -v s="$peer_s" 'BEGIN {print n/s}')") | |"
emit "| index size | $ours_kb KiB | $peer_kb KiB | **$(ratio "$ours_kb" "$peer_kb")x** |"
runs=$([[ $QUICK == 1 ]] && echo 5 || echo 20)
percentile() { # p < numbers
  sort -g | awk -v p="$1" '{v[NR]=$1} END {i=int((NR-1)*p/100+0.5)+1; print v[i]}'
}
query_row() { # label ours-args... -- recoll-query
  local label=$1
  shift
  local ours=() peer
  while [[ $1 != -- ]]; do ours+=("$1"); shift; done
  peer=$2
  : >"$TMP/q.ours" >"$TMP/q.peer"
  for _ in $(seq "$runs"); do
    s=$(now_ns)
    "$HOSTBIN" search --root "$DOCS/root" --search-index "$DOCS/index" \
      --limit 20 "${ours[@]}" >/dev/null 2>&1 || true
    echo $((($(now_ns) - s) / 1000)) >>"$TMP/q.ours"
    s=$(now_ns)
    recollq -c "$DOCS/recoll" -n 20 "$peer" >/dev/null 2>&1 || true
    echo $((($(now_ns) - s) / 1000)) >>"$TMP/q.peer"
  done
  local o50 o99 p50 p99
  o50=$(awk '{print $1/1000}' "$TMP/q.ours" | percentile 50)
  o99=$(awk '{print $1/1000}' "$TMP/q.ours" | percentile 99)
  p50=$(awk '{print $1/1000}' "$TMP/q.peer" | percentile 50)
  p99=$(awk '{print $1/1000}' "$TMP/q.peer" | percentile 99)
  emit "| $label | $(fmt "$o50") / $(fmt "$o99") ms | $(fmt "$p50") / $(fmt "$p99") ms | **$(ratio "$o50" "$p50")x** / $(ratio "$o99" "$p99")x |"
}
emit ""
emit "| query (p50 / p99) | ours | recoll | ours / recoll |"
emit "|---|---|---|---|"
query_row "a rare word (zq17x)" zq17x -- zq17x
query_row "a common word (budget)" budget -- budget
query_row "a phrase (\"report project\")" '"report project"' -- '"report project"'
query_row "a word with a category (budget, documents)" --category document budget -- "budget rclcat:text"

# Every known word, per format: ours all; recoll's a sample of each.
"$BUILD/contents_bench" found "$DOCS/root" "$DOCS/index" <"$DOCS/list.tsv" >"$DOCS/found.ours"
sample=$([[ $QUICK == 1 ]] && echo 5 || echo 20)
: >"$DOCS/found.peer"
for format in $(cut -f2 "$DOCS/list.tsv" | sort -u); do
  found=0 asked=0
  while IFS=$'\t' read -r path _ word; do
    asked=$((asked + 1))
    if recollq -c "$DOCS/recoll" -b "$word" 2>/dev/null | grep -qF "$DOCS/root/$path"; then
      found=$((found + 1))
    fi
  done < <(awk -F'\t' -v f="$format" '$2 == f' "$DOCS/list.tsv" | head -n "$sample")
  echo "$format $found $asked" >>"$DOCS/found.peer"
done
# Real text nobody here wrote: Debian's own documentation, decompressed.
if [[ ${QUARN_BENCH_DEBIAN_DOCS:-1} == 1 ]]; then
  mkdir -p "$DOCS/debian/index" "$DOCS/debian/recoll"
  cp -r /usr/share/doc "$DOCS/debian/root"
  gunzip -rq "$DOCS/debian/root" 2>/dev/null || true
  chmod -R a+rX "$DOCS/debian"
  dfiles=$(find "$DOCS/debian/root" -type f | wc -l)
  dkb=$(du -sk "$DOCS/debian/root" | cut -f1)
  sed "s|$DOCS/root|$DOCS/debian/root|; s|$DOCS/recoll/xapiandb|$DOCS/debian/recoll/xapiandb|" \
    "$DOCS/recoll/recoll.conf" >"$DOCS/debian/recoll/recoll.conf"
  start=$(now_ns)
  "$BUILD/contents_bench" index "$DOCS/debian/root" "$DOCS/debian/index" 1 >/dev/null
  d_ours=$(awk -v s="$start" -v e="$(now_ns)" 'BEGIN {print (e-s)/1e9}')
  start=$(now_ns)
  recollindex -c "$DOCS/debian/recoll" >"$DOCS/debian/recoll.log" 2>&1 || die "recollindex failed"
  d_peer=$(awk -v s="$start" -v e="$(now_ns)" 'BEGIN {print (e-s)/1e9}')
  emit ""
  emit "Debian's documentation on this machine (\`/usr/share/doc\` copied and decompressed: $dfiles files, $dkb KiB, mostly changelogs, copyright files and HTML):"
  emit ""
  emit "| | ours | recoll | ours / recoll |"
  emit "|---|---|---|---|"
  emit "| indexing time | $(fmt "$d_ours" 2) s | $(fmt "$d_peer" 2) s | **$(ratio "$d_ours" "$d_peer")x** |"
  dk_ours=$(du -sk "$DOCS/debian/index" | cut -f1)
  dk_peer=$(du -sk "$DOCS/debian/recoll/xapiandb" | cut -f1)
  emit "| index size | $dk_ours KiB | $dk_peer KiB | **$(ratio "$dk_ours" "$dk_peer")x** |"
  DOCS_SAVED=$DOCS
  DOCS=$DOCS/debian
  emit ""
  emit "| query (p50 / p99) | ours | recoll | ours / recoll |"
  emit "|---|---|---|---|"
  query_row "a rare word (reproducibly)" reproducibly -- reproducibly
  query_row "a common word (license)" license -- license
  DOCS=$DOCS_SAVED
fi
emit ""
emit "The known words found, per format (ours: every document; recoll: the first $sample of each format):"
emit ""
emit "| format | ours found / expected | recoll found / asked |"
emit "|---|---|---|"
while read -r format found expected; do
  peer=$(awk -v f="$format" '$1 == f {print $2 " / " $3}' "$DOCS/found.peer")
  emit "| $format | $found / $expected | ${peer:--} |"
done <"$DOCS/found.ours"
emit ""
rm -rf "$DOCS"
fi

# --- 9. what files say of themselves ----------------------------------------
if want 9; then
log "9/9 files' properties against exiftool and ffprobe"
PROPS=$TMP/props
mkdir -p "$PROPS/photos" "$PROPS/media"
nphotos=${QUARN_BENCH_PHOTOS:-$([[ $QUICK == 1 ]] && echo 1500 || echo 10000)}
nsongs=${QUARN_BENCH_SONGS:-$([[ $QUICK == 1 ]] && echo 300 || echo 2000)}
nvideos=$((nsongs / 10))
"$BUILD/properties_bench" make "$PROPS/photos" "$nphotos" >"$PROPS/made.txt"
# One tagged song of each kind and a short video, copied under other names:
# reading the tags costs the same for every copy.
ffmpeg -v error -f lavfi -i "sine=frequency=440:duration=3" \
  -metadata title="Harbour Lights" -metadata artist="Quay Band" \
  -metadata album="Tides" -metadata date=2019 -metadata track=3 \
  -id3v2_version 3 "$PROPS/song.mp3"
ffmpeg -v error -f lavfi -i "sine=frequency=440:duration=3" \
  -metadata title="Harbour Lights" -metadata artist="Quay Band" \
  -metadata album="Tides" -metadata date=2019 "$PROPS/song.flac"
ffmpeg -v error -f lavfi -i "testsrc=size=320x240:rate=10:duration=2" \
  -c:v libx264 -threads 1 -pix_fmt yuv420p "$PROPS/clip.mp4"
for ((i = 0; i < nsongs; i++)); do
  if ((i % 2)); then cp "$PROPS/song.flac" "$PROPS/media/song$i.flac"
  else cp "$PROPS/song.mp3" "$PROPS/media/song$i.mp3"; fi
done
for ((i = 0; i < nvideos; i++)); do cp "$PROPS/clip.mp4" "$PROPS/media/clip$i.mp4"; done
chmod -R a+rX "$PROPS"
# The text decoders read at idle CPU and I/O priority; the peers run at the
# same, so a busy machine slows both alike.
idle=(chrt --idle 0 nice -n 19 ionice -c 3)
props_row() { # label folder
  local label=$1 dir=$2 ours=() peer=() files
  files=$(find "$dir" -type f | wc -l)
  sync
  for ((r = 0; r < CMD_REPS; r++)); do
    ours+=("$("$BUILD/properties_bench" read "$dir"/* | awk '{print $1}')")
    local start=$(now_ns)
    "${idle[@]}" exiftool -fast -json -r "$dir" >/dev/null 2>&1 || true
    peer+=("$(awk -v s="$start" -v e="$(now_ns)" 'BEGIN {print (e-s)/1e9}')")
  done
  local o p
  o=$(printf '%s\n' "${ours[@]}" | median)
  p=$(printf '%s\n' "${peer[@]}" | median)
  emit "| $label ($files files) | $(fmt "$o" 2) s | $(fmt "$p" 2) s | **$(ratio "$o" "$p")x** | 0.5x |"
}
emit "## 9. What files say of themselves"
emit ""
emit "Photos made by \`properties_bench make\` ($(tr '\n' ' ' <"$PROPS/made.txt"| sed 's/ $//'): kind and count; 320x240, EXIF with make, model, lens, date and orientation; the RAWs are DNGs with a preview), and $nsongs songs (MP3 with ID3v2, FLAC with Vorbis comments) and $nvideos videos (H.264 in MP4) made with ffmpeg. Ours: \`properties_bench read\`, one text decoder reading each file as the indexer asks it (an extract request a file, one after another; the decoder's start, once per pool, left out); exiftool: one \`exiftool -fast -json -r\` over the folder; ffprobe: one \`ffprobe -show_format\` a file, as it reads one file. All at idle priority, medians of $CMD_REPS runs."
emit ""
emit "| files | ours | peer | ours / peer | goal |"
emit "|---|---|---|---|---|"
props_row "photos against exiftool" "$PROPS/photos"
props_row "songs and videos against exiftool" "$PROPS/media"
ours=() peer=()
for ((r = 0; r < CMD_REPS; r++)); do
  ours+=("$("$BUILD/properties_bench" read "$PROPS"/media/* | awk '{print $1}')")
  start=$(now_ns)
  for f in "$PROPS"/media/*; do
    "${idle[@]}" ffprobe -v error -show_format "$f" >/dev/null 2>&1 || true
  done
  peer+=("$(awk -v s="$start" -v e="$(now_ns)" 'BEGIN {print (e-s)/1e9}')")
done
o=$(printf '%s\n' "${ours[@]}" | median)
p=$(printf '%s\n' "${peer[@]}" | median)
emit "| songs and videos against ffprobe ($((nsongs + nvideos)) files) | $(fmt "$o" 2) s | $(fmt "$p" 2) s | **$(ratio "$o" "$p")x** | 1x |"
emit ""
rm -rf "$PROPS"
fi

# --- 10. the long storm against a running serve (only when asked for) -------
if want 10; then
log "10 the index of a running serve under a 10-minute storm"
STORM_USERS=(quarnstorm-a quarnstorm-b)
for u in "${STORM_USERS[@]}"; do
  id "$u" >/dev/null 2>&1 ||
    useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$u"
done
SERVE_STORM_SECONDS=${QUARN_BENCH_STORM_SECONDS:-600}
emit "## 10. The index of a running serve under a storm"
emit ""
emit "\`bench/serve_storm.py\`: \`webapi-host serve\` (4 workers) on a share of about 2,000 names in folders of two accounts (${STORM_USERS[*]}; 0700, 0711, 0750 and 0755 folders, names in NFC and NFD), one token for each, the index on a 256 MiB tmpfs. For ${SERVE_STORM_SECONDS} s: a random storm of changes (creates, writes, deletes, renames, moves of files and folders in and out of the share, chmods, hard and symbolic links, mtimes set back), 200 keep-alive connections asking \`/search\` and \`/list\` as the two accounts, the indexer killed with SIGKILL 20 times at even intervals, and the index's tmpfs filled midway for 30 s, and on until an answer says \`disk_full\` (at most 120 s); every second one new name, timed until \`/search\` shows it. After the storm, with the load still on: the time until the index equals a walk of the filesystem as each account (every name the storm made, through \`/search\` pages as the account, against a walk in a child with the account's identity; a file that has had several names by its kind). Goal: equal within 60 s for both."
emit ""
emit "| storm | changes | names at the end | kills | full disks | stale: disk_full seen | requests (errors) | equal after the storm | a new name until visible, p50 / p99 |"
emit "|---|---|---|---|---|---|---|---|---|"
python3 "$HERE/serve_storm.py" "$HOSTBIN" "$TMP/storm" "${STORM_USERS[@]}" \
  "$SERVE_STORM_SECONDS" 200 20 >>"$OUT" 2>"$TMP/serve-storm.err" ||
  emit "(not equal: $(tail -c 1500 "$TMP/serve-storm.err" | tr '\n' ' '))"
emit ""
fi

# Only a whole run replaces the committed table; a partial or quick one goes
# beside it, untracked.
mkdir -p "$HERE/results"
if [[ $QUICK == 0 && -z ${QUARN_BENCH_SECTIONS:-} ]]; then
  cp "$OUT" "$HERE/results/latest.md"
else
  cp "$OUT" "$HERE/results/partial.md"
fi
cat "$OUT"

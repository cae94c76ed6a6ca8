#!/usr/bin/env bash
# Runs every benchmark and prints one markdown table of ratios on stdout and
# into bench/results/latest.md. Each ratio is measured side by side in one
# run. Needs root (the request figures switch identity; packages are
# installed with apt-get when missing). Traffic goes to 127.0.0.1 only.
#
#   bench/run.sh            the whole run (about 10 minutes on 2 cores)
#   QUARN_BENCH_QUICK=1 bench/run.sh   fewer repetitions, for a smoke test
#   QUARN_BENCH_SECTIONS="1 3" bench/run.sh   only those sections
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
SECTIONS=${QUARN_BENCH_SECTIONS:-1 2 3}  # which of the three to run
if [[ $QUICK == 1 ]]; then REPS=2 CMD_REPS=1 DURATION=3; else REPS=5 CMD_REPS=3; fi

log() { echo "[bench] $*" >&2; }
die() { log "error: $*"; exit 1; }

[[ $(id -u) -eq 0 ]] || die "run as root"

# --- packages ---------------------------------------------------------------
packages=(cmake ninja-build g++ pkg-config libjsoncpp-dev libbenchmark-dev
  libvips-dev libvips-tools libarchive-dev libcpp-httplib-dev
  nginx wrk time libarchive-tools imagemagick curl procps)
missing=()
for p in "${packages[@]}"; do
  [[ $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true) == "install ok installed" ]] ||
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
  webapi-host thumbnailer quarn_file_module >/dev/null
HOSTBIN=$BUILD/webapi-host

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
log "1/3 request cost against its floor"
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
fi

# --- 2. thumbnails -----------------------------------------------------------
if want 2; then
log "2/3 thumbnails"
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
emit "Pictures made at run time: 4000x3000 and 6000x4000 JPEGs (Q90), a 30-frame 1280x720 GIF (animated thumbnail, all frames). In-process: \`thumbnail_bench\`, real time, median of interleaved repetitions; ours is the file manager's \`MakeThumbnail\` (open beneath the share root, hand the descriptor to a decoder process over its socket, which checks the header, runs \`vips_thumbnail_source\` and encodes, and take the bytes back); \"decoder in-process\" is the decoder's own work called in the benchmark's process, without the socket; the floor a bare \`vips_thumbnail\` of the file and the same encode (JPEG Q80 stripped, or GIF), all with the decoder's image library settings (one worker thread, no cache). The round trip is ours less the decoder in-process. Whole commands, median wall time of $CMD_REPS interleaved runs and the largest max RSS (\`/usr/bin/time\`, which counts the decoder too): ours is \`webapi-host call --decode-time 120 --output\` (the time budget out of the way; its fixed start: loading the module, starting a decoder with its image library, and its lockdown), \`vipsthumbnail\` with the same options, and ImageMagick's \`convert -define jpeg:size=EDGExEDGE -thumbnail EDGExEDGE\` (the hint at the target size, its fastest setting). Goals: in-process at most 1.1x the floor; the round trip under 1 ms; whole command faster than both commands; max RSS at most \`vipsthumbnail\`'s. The last column (JPEGs only) runs our command with \`VIPSHOME\` pointing nowhere, so that the image library loads none of its optional format modules at start."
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
    floor_ip=$(bench_ms "$csv" "BM_BareVips/$p/$s/real_time")
    decoder_ip=$(bench_ms "$csv" "BM_DecodeInProcess/$p/$s/real_time")
    trip=$(awk -v a="$ours_ip" -v b="$decoder_ip" 'BEGIN {printf "%.2f", a-b}')
    : >"$TMP/c.ours" >"$TMP/c.vips" >"$TMP/c.im" >"$TMP/c.lean"
    for _ in $(seq "$CMD_REPS"); do
      run_cmd "$HOSTBIN" call --root "$IMG" --decode-time 120 --output "$TMP/ours.$ext" \
        QELD.Quarn.File.Thumbnail 1 get "full_path=/$pic" "size=${sizes[$s]}" animate=true >>"$TMP/c.ours"
      if [[ $ext != gif ]]; then
        run_cmd env VIPSHOME=/nonexistent "$HOSTBIN" call --root "$IMG" --decode-time 120 --output "$TMP/ours.$ext" \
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
rm -rf "$IMG"
fi

# --- 3. downloads ------------------------------------------------------------
if want 3; then
log "3/3 downloads"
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

NGINX_PORT=$(free_port 18080)
mkdir -p "$TMP/nginx"
cat >"$TMP/nginx/nginx.conf" <<EOF
worker_processes $WORKERS;
daemon off;
pid $TMP/nginx/nginx.pid;
error_log $TMP/nginx/error.log;
user nobody nogroup;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  default_type application/octet-stream;
  client_body_temp_path $TMP/nginx;
  proxy_temp_path $TMP/nginx;
  fastcgi_temp_path $TMP/nginx;
  uwsgi_temp_path $TMP/nginx;
  scgi_temp_path $TMP/nginx;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $DATA;
    location / { }
  }
}
EOF
nginx -c "$TMP/nginx/nginx.conf" -p "$TMP/nginx" &
PIDS+=($!)
wait_port "$NGINX_PORT" || die "nginx did not start: $(cat "$TMP/nginx/error.log" 2>/dev/null)"

OUR_PORT=$(free_port 19080)
TOKEN=bench$RANDOM$RANDOM
"$HOSTBIN" serve --root "$DATA" --listen "127.0.0.1:$OUR_PORT" --workers "$WORKERS" \
  --user "$LOGIN_USER" --decoder-user "$DECODER_USER" --token "$TOKEN" >"$TMP/serve.out" 2>"$TMP/serve.err" &
OUR_PID=$!
PIDS+=($OUR_PID)
wait_port "$OUR_PORT" || die "webapi-host serve did not start: $(cat "$TMP/serve.err")"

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

# Sanity: both serve the same bytes.
for f in /small/f000.bin; do
  cmp -s <(curl -sf "http://127.0.0.1:$NGINX_PORT$f") "$DATA$f" || die "nginx serves $f wrong"
  cmp -s <(curl -sf "http://127.0.0.1:$OUR_PORT$(our_path "$f")") "$DATA$f" ||
    die "webapi-host serve serves $f wrong: $(curl -s "http://127.0.0.1:$OUR_PORT$(our_path "$f")" | head -c 300)"
done

# wrk script: which paths to ask for, and a machine-readable summary.
cat >"$TMP/load.lua" <<'EOF'
local mode = os.getenv("LOAD_MODE")
local prefix = os.getenv("LOAD_PREFIX") or ""
local suffix = os.getenv("LOAD_SUFFIX") or ""
local counter = 0
local big = tonumber(os.getenv("LOAD_BIG"))
local chunk = 65536
request = function()
  counter = counter + 1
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
  io.write(string.format("RESULT %d %d %d %d\n", summary.requests, summary.bytes,
    summary.duration, e.connect + e.read + e.write + e.status + e.timeout))
end
EOF

# One load run: prints "requests/s bytes/s errors".
load() { # port mode prefix suffix
  local out
  out=$(LOAD_BIG=$(stat -c %s "$DATA/big.bin") LOAD_MODE=$2 LOAD_PREFIX=$3 LOAD_SUFFIX=$4 timeout $((DURATION + 60)) \
    wrk -t "$WORKERS" -c "$WORKERS" -d "${DURATION}s" --timeout 30s \
    -s "$TMP/load.lua" "http://127.0.0.1:$1" 2>&1) || die "wrk failed: $out"
  echo "$out" | awk '/^RESULT/ {printf "%.1f %.0f %d\n", $2/($4/1e6), $3/($4/1e6), $5}'
}

emit "### Over HTTP on loopback"
emit ""
emit "\`webapi-host serve --workers $WORKERS\` (each request a File download through the module: check, identity switch, file manager, post-action fork) against Debian's nginx with \`worker_processes $WORKERS\`, \`sendfile on\`, serving the same folder; wrk with $WORKERS connections and threads, ${DURATION}s a load, the median of $((QUICK == 1 ? 1 : 3)) rounds in which the servers take turns, all to 127.0.0.1. Ranges are random 64 KiB-aligned 64 KiB ranges of the 1 GiB file. Goals: 1 GiB file at least 0.8x nginx's throughput, 4 KiB files at least 0.25x nginx's requests per second."
emit ""
emit "| load | ours | nginx | ours / nginx | errors ours / nginx |"
emit "|---|---|---|---|---|"
# A what-if for the 4 KiB figure, ours only, with a server of its own
# started now so that all loads of a round run side by side: an image
# library that loads none of its optional format modules (VIPSHOME pointing
# nowhere), which leaves the workers fewer mappings to copy at each fork.
start_what_if() { # variable-for-the-port env...
  local var=$1 port
  shift
  port=$(free_port $((OUR_PORT + 1 + ${#PIDS[@]})))
  env "$@" "$HOSTBIN" serve --root "$DATA" --listen "127.0.0.1:$port" --workers "$WORKERS" \
    --user "$LOGIN_USER" --decoder-user "$DECODER_USER" --token "$TOKEN" >/dev/null 2>"$TMP/serve-$port.err" &
  PIDS+=($!)
  wait_port "$port" || die "webapi-host serve ($*) did not start: $(cat "$TMP/serve-$port.err")"
  printf -v "$var" %s "$port"
}
start_what_if LEAN_PORT VIPSHOME=/nonexistent

# Rounds of loads, each server in turn within a round; the figure is the
# median over rounds. Prints "requests/s bytes/s errors" per server, in
# the order given.
rounds() { # mode rounds port...
  local mode=$1 n=$2 r port
  shift 2
  for port in "$@"; do : >"$TMP/round-$port"; done
  for r in $(seq "$n"); do
    for port in "$@"; do
      if [[ $port == "$NGINX_PORT" ]]; then
        load "$port" "$mode" "" "" >>"$TMP/round-$port"
      else
        load "$port" "$mode" "$OUR_PREFIX" "$OUR_SUFFIX" >>"$TMP/round-$port"
      fi
    done
  done
  for port in "$@"; do
    echo "$(cut -d' ' -f1 "$TMP/round-$port" | median) $(cut -d' ' -f2 "$TMP/round-$port" | median) $(awk '{e+=$3} END {print e+0}' "$TMP/round-$port")"
  done
}
ROUNDS=$((QUICK == 1 ? 1 : 3))
rounds big "$ROUNDS" "$NGINX_PORT" "$OUR_PORT" >"$TMP/rounds"
{ read -r n_rps n_bps n_err; read -r o_rps o_bps o_err; } <"$TMP/rounds"
emit "| 1 GiB file | $(fmt "$(awk -v b="$o_bps" 'BEGIN {print b/1e6}')") MB/s | $(fmt "$(awk -v b="$n_bps" 'BEGIN {print b/1e6}')") MB/s | **$(ratio "$o_bps" "$n_bps")x** | $o_err / $n_err |"
rounds small "$ROUNDS" "$NGINX_PORT" "$OUR_PORT" "$LEAN_PORT" >"$TMP/rounds"
{ read -r n_rps n_bps n_err; read -r o_rps o_bps o_err; read -r l_rps l_bps l_err; } <"$TMP/rounds"
SMALL_RPS=$o_rps
emit "| 4 KiB files | $(fmt "$o_rps") req/s | $(fmt "$n_rps") req/s | **$(ratio "$o_rps" "$n_rps")x** | $o_err / $n_err |"
emit "| 4 KiB files, what if: no optional image modules | $(fmt "$l_rps") req/s | $(fmt "$n_rps") req/s | $(ratio "$l_rps" "$n_rps")x | $l_err / $n_err |"
rounds range "$ROUNDS" "$NGINX_PORT" "$OUR_PORT" >"$TMP/rounds"
{ read -r n_rps n_bps n_err; read -r o_rps o_bps o_err; } <"$TMP/rounds"
emit "| 64 KiB ranges | $(fmt "$o_rps") req/s | $(fmt "$n_rps") req/s | **$(ratio "$o_rps" "$n_rps")x** | $o_err / $n_err |"

# Zips through the front, to curl.
for dir in small bigstored; do
  bytes=$(du -sb --apparent-size "$DATA/$dir" | cut -f1)
  s=$(now_ns)
  curl -sf -o /dev/null "http://127.0.0.1:$OUR_PORT$(our_path "/$dir")" || die "zip of $dir over HTTP failed"
  e=$(now_ns)
  emit "| zip of /$dir (one request, curl) | $(fmt "$(awk -v n="$bytes" -v t=$((e - s)) 'BEGIN {print n/(t/1e9)/1e6}')") MB/s of input | | | |"
done
emit ""

# The design's floor for small files: each worker serves one request at a
# time and each request costs at least the floor of section 1 (lookups,
# switch and back, one fork) in a process of the worker's size.
if [[ -z $FLOOR10 ]]; then
  "$BUILD/request_bench" --rss_mb=10 --user=$LOGIN_USER --benchmark_filter='BM_Floor/' \
    --benchmark_repetitions=$REPS --benchmark_min_time=0.2 \
    --benchmark_report_aggregates_only=true --benchmark_format=csv >"$TMP/floor.csv" 2>/dev/null
  FLOOR10=$(bench_ms "$TMP/floor.csv" BM_Floor/real_time)
fi
worker_rss=$(ps -o rss= --ppid "$OUR_PID" 2>/dev/null | sort -n | tail -1 || true)
per_request=$(awk -v w="$WORKERS" -v r="$SMALL_RPS" 'BEGIN {printf "%.3f", w/r*1000}')
emit "4 KiB files against the design's floor: each worker serves one request at a time, so a request takes $(fmt "$per_request" 2) ms of a worker ($WORKERS workers / our req/s); the floor of a request (section 1's floor at 10 MiB resident, the workers' size being ${worker_rss:-?} KiB) is $(fmt "$FLOOR10" 2) ms, so we are at **$(ratio "$per_request" "$FLOOR10")x** the floor, and the floor alone would allow $(fmt "$(awk -v w="$WORKERS" -v f="$FLOOR10" 'BEGIN {print w/f*1000}')") req/s."
emit ""
fi

cp "$OUT" "$HERE/results/latest.md" 2>/dev/null || { mkdir -p "$HERE/results"; cp "$OUT" "$HERE/results/latest.md"; }
cat "$OUT"

#!/bin/sh
# SPDX-License-Identifier: AGPL-3.0-or-later
# The update benchmark: this build packed by scripts/make-update (stripped), served from
# 127.0.0.1, fetched and checked by the updater (download, SHA-256, signed statement, unpack
# with its member checks), against `curl -o`, `sha256sum` and `tar -xzf` of the same file.
# Best of two. A measurement: it never fails on the figures.
#
#   bench/update.sh [build-folder]
set -eu

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
tool="$build/bench/update_bench"
[ -x "$tool" ] || { echo "bench: $tool is missing; build first" >&2; exit 1; }

work=$(mktemp -d)
server=""
trap '[ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$work"' EXIT INT TERM
now() { date +%s.%N; }
get() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }

openssl genpkey -algorithm ed25519 -out "$work/key.pem"
public=$(openssl pkey -in "$work/key.pem" -pubout -outform DER | tail -c 32 | base64 -w0)
mkdir "$work/files"
node -e '
const http = require("http"), fs = require("fs"), path = require("path");
const dir = process.argv[1];
const s = http.createServer((req, res) => {
  const f = path.join(dir, path.basename(decodeURIComponent(req.url)));
  if (!fs.existsSync(f)) { res.writeHead(404); res.end(); return; }
  res.writeHead(200, { "Content-Length": fs.statSync(f).size });
  fs.createReadStream(f).pipe(res);
});
s.listen(0, "127.0.0.1", () => console.log(s.address().port));
' "$work/files" > "$work/port" &
server=$!
while [ ! -s "$work/port" ]; do sleep 0.1; done
base="http://127.0.0.1:$(cat "$work/port")"
BRAND_UPDATE_KEYS="$public" "$here/../scripts/make-update" "$build" 0.0.2 "$work/key.pem" "$work/files" "$base" > "$work/fields.json"
file=$(ls "$work/files")
size_mb=$(du -m "$work/files/$file" | awk '{ print $1 }')
mkdir "$work/peer-out"
name=$("$build/velmorant-brand" name "$build/brand.json")
HOME="$work" "$tool" "$work/fields.json" "$public" "$name" "$work/ours" > "$work/ours.txt"
unpacked_mb=$(du -sm "$work/ours/updates/0.0.2" | awk '{ print $1 }')

peer=""
for pass in 1 2; do
  rm -rf "$work/peer-out" "$work/peer.tar.gz" && mkdir "$work/peer-out"
  start=$(now)
  curl -s -o "$work/peer.tar.gz" "$base/$file"
  sha256sum "$work/peer.tar.gz" > /dev/null
  tar -xzf "$work/peer.tar.gz" -C "$work/peer-out"
  end=$(now)
  peer=$(awk -v a="$start" -v b="$end" -v best="$peer" 'BEGIN { t = b - a; if (best == "" || t < best) best = t; print best }')
done

echo "Update benchmark: $file, $size_mb MB, $unpacked_mb MB unpacked, from 127.0.0.1 (best of two)"
awk -v ours="$(get fetch_s "$work/ours.txt")" -v peer="$peer" 'BEGIN {
  printf "  %-48s %8.3f s\n", "updater: download, SHA-256, statement, unpack", ours
  printf "  %-48s %8.3f s\n", "curl -o, sha256sum, tar -xzf", peer
  r = ours / peer
  printf "  updater / curl + sha256sum + tar:   %5.2f  (goal: at most 1.0)\n", r
  print (r <= 1.0 ? "Goal met: the updater is as fast as the tools one after another." \
                  : "Goal NOT met: the updater is slower than the tools one after another.")
}'

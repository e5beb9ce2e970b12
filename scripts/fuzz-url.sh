#!/bin/sh
# Builds the URL fuzz targets with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) in their own build directory and runs each one
# for a bounded time. Usage: scripts/fuzz-url.sh [seconds-per-target] [build-dir]
set -eu
seconds="${1:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${2:-$root/build-fuzz}"
conformance="$root/tests/url/data"

mkdir -p "$build"
# The clang build is long and chatty: its output goes to a log, shown on failure.
if ! { cmake -S "$root" -B "$build" -G Ninja \
         -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
         -DZELVORA_FUZZ=ON -DZELVORA_BUILD_TESTS=OFF -DZELVORA_BUILD_BENCH=OFF &&
       cmake --build "$build" --target fuzz_url_parse fuzz_urlpattern -j2; } >"$build/build.log" 2>&1; then
  tail -n 40 "$build/build.log"
  exit 1
fi

# Seed corpora: the inputs of the public conformance data.
corpus="$build/fuzz/url/corpus"
mkdir -p "$corpus/parse" "$corpus/pattern"
if [ -f "$conformance/url/urltestdata.json" ] && command -v python3 >/dev/null; then
  python3 - "$conformance" "$corpus" <<'PY'
import json, os, sys, hashlib
conf, corpus = sys.argv[1], sys.argv[2]
def put(d, s):
    b = s.encode('utf-8', 'surrogatepass')
    open(os.path.join(corpus, d, hashlib.sha1(b).hexdigest()), 'wb').write(b)
for c in json.load(open(os.path.join(conf, 'url/urltestdata.json'))):
    if isinstance(c, dict): put('parse', c['input'])
# Hosts for the IDNA path: deviation characters, bidi, joiners, emoji,
# full-width dots, A-labels good and bad, percent-encoded forbidden code points.
for h in ['\u00fc-', '\u00df\u2615', '\u05d0a', 'a\u200db', '\u0915\u094d\u200d', 'xn--zca', 'xn--a',
          'XN--ls8h', '\uff58\uff4e--zca', 'a\u3002b\uff0ec', 'good.com%00\u00fc', '%ef%bc%85', '\u1e9e',
          '\u0627\u0661', '\u00e9' * 58, '\u03c2.\u03a3', '0x7f.1', '\uff10\uff58\uff17\uff46.1']:
    put('parse', h)
    put('parse', 'http://' + h + '/')
for c in json.load(open(os.path.join(conf, 'urlpattern/urlpatterntestdata.json'))):
    p = c['pattern'][0] if c['pattern'] else ''
    u = next((i for i in c.get('inputs', []) if isinstance(i, str)), 'https://example.com/')
    if isinstance(p, str): put('pattern', p + '\0' + u)
    elif isinstance(p, dict) and 'pathname' in p: put('pattern', p['pathname'] + '\0' + u)
PY
fi

status=0
for t in parse pattern; do
  bin="$build/fuzz/url/fuzz_url_parse"
  [ $t = pattern ] && bin="$build/fuzz/url/fuzz_urlpattern"
  log="$build/fuzz/url/$t.log"
  # libFuzzer reports every new input; keep that in a log and print its end only.
  if "$bin" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
       -artifact_prefix="$build/fuzz/url/" "$corpus/$t" >"$log" 2>&1; then
    echo "fuzz $(basename "$bin"): ${seconds}s, $(grep -o 'Done [0-9]* runs' "$log" | tail -n 1), no finding"
  else
    echo "fuzz $(basename "$bin"): FAILED (full log: $log)"
    tail -n 40 "$log"
    status=1
  fi
done
exit $status

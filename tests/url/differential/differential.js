// Differential test of the URL parser, the form-urlencoded codec and the URL
// Pattern matcher against independent implementations: npm whatwg-url (the URL
// Standard's reference implementation, IDNA from tr46) and urlpattern-polyfill.
//
//   node differential.js <url_oracle_driver> <conformance-data-dir>
//   node differential.js <url_oracle_driver> --scan-code-points
//
// Cases come from a seeded grammar of URLs, from mutations of the WPT inputs
// and from form and pattern generators. Environment: ZELVORA_URL_DIFF_SEED
// (default 1), ZELVORA_URL_DIFF_COUNT (URL cases, default 40000; the others
// scale with it). Differences that come only from the Unicode versions of ICU
// and tr46 are counted against unicode_table_differences.json, by code point
// and reason; every other difference fails the run.
"use strict";
const fs = require("fs");
const path = require("path");
const { spawnSync } = require("child_process");

function requireOracle(name) {
  try {
    return require(path.join(__dirname, "node_modules", name));
  } catch (e) {
    console.error(`differential: ${name} is not installed; run scripts/setup.sh (npm ci in ${__dirname})`);
    process.exit(2);
  }
}
const whatwg = requireOracle("whatwg-url");
const { URLPattern } = requireOracle("urlpattern-polyfill");

const [driver, dataDir] = process.argv.slice(2);
if (!driver || !dataDir) {
  console.error("usage: differential.js <url_oracle_driver> <conformance-data-dir | --scan-code-points>");
  process.exit(2);
}

// ---------------------------------------------------------------------------
// Running our side: one JSON case per line in, one answer per line out.

function runDriver(cases) {
  const input = cases.map((c) => JSON.stringify(c)).join("\n") + "\n";
  const r = spawnSync(driver, { input, maxBuffer: 1 << 30 });
  if (r.status !== 0) {
    console.error(`differential: driver failed (status ${r.status}, signal ${r.signal})\n${r.stderr}`);
    process.exit(1);
  }
  const lines = r.stdout.toString("utf8").split("\n");
  return cases.map((_, i) => JSON.parse(lines[i]));
}

// ---------------------------------------------------------------------------
// The reference side.

const URL_FIELDS = ["href", "origin", "protocol", "username", "password", "host", "hostname", "port",
                    "pathname", "search", "hash"];

function refUrl(input, base) {
  try {
    const u = base === null ? new whatwg.URL(input) : new whatwg.URL(input, base);
    const out = {};
    for (const f of URL_FIELDS) out[f] = u[f];
    return out;
  } catch {
    return { failure: true };
  }
}

function refForm(query) {
  // The constructor drops one leading "?"; the codec itself does not.
  const params = new whatwg.URLSearchParams("?" + query);
  return { pairs: [...params], serialized: params.toString() };
}

const PATTERN_COMPONENTS = ["protocol", "username", "password", "hostname", "port", "pathname", "search", "hash"];

function refPattern(c) {
  let p;
  try {
    p = c.base === null ? new URLPattern(c.pattern) : new URLPattern(c.pattern, c.base);
  } catch {
    return { error: true };
  }
  const out = {};
  for (const k of PATTERN_COMPONENTS) out[k] = p[k];
  out.matches = c.inputs.map((input) => {
    let m;
    try {
      m = p.exec(input);
    } catch {
      return "error";
    }
    if (!m) return null;
    const r = {};
    for (const k of PATTERN_COMPONENTS) {
      const groups = {};
      for (const [name, value] of Object.entries(m[k].groups)) groups[name] = value === undefined ? null : value;
      r[k] = { input: m[k].input, groups };
    }
    return r;
  });
  return out;
}

// Deep equality with object keys in any order.
function same(a, b) {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const ka = Object.keys(a), kb = Object.keys(b);
  if (ka.length !== kb.length) return false;
  return ka.every((k) => Object.prototype.hasOwnProperty.call(b, k) && same(a[k], b[k]));
}

// ---------------------------------------------------------------------------
// Known Unicode table differences (ICU 72 against tr46's newer tables).

const tableList = JSON.parse(fs.readFileSync(path.join(__dirname, "unicode_table_differences.json"), "utf8"));
const tableRanges = [];
for (const g of tableList.groups) {
  for (const r of g.code_points) {
    const [lo, hi] = r.split("-").map((h) => parseInt(h, 16));
    tableRanges.push({ lo, hi: hi === undefined ? lo : hi, reason: g.reason });
  }
}
function tableReason(cp) {
  for (const r of tableRanges) if (cp >= r.lo && cp <= r.hi) return r.reason;
  return null;
}

// Percent-decodes what can be decoded, so that encoded host code points count too.
function looseDecode(s) {
  const bytes = Buffer.from(s, "utf8");
  const out = [];
  for (let i = 0; i < bytes.length; i++) {
    const h = (k) => "0123456789abcdefABCDEF".includes(String.fromCharCode(bytes[k] || 0));
    if (bytes[i] === 0x25 && i + 2 < bytes.length && h(i + 1) && h(i + 2)) {
      out.push(parseInt(String.fromCharCode(bytes[i + 1], bytes[i + 2]), 16));
      i += 2;
    } else out.push(bytes[i]);
  }
  return Buffer.from(out).toString("utf8");
}

// A URL difference is a table difference when the input holds a listed code
// point and the two sides differ only in the host (or in success, which the
// host decides): every component that does not hold the host must agree.
function urlTableReason(c, ours, ref) {
  if (!ours.failure && !ref.failure) {
    for (const f of ["protocol", "username", "password", "port", "pathname", "search", "hash"])
      if (ours[f] !== ref[f]) return null;
  }
  const noTabs = (t) => t.replace(/[\t\n\r]/g, "");
  for (const text of [c.url, c.base || "", looseDecode(noTabs(c.url)), looseDecode(noTabs(c.base || ""))]) {
    for (const ch of text) {
      const reason = tableReason(ch.codePointAt(0));
      if (reason) return reason;
    }
  }
  return null;
}

// whatwg-url 14.1.1's authority state loses track of its buffer after a
// code point outside the BMP in the user information: it writes U+FFFD and
// drops what follows (fixed in whatwg-url 17, which follows a later standard
// than our WPT copy, so we stay on 14.1.1). Such a difference is the
// reference's fault only when nothing but the user information differs.
const REFERENCE_USERINFO_REASON =
  "whatwg-url 14.1.1 mis-encodes user information after a code point outside the BMP";
function referenceBugReason(c, ours, ref) {
  if (ours.failure || ref.failure) return null;
  for (const f of URL_FIELDS)
    if (!["href", "username", "password"].includes(f) && ours[f] !== ref[f]) return null;
  // The user information may come from the input or from the base.
  const astralUserinfo = (text) => {
    const at = text.lastIndexOf("@");
    return at >= 0 && /[\u{10000}-\u{10FFFF}]/u.test(text.slice(0, at));
  };
  if (!astralUserinfo(c.url) && !astralUserinfo(c.base || "")) return null;
  return ref.username + ref.password !== ours.username + ours.password ? REFERENCE_USERINFO_REASON : null;
}

function patternTableReason(c) {
  for (const text of [c.pattern, c.base || "", ...c.inputs]) {
    for (const ch of looseDecode(text)) {
      const reason = tableReason(ch.codePointAt(0));
      if (reason) return reason;
    }
  }
  return null;
}

// ---------------------------------------------------------------------------
// Generators.

let seed = Number(process.env.ZELVORA_URL_DIFF_SEED || 1) >>> 0;
function rnd() {
  // mulberry32
  seed = (seed + 0x6d2b79f5) >>> 0;
  let t = seed;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const int = (n) => Math.floor(rnd() * n);
const pick = (a) => a[int(a.length)];
const chance = (p) => rnd() < p;
const times = (n, f) => Array.from({ length: n }, f);
// Inserts `piece` at a random code point boundary of `s` (never inside a surrogate pair).
function insertAnywhere(s, piece) {
  const chars = [...s];
  chars.splice(int(chars.length + 1), 0, piece);
  return chars.join("");
}

function oddCase(s) {
  return chance(0.5) ? s : [...s].map((ch) => (chance(0.5) ? ch.toUpperCase() : ch.toLowerCase())).join("");
}

const SPECIAL = ["http", "https", "ws", "wss", "ftp", "file"];
const NON_SPECIAL = ["foo", "sc", "mailto", "data", "javascript", "blob", "a+b.c-d", "git+ssh", "urn", "about"];

// Pieces of internationalised hosts: mapped letters, deviation characters,
// emoji, bidi text, joiners, full-width dots and letters, combining marks.
const IDN_PIECES = [
  "ü", "é", "É", "ß", "ẞ", "ς", "Σ", "σ", "ﬀ", "İ", "ǅ", "ⓐ", "¹", "½", "℡", "Ⅻ", "㍱", "ü", "ñ",
  "☕", "😀", "🇩🇪", "👨\u200D👩\u200D👧", "☃", "\u2764\uFE0F",
  "א", "ב", "ש", "ا", "ب", "١", "۱", "٠", "\u05D0\u05D1", "\u0627\u0644", "\u200F", "\u200E",
  "\u200C", "\u200D", "क्\u200D", "क्\u200C", "\u094D", "\u0301", "\u00AD", "\u034F", "\uFE0F",
  "。", "．", "｡", "Ａ", "ｘｎ－－", "ＸＮ--", "０", "１２７", "％", "／", "：", "＠", "\uFFFD", "\u2028",
  "ᏸ", "Ᏸ", "ǈ", "ȿ", "ꭰ", "𐐀", "中文", "日本", "한국", "ไทย", "हिन्दी", "ελλάδα", "рф", "xn--",
];
const CODE_POINT_RANGES = [[0xa0, 0x24f], [0x370, 0x52f], [0x590, 0x6ff], [0x900, 0x97f], [0xe00, 0xe7f],
  [0x1100, 0x11ff], [0x1e00, 0x1fff], [0x2000, 0x2bff], [0x3000, 0x30ff], [0x4e00, 0x4e80], [0xac00, 0xac80],
  [0xfb00, 0xfdff], [0xfe00, 0xfe6f], [0xff00, 0xffef], [0x10400, 0x1044f], [0x1d400, 0x1d7ff],
  [0x1f000, 0x1faff], [0xe0000, 0xe007f], [0xe000, 0xe010], [0xfdd0, 0xfdef], [0x2f800, 0x2fa1f]];
function randomCodePoint() {
  const [lo, hi] = pick(CODE_POINT_RANGES);
  return String.fromCodePoint(lo + int(hi - lo + 1));
}
const ASCII_LABELS = ["example", "com", "EXAMPLE", "a-b", "-x", "x-", "a--b", "xn--zca", "xn--ls8h", "xn--",
  "xn--a", "xn---3ya", "xn--ab-uyc", "xn--nxasmq6b", "XN--ZCA", "xn--mnchen-3ya", "localhost", "0", "a_b", "a*b",
  "www", "1", "0x1", "09", "a", "z", "xn--a-zhc", "xn--ss-", "a".repeat(64)];
const FORBIDDEN = [" ", "#", "%", "/", ":", "<", ">", "?", "@", "[", "\\", "]", "^", "|", "\u0000", "\u0001",
  "\u001F", "\u007F", "*", "'", "\"", "{", "}", "`", "!", "$", "&", "(", ")", "+", ",", ";", "=", "~", "\t"];

function percentEncodeSome(s) {
  return [...s].map((ch) => (chance(0.4) ? [...Buffer.from(ch, "utf8")].map((b) =>
    "%" + oddCase(b.toString(16).padStart(2, "0"))).join("") : ch)).join("");
}

function label() {
  switch (int(6)) {
    case 0: case 1: return pick(ASCII_LABELS);
    case 2: return times(1 + int(3), () => pick(IDN_PIECES)).join("");
    case 3: return times(1 + int(3), () => (chance(0.5) ? randomCodePoint() : pick("abcxyz-09"))).join("");
    case 4: return pick(ASCII_LABELS) + pick(IDN_PIECES) + (chance(0.5) ? pick(ASCII_LABELS) : "");
    default: return times(1 + int(3), () => pick(IDN_PIECES.concat(["a", "b", "-", "1"]))).join("");
  }
}

function ipv4Number() {
  const n = pick([0, 1, 7, 8, 10, 127, 255, 256, 0xffff, 0xffffff, 0xffffffff, 4294967296, int(300),
                  int(4294967296)]);
  switch (int(5)) {
    case 0: return "0" + n.toString(8);
    case 1: return pick(["0x", "0X"]) + oddCase(n.toString(16));
    case 2: return pick(["", "0x", "09", "0x0x1", "1e2", "00", "0x", "99999999999999999999"]);
    default: return String(n);
  }
}
function ipv4() {
  const parts = times(1 + int(5), ipv4Number);
  return parts.join(".") + (chance(0.15) ? "." : "");
}
function ipv6() {
  const piece = () => pick(["", "0", "1", "ffff", "FFFF", "abcd", "00000", "12345", "0db8", "g"]).slice(0, 1 + int(5));
  let pieces = times(int(9), piece);
  if (chance(0.6)) pieces.splice(int(pieces.length + 1), 0, "");
  let s = pieces.join(":");
  if (chance(0.5)) s = s.replace(/^:?/, "::");
  if (chance(0.3)) s += (s.endsWith(":") ? "" : ":") + pick(["1.2.3.4", "127.0.0.1", "1.2.3", "01.2.3.4",
                                                                "256.1.1.1", "1.2.3.4.5", "0x1.2.3.4"]);
  if (chance(0.05)) s += pick(["%251", "%eth0", "]", "["]);
  return "[" + s + "]";
}

function host() {
  switch (int(10)) {
    case 0: return ipv4();
    case 1: return ipv6();
    case 2: return percentEncodeSome(times(1 + int(3), label).join("."));
    case 3: {
      const bad = chance(0.5) ? pick(FORBIDDEN) : pick(["%00", "%25", "%2F", "%3A", "%20", "%zz", "%C3", "%ff",
                                                        "%E3%80%82", "%EF%BC%8E", "%00%C3%BC"]);
      return insertAnywhere(times(1 + int(3), label).join("."), bad);
    }
    case 4: return "";
    case 5: return pick(["localhost", "LOCALHOST", "example.com", "127.0.0.1", "[::1]", "0x7f.1", "1.1", "%31.2"]);
    default: return times(1 + int(4), label).join(pick([".", ".", ".", "。", "．", "｡"])) + (chance(0.1) ? "." : "");
  }
}

function userinfo() {
  const part = () => pick(["user", "", "u s", "ü", "%40", "@", "a:b", "p%3Aw", "\u0000", "[x]", "\\", "us;er",
                           "a=b", "|", "`", "~!$&'()*+,"]);
  const u = part() + (chance(0.5) ? ":" + part() : "");
  return u + "@" + (chance(0.1) ? part() + "@" : "");
}

function port() {
  return ":" + pick(["", "0", "80", "443", "00080", "0000000000000000000443", "65535", "65536", "99999999999",
                     "21", "8080", "1a", "-1", "0x50", " 80", "8\t0", String(int(70000))]);
}

// Every ASCII byte plus a little Unicode, for queries and fragments.
function anyText(n) {
  return times(n, () => (chance(0.9) ? String.fromCharCode(int(128)) : pick(["ü", "€", "😀", "\uFFFD"]))).join("");
}

const SEGMENTS = ["", ".", "..", "%2e", "%2E", ".%2e", "%2e.", "%2e%2E", "%2e%2", "...", "a", "b c", "ü", "%zz",
  "%41", "C:", "c|", "C%3A", "x\\y", "..\\", "\t..", ".\n.", "a?b", "a#b", "{}", "`", "%", "//", "~", "é%00"];
function pathPart() {
  const segs = times(int(6), () => pick(SEGMENTS));
  return segs.map((s) => pick(["/", "/", "/", "\\"]) + s).join("");
}
function queryPart() { return chance(0.5) ? "?" + anyText(int(12)) : ""; }
function fragmentPart() { return chance(0.4) ? "#" + anyText(int(12)) : ""; }

function sprinkle(s) {
  // Tabs and newlines anywhere, C0 controls and spaces at the ends.
  if (chance(0.15)) s = insertAnywhere(s, pick(["\t", "\n", "\r", "\t\n"]));
  if (chance(0.05)) s = pick([" ", "\u0000", "\u001F", "\t"]) + s + pick([" ", "\u0001", "\n", ""]);
  return s;
}

function absoluteUrl() {
  const special = chance(0.75);
  const scheme = oddCase(special ? pick(SPECIAL) : pick(NON_SPECIAL));
  if (scheme.toLowerCase() === "file") {
    const drive = pick(["", "C:", "c|", "C%3A", "/C:", "C:/", "//C:", "Z|"]);
    return scheme + ":" + pick(["", "/", "//", "///", "\\\\", "//localhost/", "//" + host() + "/"]) + drive +
           pathPart() + queryPart() + fragmentPart();
  }
  const sep = pick(["//", "//", "//", "//", "/", "", "\\\\", "///", "/\\"]);
  const authority = (chance(0.2) ? userinfo() : "") + host() + (chance(0.25) ? port() : "");
  const tail = special || sep.startsWith("//") ? pathPart() : pick(["", "x y", "/a/../b", "//x"]) + pathPart();
  return scheme + ":" + sep + authority + tail + queryPart() + fragmentPart();
}

const BASES = ["http://example.com/a/b?c#d", "https://user:pw@h.example:8443/dir/file", "file:///C:/dir/file",
  "file://host/share/x", "file:///", "sc://h/p/q", "sc:opaque", "about:blank", "data:text/plain,x",
  "http://[::1]/x/", "nonspecial:/a/b", "ws://w/", "blob:https://a.example/uuid", "mailto:x@y"];
function relativeInput() {
  return pick(["", "/", "//" + host() + "/x", "\\\\" + host(), "?" + anyText(5), "#" + anyText(5), "../a", "./b",
               "C:/x", "/C|/y", "x:y", "..", "%2e%2e/z", "a\tb", "/..//x", "//", "\\", "file:x", "http:y",
               "HTTP:/z", "./" + pick(SEGMENTS), "///" + host()]) + (chance(0.3) ? pathPart() : "");
}

// Small edits of WPT inputs.
function mutate(s) {
  const chars = [...s];
  for (let n = 1 + int(3); n > 0; n--) {
    const at = int(chars.length + 1);
    switch (int(6)) {
      case 0: chars.splice(at, 0, pick(FORBIDDEN.concat(IDN_PIECES, [".", "%", "/", "\\", "@", ":"]))); break;
      case 1: chars.splice(at, 1); break;
      case 2: chars.splice(at, 1, pick(["%2e", "%41", "%", "[", "]", "0x", "\t", "ß", "。"])); break;
      case 3: chars.splice(at, 0, ...chars.slice(at, at + int(6))); break;
      case 4: if (chars[at]) chars[at] = chance(0.5) ? chars[at].toUpperCase() : chars[at].toLowerCase(); break;
      default: chars.splice(at, 0, pick(["//", "://", "@", host()])); break;
    }
  }
  return chars.join("");
}

// Form-urlencoded inputs: separators, "+", good and bad percent-escapes, Unicode.
function formInput() {
  const bits = ["&", "=", "+", "%", "%2", "%20", "%2B", "%26", "%3D", "%C3%BC", "%C3", "%FF", "%ZZ", "a", "b",
                "ü", "😀", "~", "*", "!", "'", "()", " ", "\u0000", "\uFFFD", "%E2%82", "&&", "=="];
  return times(int(12), () => (chance(0.8) ? pick(bits) : anyText(2))).join("");
}

// Inputs the polyfill matches against something else than the URL they parse
// to are left out: it re-parses a path beginning "//" as a network-path
// reference, and canonicalises hosts of non-special schemes as special ones
// (lower-casing them, rejecting "%"), where the standard keeps the URL's parts.
function polyfillCanMatch(input) {
  let u;
  try {
    u = new whatwg.URL(input);
  } catch {
    return true;
  }
  const special = ["http:", "https:", "ws:", "wss:", "ftp:", "file:"].includes(u.protocol);
  return !u.pathname.startsWith("//") && (special || !/[A-Z%]/.test(u.hostname));
}

// URL patterns built from the pieces the permission tables use, and inputs near them.
// Two spots where urlpattern-polyfill 10.1.0 leaves the URL Pattern standard are
// not generated: fixed port text with leading zeros (the standard canonicalises
// ":0080" to "80", the polyfill keeps it), and paths of non-special schemes that
// need canonicalising (the standard uses the opaque path state, which keeps
// "/a b" and "/a/../b"; the polyfill parses them as hierarchical "data:" paths).
function patternCase() {
  const proto = pick(["https", "http", "http{s}?", "*", "(https|http)", ":proto", "app", "file"]);
  const hostp = pick(["example.com", "*.example.com", "{*.}?example.com", ":sub.example.com", "127.0.0.1",
                      "localhost", "[\\:\\:1]", "ÉXAMPLE.com", "xn--ls8h.la", "bücher.example", "*", "h{:port}?",
                      "example.com.", "EXAMPLE.COM"]);
  const portp = pick(["", "", ":8000", ":*", ":(80|443)", ":80", ":443"]);
  const plainPaths = ["/*", "/app/*", "/app/:id", "/app/:id?", "/:a/:b+", "/files/:name.:ext", "/(\\d+)",
                      "/foo{/bar}?", "/%E2%82%AC", "/app/*?", "", "/:x*"];
  const pathp = pick(proto === "app" ? plainPaths : plainPaths.concat(["/ü", "/a/../b", "/./x", "/a b"]));
  const search = pick(["", "", "?*", "?q=:q", "?x", "\\?y"]);
  const hash = pick(["", "", "#*", "#frag", "#:h"]);
  let pattern, base = null;
  if (chance(0.2)) {
    pattern = pathp || "/";
    base = pick(["https://example.com", "http://127.0.0.1:8000/app/", "https://a.example.com/x"]);
  } else {
    pattern = proto + "://" + hostp + portp + pathp + search + hash;
  }
  const inputs = times(1 + int(4), () => {
    const u = pick(["https", "http", "HTTPS", "file", "app"]) + "://" +
      pick(["example.com", "a.example.com", "A.B.example.com", "127.0.0.1", "localhost", "[::1]", "éxample.com",
            "xn--ls8h.la", "bücher.example", "EXAMPLE.COM", "example.com.", "evil.com"]) +
      pick(["", ":8000", ":80", ":443", ":0080"]) +
      pick(["/", "/app/1", "/app/x/y", "/files/a.txt", "/123", "/foo/bar", "/%E2%82%AC", "/€", "/app/", "/a/b/c"]) +
      pick(["", "?q=1", "?x", "?y"]) + pick(["", "#frag", "#h"]);
    return chance(0.1) ? mutate(u) : u;
  }).filter(polyfillCanMatch);
  return { pattern, base, inputs };
}

// ---------------------------------------------------------------------------
// The run.

function scanCodePoints() {
  // Every code point as a host, alone and inside a label: the list of table
  // differences must name exactly the code points where the two sides differ.
  const cases = [];
  for (let cp = 0x80; cp <= 0x10ffff; cp++) {
    if (cp >= 0xd800 && cp <= 0xdfff) continue;
    const ch = String.fromCodePoint(cp);
    cases.push({ url: "http://a" + ch + "b/", base: null, cp }, { url: "http://" + ch + "/", base: null, cp });
  }
  const ours = runDriver(cases.map(({ url, base }) => ({ url, base })));
  const differing = new Set();
  cases.forEach((c, i) => { if (!same(ours[i], refUrl(c.url, null))) differing.add(c.cp); });
  let bad = 0;
  for (const cp of differing) {
    if (!tableReason(cp)) { bad++; console.log(`unlisted difference: U+${cp.toString(16).toUpperCase()}`); }
  }
  for (const r of tableRanges)
    for (let cp = r.lo; cp <= r.hi; cp++)
      if (!differing.has(cp)) { bad++; console.log(`listed but agreeing: U+${cp.toString(16).toUpperCase()}`); }
  console.log(`scan: ${differing.size} code points differ, ${bad} not as listed`);
  process.exit(bad ? 1 : 0);
}

function main() {
  if (dataDir === "--scan-code-points") return scanCodePoints();
  const count = Number(process.env.ZELVORA_URL_DIFF_COUNT || 40000);
  const firstSeed = seed;
  const wpt = JSON.parse(fs.readFileSync(path.join(dataDir, "url", "urltestdata.json"), "utf8"))
    .filter((c) => typeof c === "object" && !/[\uD800-\uDFFF]/.test(c.input.replace(/[\uD800-\uDBFF][\uDC00-\uDFFF]/g, "")));

  const cases = [];
  for (let i = 0; i < count; i++) {
    const kind = int(10);
    let url, base = null;
    if (kind < 6) url = sprinkle(absoluteUrl());
    else if (kind < 8) {
      url = sprinkle(relativeInput());
      base = chance(0.7) ? pick(BASES) : absoluteUrl();
    } else {
      const w = pick(wpt);
      url = mutate(w.input);
      base = w.base;
    }
    cases.push({ url, base });
  }
  for (let i = 0; i < count / 8; i++) cases.push({ form: formInput() });
  for (let i = 0; i < count / 20; i++) cases.push(patternCase());

  const started = Date.now();
  const ours = runDriver(cases);
  const faults = [];
  const known = new Map();
  const tally = { url: 0, form: 0, pattern: 0 };
  cases.forEach((c, i) => {
    let ref, reason = null;
    if ("url" in c) { tally.url++; ref = refUrl(c.url, c.base); }
    else if ("form" in c) { tally.form++; ref = refForm(c.form); }
    else { tally.pattern++; ref = refPattern(c); }
    if (same(ours[i], ref)) return;
    if ("url" in c) reason = urlTableReason(c, ours[i], ref) || referenceBugReason(c, ours[i], ref);
    else if ("pattern" in c) reason = patternTableReason(c);
    if (reason) known.set(reason, (known.get(reason) || 0) + 1);
    else faults.push({ case: c, ours: ours[i], reference: ref });
  });

  console.log(`differential (seed ${firstSeed}): ${tally.url} URLs, ${tally.form} form strings, ` +
              `${tally.pattern} patterns in ${((Date.now() - started) / 1000).toFixed(1)} s`);
  for (const [reason, n] of known) console.log(`  ${n} known: ${reason}`);
  for (const f of faults.slice(0, 25)) console.log(JSON.stringify(f));
  console.log(`${faults.length} differences`);
  process.exit(faults.length ? 1 : 0);
}

main();

// Reference run for url_bench: parses every line ("input<TAB>base") of the file
// given as argv[2] with `new URL`, and prints the best throughput (URLs per CPU
// second) of several rounds.
'use strict';
const fs = require('fs');
const lines = fs.readFileSync(process.argv[2], 'utf8').split('\n').filter((l) => l.length > 0);
const cases = lines.map((l) => {
  const tab = l.indexOf('\t');
  return tab < 0 ? [l, undefined] : [l.slice(0, tab), l.slice(tab + 1)];
});
const rounds = Number(process.argv[3] || 20);
let sink = 0;
let failures = 0;
function round() {
  for (const [input, base] of cases) {
    try {
      const u = base === undefined ? new URL(input) : new URL(input, base);
      sink += u.href.length;
    } catch (e) {
      failures++;
    }
  }
}
for (let i = 0; i < 3; i++) round();  // warm-up: let the JIT settle
let best = Infinity;
for (let i = 0; i < rounds; i++) {
  // Process CPU time (all threads, so the collector's helpers count too), as
  // the C++ side measures: wall time on a shared machine measures the neighbours.
  const t0 = process.cpuUsage();
  round();
  const used = process.cpuUsage(t0);
  const dt = (used.user + used.system) / 1e6;
  if (dt < best) best = dt;
}
console.log(JSON.stringify({ urls_per_second: cases.length / best, urls: cases.length,
                             failures: failures / (rounds + 3), sink }));

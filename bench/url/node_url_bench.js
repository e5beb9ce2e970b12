// Reference run for url_bench: parses every line ("input<TAB>base") of the file
// given as argv[2] with `new URL`, and prints the best throughput of several
// rounds, in wall time and in process CPU time.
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
let bestWall = Infinity;
let bestCpu = Infinity;
for (let i = 0; i < rounds; i++) {
  // Wall time, and process CPU time (all threads, so the collector's helpers
  // count too) as the C++ side measures: on a shared machine wall time also
  // measures the neighbours.
  const w0 = process.hrtime.bigint();
  const c0 = process.cpuUsage();
  round();
  const used = process.cpuUsage(c0);
  bestWall = Math.min(bestWall, Number(process.hrtime.bigint() - w0) / 1e9);
  bestCpu = Math.min(bestCpu, (used.user + used.system) / 1e6);
}
console.log(JSON.stringify({ urls_per_second: cases.length / bestWall,
                             urls_per_cpu_second: cases.length / bestCpu, urls: cases.length,
                             failures: failures / (rounds + 3), sink }));

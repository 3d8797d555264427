// The measuring side of bench/webrtc/run.sh: node throughput.mjs <stowd base>
// <token> <stowd pid> <file size> <rounds>.
import fs from 'node:fs';
import os from 'node:os';

import { descendants } from '../../tests/e2e/chain.mjs';
import { connect, launch } from '../../tests/stowd-webrtc/browser_peer.mjs';

const [base, token, pid, size, rounds] = process.argv.slice(2);
const stowd = { base, token };
const CHUNK = 4 * 1024 * 1024;
const PACING_BOUND = (262144 / 0.010) / (1024 * 1024);  // MiB/s
const MIB = Number(size) / (1024 * 1024);

const ticks = 100;  // USER_HZ on Linux
function stowdCPU() {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / ticks;
}

// CPU seconds so far of the browser's processes by kind: on this path the
// network service carries every UDP packet to the renderer, which runs the
// browser's end of DTLS and SCTP.
function chromiumCPU() {
  const by = {};
  for (const { fields, cmdline } of descendants(process.pid)) {
    if (!cmdline.includes('chrom')) continue;
    const kind = /NetworkService/.test(cmdline) ? 'network service' : /--type=renderer/.test(cmdline) ? 'renderers' : 'other';
    by[kind] = (by[kind] || 0) + (Number(fields[11]) + Number(fields[12])) / ticks;
  }
  return by;
}

const b = await launch();
const { page } = b;
const id = await connect(page, stowd);
const iv = btoa(String.fromCharCode(...new Uint8Array(16)));

async function channelRound() {
  return page.evaluate(async ([id, size, CHUNK, iv]) => {
    const t = performance.now();
    let got = 0;
    for (let start = 0; start < size; start += CHUNK) {
      const r = await window.downloadChunk(id, { request_id: `c${start}`, filename: '/home/big.bin', start,
        end: Math.min(size, start + CHUNK), iv });
      if (!r.end) throw new Error(JSON.stringify(r.head));
      got += r.bytes.length;
    }
    if (got !== size) throw new Error(`got ${got} of ${size}`);
    return performance.now() - t;
  }, [id, Number(size), CHUNK, iv]);
}

async function httpRound() {
  return page.evaluate(async ([base, token, size, CHUNK, iv]) => {
    const t = performance.now();
    let got = 0;
    for (let start = 0; start < size; start += CHUNK) {
      const end = Math.min(size, start + CHUNK) - 1;
      const r = await fetch(`${base}/download`, { headers: { 'X-Box-Api-Token': token, 'x-file-path': btoa('/home/big.bin'),
        'X-Initialization-Vector': iv, range: `bytes=${start}-${end}` } });
      if (r.status !== 200) throw new Error(`HTTP ${r.status}`);
      got += (await r.arrayBuffer()).byteLength;
    }
    if (got !== size) throw new Error(`got ${got} of ${size}`);
    return performance.now() - t;
  }, [base, token, Number(size), CHUNK, iv]);
}

const results = { channel: [], http: [] };
for (let round = 1; round <= Number(rounds); round++) {
  for (const [name, run] of round % 2 ? [['channel', channelRound], ['http', httpRound]]
    : [['http', httpRound], ['channel', channelRound]]) {
    const cpu0 = stowdCPU();
    const browser0 = chromiumCPU();
    const ms = await run();
    const cpu = stowdCPU() - cpu0;
    const browser = chromiumCPU();
    const r = { mibs: MIB / (ms / 1000), cpuMsPerMiB: (cpu * 1000) / MIB };
    results[name].push(r);
    // Busy share of one core over the round, per process kind.
    const busy = Object.keys(browser).sort().map((k) => `${k} ${Math.round((100 * (browser[k] - (browser0[k] || 0))) / (ms / 1000))} %`);
    console.log(`round ${round} ${name.padEnd(7)} ${r.mibs.toFixed(1).padStart(7)} MiB/s   stowd CPU ${r.cpuMsPerMiB.toFixed(2)} ms/MiB` +
      ` (${Math.round((100 * cpu) / (ms / 1000))} % of a core); Chromium: ${busy.join(', ')}`);
  }
}
const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ch = median(results.channel.map((r) => r.mibs));
const ht = median(results.http.map((r) => r.mibs));
console.log(`\n${MIB} MiB per round, ${rounds} rounds, ${os.cpus().length} cores (shared)`);
console.log(`data channel: ${ch.toFixed(1)} MiB/s = ${(ch / PACING_BOUND).toFixed(2)} of the pacing bound ` +
  `(${PACING_BOUND.toFixed(1)} MiB/s; goal: at least 0.80), stowd CPU ` +
  `${median(results.channel.map((r) => r.cpuMsPerMiB)).toFixed(2)} ms/MiB`);
console.log(`HTTP:         ${ht.toFixed(1)} MiB/s, stowd CPU ${median(results.http.map((r) => r.cpuMsPerMiB)).toFixed(2)} ms/MiB`);
console.log(`data channel / HTTP: ${(ch / ht).toFixed(2)}`);
await b.close();

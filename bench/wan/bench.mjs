// The whole chain over shaped links, run by run.sh inside the client's
// namespace: curl and Chromium here, the stand-in cloud and the box in their
// own namespaces (started through `ip netns exec`), each link shaped by its
// linkem through a control FIFO. For each profile, side by side: the plain
// TCP anchor, curl through the tunnel, the page (plain disk by HTTP and by
// data channel, a disk with a password by HTTP), the listing's latency
// against a plain round trip; for the drop profiles, transfers in flight
// across a cut of the box's link. Prints a table and the ratios.
import { randomFillSync } from 'node:crypto';
import { copyFileSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync, openSync, readSync, closeSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Chain, sha256Hex } from '../../tests/e2e/chain.mjs';
import {
  MiB, clearDownloads, curlRequests, execFileAsync, openBrowser, pageDownload, pageRun, pageUpload, ranges,
  sameFile, signIn,
} from '../webui/page.mjs';

const env = process.env;
const SIZE = Number(env.SIZE_MIB || 100) * MiB;
const TIMEOUT = Number(env.TRANSFER_TIMEOUT_S || 1800) * 1000;
// curl's upload chunk: the box's largest (its -max-chunk-size default).
const UP_CHUNK = Number(env.WAN_UP_CHUNK_MIB || 10) * MiB;
const ROUNDS = Math.max(1, Number(env.WAN_ROUNDS || 3));
const DC_TIMEOUT = Number(env.WAN_DC_TIMEOUT_S || env.TRANSFER_TIMEOUT_S || 1800) * 1000;
const net = {
  host: env.WAN_CLOUD_IP,
  cloud: ['ip', 'netns', 'exec', env.WAN_NS_CLOUD],
  box: ['ip', 'netns', 'exec', env.WAN_NS_BOX],
};
const ANCHOR = `http://${env.WAN_BOX_IP}:${env.WAN_ANCHOR_PORT}`;
const PY = '/usr/bin/python3';

// The profiles. Delays are one way, so the round trip is twice the delay; the
// loss applies to each way. Client link: ab is client -> cloud; box link: ab
// is cloud -> box (down to the box), ba box -> cloud (the box's uplink, which
// a download from the box crosses). A link not named stays unshaped.
const HOME = {
  box: {
    ab: 'delay=10ms loss=0.1% rate=100mbit',
    ba: 'delay=10ms loss=0.1% rate=20mbit',
  },
};
const PROFILES = {
  // Home broadband at the box: 20 ms round trip, 0.1 % loss, 100 Mbit/s down to the box, 20 Mbit/s up from it.
  home: HOME,
  // The browser on a mobile network: 80 ms round trip, 1 % loss, 20 Mbit/s each way.
  mobile: { client: { ab: 'delay=40ms loss=1% rate=20mbit', ba: 'delay=40ms loss=1% rate=20mbit' } },
  // The browser on bad Wi-Fi: 120 ms +- 40 ms round trip, 3 % loss.
  wifi: { client: { ab: 'delay=60ms jitter=20ms loss=3%', ba: 'delay=60ms jitter=20ms loss=3%' } },
  // The box's home link cut for 5, 30 and 90 seconds in the middle of transfers.
  'drop-5s': { ...HOME, cut: 5 },
  'drop-30s': { ...HOME, cut: 30 },
  'drop-90s': { ...HOME, cut: 90 },
  // Not in the default set: a cut that ends while burrowd still waits on its
  // goodbye to the discovery API (60 s limit) after its streams failed.
  'drop-45s': { ...HOME, cut: 45 },
  // Not in the default set: a slow home uplink (0.8 Mbit/s up from the box),
  // where one 4 MiB chunk takes 42 s to leave the box.
  'slow-uplink': { box: { ab: 'delay=10ms rate=8mbit', ba: 'delay=10ms rate=800kbit' } },
};
const DEFAULT_PROFILES = 'home mobile wifi drop-5s drop-30s drop-90s';
const UNSHAPED = 'delay=0ms jitter=0ms loss=0% rate=0 queue=0';

function shape(profile) {
  for (const link of ['client', 'box']) {
    const s = profile?.[link];
    writeFileSync(join(env.WAN_CTL_DIR, `linkem-${link}.ctl`),
      `ab ${UNSHAPED} ${s?.ab || ''}\nba ${UNSHAPED} ${s?.ba || ''}\nrestore\n`);
  }
}
const cutBoxLink = (on) => writeFileSync(join(env.WAN_CTL_DIR, 'linkem-box.ctl'), on ? 'cut\n' : 'restore\n');

const work = mkdtempSync(join(tmpdir(), 'tessora-bench-wan-'));
const source = join(work, 'random.bin');
writeFileSync(source, randomFillSync(Buffer.alloc(SIZE)));
// The source in curl's upload chunks.
const parts = [];
{
  const fd = openSync(source, 'r');
  for (let off = 0, i = 0; off < SIZE; off += UP_CHUNK, i++) {
    const buf = Buffer.alloc(Math.min(UP_CHUNK, SIZE - off));
    readSync(fd, buf, 0, buf.length, off);
    parts.push(join(work, `part-${i}`));
    writeFileSync(parts[i], buf);
  }
  closeSync(fd);
}

const secsSince = (t0) => (performance.now() - t0) / 1000;
const runStart = performance.now();
const log = (msg) => console.error(`[${secsSince(runStart).toFixed(0).padStart(5)} s] ${msg}`);
const mibs = (bytes, secs) => bytes / MiB / secs;
// curl's own words when it fails, not its (long) command line.
const curl = (args, opts = {}) => execFileAsync('curl', args, { maxBuffer: 64 * MiB, ...opts }).catch((err) => {
  const said = (err.stderr || err.message).trim().split('\n').slice(-2).join(' / ');
  throw new Error(said.startsWith('curl:') ? said : `curl: ${said}`);
});

// A session for curl: the customer's password exchanged for a token.
async function sessionOf(chain) {
  const res = await fetch(`${chain.userAPI}/customer/password/exchange`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username: chain.username, password: sha256Hex(chain.userPassword) }),
  });
  if (!res.ok) throw new Error(`session: ${res.status}`);
  return res.json();
}

// --- the plain TCP anchor: the same path without the tunnel ------------------
// The download in `ways` parts at once, as curl and the page take four
// ranges at a time through the tunnel.
async function anchorDown(ways = 4) {
  const args = ['-sS', '--no-progress-meter', '-f', '--parallel', '-w', '%{size_download}\\n'];
  for (let i = 0; i < ways; i++) args.push('-o', '/dev/null', `${ANCHOR}/bytes/${SIZE / ways}`);
  const t0 = performance.now();
  const { stdout } = await curl(args);
  const got = stdout.trim().split('\n').reduce((a, x) => a + Number(x), 0);
  if (got !== SIZE) throw new Error(`anchor download ended after ${got} of ${SIZE} bytes`);
  return mibs(SIZE, secsSince(t0));
}
async function anchorUp() {
  const t0 = performance.now();
  const { stdout } = await curl(['-sS', '-f', '-T', source, `${ANCHOR}/sink`]);
  if (Number(stdout) !== SIZE) throw new Error(`anchor upload ended after ${stdout} of ${SIZE} bytes`);
  return mibs(SIZE, secsSince(t0));
}
// Median and 99th percentile of plain TCP round trips to the box, in ms.
async function anchorRTT(n) {
  const { stdout } = await execFileAsync(PY, [join(import.meta.dirname, 'anchor.py'), 'rtt', env.WAN_BOX_IP, env.WAN_ANCHOR_PORT, String(n)]);
  const [median, p99] = stdout.trim().split(' ').map(Number);
  return { median, p99 };
}

// --- curl through the tunnel -------------------------------------------------
// Upload: chunks of UP_CHUNK, one after another on one connection.
async function curlUp(req, path) {
  const t0 = performance.now();
  const { stdout } = await curl(req.create(path, SIZE));
  const id = req.uploadId(stdout);
  const args = [];
  parts.forEach((part, i) => args.push(...(i ? ['--next'] : []), ...req.patch(id, i * UP_CHUNK, part)));
  await curl(args);
  return secsSince(t0);
}
// Download: the page's 4 MiB ranges, four at a time, written to `out`.
async function curlDown(req, path, out) {
  const all = ranges(SIZE);
  // Its parallel progress meter ignores -s.
  const args = ['-sS', '--no-progress-meter', '--parallel', '--parallel-max', '4'];
  all.forEach((r, i) => args.push(...(i ? ['--next'] : []), ...req.range(path, r), '-o', `${out}.${i}`));
  const t0 = performance.now();
  try {
    await curl(args);
    const secs = secsSince(t0);
    const whole = Buffer.concat(all.map((_, i) => readFileSync(`${out}.${i}`)));
    if (!whole.equals(readFileSync(source))) throw new Error('curl\'s download differs from the file');
    return secs;
  } finally {
    all.forEach((_, i) => rmSync(`${out}.${i}`, { force: true }));
  }
}
// Milliseconds of each of n listings of /home, one after another on one connection.
async function listingTimes(req, n, maxTime = 0) {
  const { args, url } = req.list('/home');
  const all = [...args, '-w', '%{time_total}\\n', ...(maxTime ? ['--max-time', String(maxTime)] : [])];
  for (let i = 0; i < n; i++) all.push('-o', '/dev/null', url);
  const { stdout } = await curl(all);
  return stdout.trim().split('\n').map((s) => Number(s) * 1000);
}
const quantile = (xs, q) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(s.length * q))]; };
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };

// --- one profile without drops ----------------------------------------------
const notes = [];
const note = (profile, what, err) => notes.push(`${profile}: ${what}: ${err.message.split('\n')[0]}`);
async function attempt(profile, what, fn) {
  log(`${profile}: ${what}`);
  try {
    return await fn();
  } catch (err) {
    note(profile, what, err);
    return null;
  }
}

async function measureProfile(name, plain, pw) {
  const r = { name };
  const req = curlRequests(plain.session);
  r.rtt = await attempt(name, 'plain round trip', () => anchorRTT(100));
  r.listing = await attempt(name, 'listing', async () => {
    const t = (await listingTimes(req, 101)).slice(1); // the first one opens the connection
    return { median: median(t), p99: quantile(t, 0.99) };
  });
  // One flow on a lossy link swings from one transfer to the next: the anchor
  // and curl take turns, and each figure is the median of the rounds.
  r.rounds = [];
  for (let i = 0; i < ROUNDS; i++) {
    const t = {};
    t.anchorUp = await attempt(name, 'anchor upload', anchorUp);
    t.curlUp = await attempt(name, 'curl upload', async () => {
      const secs = await curlUp(req, '/home/curl.bin');
      if (!sameFile(plain.chain.diskPath('curl.bin'), source)) throw new Error('curl\'s upload differs from the file');
      return mibs(SIZE, secs);
    });
    t.anchorDown = await attempt(name, 'anchor download', anchorDown);
    t.curlDown = await attempt(name, 'curl download', async () => {
      if (!t.curlUp) copyFileSync(source, plain.chain.diskPath('curl.bin'));
      return mibs(SIZE, await curlDown(req, '/home/curl.bin', join(work, 'curl-down')));
    });
    rmSync(plain.chain.diskPath('curl.bin'), { force: true });
    r.rounds.push(t);
  }
  const mid = (key) => {
    const xs = r.rounds.map((t) => t[key]).filter((x) => x);
    return xs.length ? median(xs) : null;
  };
  const midRatio = (a, b) => {
    const xs = r.rounds.filter((t) => t[a] && t[b]).map((t) => t[a] / t[b]);
    return xs.length ? median(xs) : null;
  };
  for (const k of ['anchorUp', 'curlUp', 'anchorDown', 'curlDown']) r[k] = mid(k);
  r.curlOverAnchor = { down: midRatio('curlDown', 'anchorDown'), up: midRatio('curlUp', 'anchorUp') };
  for (const [key, chain, browser, via] of [
    ['pageHTTP', plain.chain, plain.browser, 'http'],
    ['pageDC', plain.chain, plain.browser, 'datachannel'],
    ['pagePassword', pw.chain, pw.browser, 'http'],
  ]) {
    if (!browser) continue;
    const fileName = `${key}.bin`;
    const timeoutMs = via === 'datachannel' ? DC_TIMEOUT : TIMEOUT;
    r[key] = await attempt(name, `page ${key}`, async () => {
      const res = await pageRun(chain, browser, { work, source, name: fileName, via, timeoutMs });
      for (const m of res.missed) notes.push(`${name}: page ${key}: the ${m}`);
      return res;
    });
    // A transfer given up on stops with the page, before the next row.
    await browser.page.send('Page.navigate', { url: 'about:blank' }).catch(() => {});
    clearDownloads(browser);
    rmSync(chain.diskPath(fileName), { force: true });
  }
  return r;
}

// --- one drop: transfers in flight across a cut of the box's link -------------
// Starts together: the page's upload and download (HTTP through the tunnel),
// curl's download through the tunnel, and the anchor's download. Three
// seconds in, the box's link is cut for `cut` seconds. From the moment it
// comes back, a listing is tried every 250 ms until one succeeds. Every
// transfer is then awaited (up to TIMEOUT) and checked byte for byte.
async function measureDrop(name, cut, plain) {
  const { chain, browser, session } = plain;
  const req = curlRequests(session);
  const r = { name, cut, transfers: {} };
  copyFileSync(source, chain.diskPath('drop-down.bin'));
  const upFile = join(work, 'drop-up.bin');
  copyFileSync(source, upFile);
  clearDownloads(browser);
  const { undo } = await signIn(chain, browser, 'http');
  const t0 = performance.now();
  const track = (what, p) => p.then(
    (v) => { r.transfers[what] = { ok: true, secs: secsSince(t0), ...v }; log(`${name}: ${what} done`); },
    (err) => {
      r.transfers[what] = { ok: false, secs: secsSince(t0), why: err.message.split('\n')[0] };
      log(`${name}: ${what} failed: ${err.message.split('\n')[0]}`);
    });
  const running = [
    track('page upload', pageUpload(browser, upFile, TIMEOUT).then(() => {
      if (!sameFile(chain.diskPath('drop-up.bin'), source)) throw new Error('finished but differs from the file');
      return {};
    })),
    track('page download', pageDownload(browser, 'drop-down.bin', TIMEOUT).then((saved) => {
      if (!sameFile(saved, source)) throw new Error('finished but differs from the file');
      return {};
    })),
    track('curl download', curlDown(req, '/home/drop-down.bin', join(work, 'drop-curl')).then(() => ({}))),
    track('anchor download', anchorDown(1).then(() => ({}))),
  ];
  await new Promise((resolve) => setTimeout(resolve, 3000));
  r.doneBeforeCut = Object.keys(r.transfers);
  log(`${name}: cut`);
  cutBoxLink(true);
  await new Promise((resolve) => setTimeout(resolve, cut * 1000));
  cutBoxLink(false);
  log(`${name}: restored`);
  const back = performance.now();
  r.restoredAt = secsSince(t0);
  for (;;) {
    try {
      await listingTimes(req, 1, 2);
      r.firstRequest = secsSince(back);
      break;
    } catch { /* not yet */ }
    if (secsSince(back) > 600) break;
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
  log(`${name}: first request after ${r.firstRequest} s`);
  await Promise.all(running);
  await undo();
  rmSync(upFile, { force: true });
  for (const f of ['drop-down.bin', 'drop-up.bin']) rmSync(chain.diskPath(f), { force: true });
  clearDownloads(browser);
  return r;
}

// --- the run ------------------------------------------------------------------
const wanted = (env.WAN_PROFILES || DEFAULT_PROFILES).split(/\s+/).filter(Boolean);
for (const p of wanted) if (!PROFILES[p]) throw new Error(`unknown profile ${p}; known: ${Object.keys(PROFILES).join(' ')}`);
const loadBefore = readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
const results = [];
const drops = [];
const chromiumArgs = (env.WAN_CHROMIUM_ARGS || '').split(' ').filter(Boolean);

async function startSide(password, withBrowser) {
  const chain = await Chain.start({ password, net });
  const side = { chain, session: await sessionOf(chain), browser: null };
  if (withBrowser) side.browser = await openBrowser(work, browserArgs(chain));
  return side;
}
// The customer UI is served over https in earnest; here the cloud's plain
// HTTP origins stand in as secure ones, which WebCrypto and the service
// worker need.
function browserArgs(chain) {
  const origins = [chain.ui, chain.boxBaseTemplate].map((u) => new URL(u).origin);
  return [`--unsafely-treat-insecure-origin-as-secure=${origins.join(',')}`, ...chromiumArgs];
}
async function stopSide(side) {
  if (!side) return;
  await side.browser?.close();
  await side.chain.stop();
}

const withPage = env.WAN_PAGE !== '0';
let plain = null;
let pw = null;
const saveOutput = () => {
  const logs = [plain, pw].filter(Boolean).map((s) => s.chain.output()).join('\n');
  writeFileSync(join(env.WAN_LOG_DIR || work, 'chain-output.txt'), logs);
};
// Stopped from outside (run.sh's cleanup): keep what the chain said and
// remove the files; run.sh ends the programs with the namespaces.
process.on('SIGTERM', () => {
  saveOutput();
  for (const dir of [plain?.chain.work, pw?.chain.work, work]) if (dir) rmSync(dir, { recursive: true, force: true });
  process.exit(143);
});
try {
  shape(null);
  plain = await startSide('', withPage);
  if (withPage && wanted.some((p) => !PROFILES[p].cut)) pw = await startSide('bench disk password', true);
  for (const p of wanted) {
    shape(PROFILES[p]);
    log(`profile ${p}`);
    if (PROFILES[p].cut) {
      if (!plain.browser) plain.browser = await openBrowser(work, browserArgs(plain.chain));
      drops.push(await measureDrop(p, PROFILES[p].cut, plain));
    } else {
      results.push(await measureProfile(p, plain, pw ?? {}));
    }
    shape(null);
  }
} catch (err) {
  notes.push(`run stopped: ${err.stack}`);
} finally {
  shape(null);
  saveOutput();
  await stopSide(plain);
  await stopSide(pw);
  rmSync(work, { recursive: true, force: true });
}

// --- the table ------------------------------------------------------------------
const f = (x, d = 1) => (x === null || x === undefined || Number.isNaN(x) ? '-' : x.toFixed(d));
const pair = (a, b, d = 1) => `${f(a, d)} / ${f(b, d)}`;
console.log(`file: ${SIZE / MiB} MiB of random bytes; load average at the start ${loadBefore}, at the end ${readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}`);
console.log('MiB/s down / up (down: from the box to the browser)');
const head = ['profile', 'TCP anchor', 'curl tunnel', 'page HTTP', 'page channel', 'page password', 'TCP RTT ms med/p99', 'listing ms med/p99'];
const widths = [8, 13, 13, 13, 13, 14, 19, 19];
const line = (cells) => console.log(cells.map((c, i) => String(c).padStart(widths[i])).join(' '));
line(head);
for (const r of results) {
  line([r.name, pair(r.anchorDown, r.anchorUp), pair(r.curlDown, r.curlUp), pair(r.pageHTTP?.down.mibs, r.pageHTTP?.up.mibs),
    pair(r.pageDC?.down.mibs, r.pageDC?.up.mibs), pair(r.pagePassword?.down.mibs, r.pagePassword?.up.mibs),
    pair(r.rtt?.median, r.rtt?.p99, 0), pair(r.listing?.median, r.listing?.p99, 0)]);
}
const ratio = (a, b) => (a && b ? a / b : null);
for (const r of results) {
  const each = (a, b) => r.rounds.map((t) => `${f(t[a])}/${f(t[b])}`).join(' ');
  console.log(`${r.name} by round, anchor/curl MiB/s: down ${each('anchorDown', 'curlDown')}; up ${each('anchorUp', 'curlUp')}`);
}
const verdict = (x, ok) => (x === null ? '-' : `${x.toFixed(2)} ${ok(x) ? 'ok' : 'MISSED'}`);
for (const r of results) {
  console.log(`${r.name}: curl/anchor down ${verdict(r.curlOverAnchor.down, (x) => x >= 0.8)}, up ${verdict(r.curlOverAnchor.up, (x) => x >= 0.8)} (goal >= 0.8);`
    + ` page/curl down ${verdict(ratio(r.pageHTTP?.down.mibs, r.curlDown), (x) => x >= 0.6)}, up ${verdict(ratio(r.pageHTTP?.up.mibs, r.curlUp), (x) => x >= 0.6)} (goal >= 0.6);`
    + ` listing median above RTT, in RTTs: ${verdict(r.listing && r.rtt ? (r.listing.median - r.rtt.median) / r.rtt.median : null, (x) => x <= 1.5)} (goal <= 1.5)`);
}
if (drops.length) {
  console.log('\ndrops of the box link (home broadband otherwise), 3 s into the transfers; times from their start');
  const kinds = ['page upload', 'page download', 'curl download', 'anchor download'];
  console.log(['cut', 'first request after', ...kinds].map((c, i) => c.padStart(i < 2 ? [5, 20][i] : 24)).join(' '));
  for (const d of drops) {
    const cells = kinds.map((k) => {
      const t = d.transfers[k];
      return !t ? '-' : t.ok ? `byte-exact at ${t.secs.toFixed(0)} s` : `FAILED at ${t.secs.toFixed(0)} s`;
    });
    console.log([`${d.cut} s`.padStart(5), (d.firstRequest === undefined ? 'never' : `${d.firstRequest.toFixed(1)} s`).padStart(20),
      ...cells.map((c) => c.padStart(24))].join(' '));
  }
  for (const d of drops) {
    // The goal is for the page, which resumes by itself; a single request by
    // curl cannot outlive a connection that the tunnel gives up.
    const all = ['page upload', 'page download'].every((k) => d.transfers[k]?.ok);
    const goal = d.cut <= 30 ? ` (goal: the page's transfers byte-exact, first request within 10 s: ${all && d.firstRequest <= 10 ? 'ok' : 'MISSED'})` : '';
    if (d.doneBeforeCut.length) console.log(`${d.name}: finished before the cut: ${d.doneBeforeCut.join(', ')}`);
    console.log(`${d.name}: link back at ${d.restoredAt.toFixed(0)} s, first request ${d.firstRequest === undefined ? 'never' : `${d.firstRequest.toFixed(1)} s`} later${goal}`);
    for (const [k, t] of Object.entries(d.transfers)) if (!t.ok) console.log(`  ${k}: ${t.why}`);
  }
}
for (const n of notes) console.log(`note: ${n}`);

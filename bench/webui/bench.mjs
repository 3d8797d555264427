// Moves one random file up and down through the tunnel twice, side by side
// in one run: by the customer UI in headless Chromium, and by curl sending
// the same bytes in the same 4 MiB chunks to the same routes. Then the same
// for the UI on a disk with a password, next to what WebCrypto alone does
// per chunk on that page. Prints a table and the ratios.
import { execFileSync } from 'node:child_process';
import { randomFillSync } from 'node:crypto';
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Chain } from '../../tests/e2e/chain.mjs';
import { browserCPU, loadavg, openBrowser as startBrowser, signIn } from '../browser.mjs';

const MiB = 1 << 20;
const CHUNK = 4 * MiB;
const SIZE = Number(process.env.SIZE_MIB || 200) * MiB;
const TIMEOUT = 3600000;
const work = mkdtempSync(join(tmpdir(), 'tessora-bench-webui-'));

const source = join(work, 'random.bin');
{
  const data = Buffer.alloc(SIZE);
  randomFillSync(data);
  writeFileSync(source, data);
}

const openBrowser = () => startBrowser(work);

const rate = (bytes, secs) => bytes / MiB / secs;

async function measured(pid, fn) {
  const cpu0 = browserCPU(pid);
  const t0 = performance.now();
  await fn();
  const secs = (performance.now() - t0) / 1000;
  return { secs, mibs: rate(SIZE, secs), cpuPerMiB: (browserCPU(pid) - cpu0) / (SIZE / MiB) };
}

// Whether a file holds exactly the source's bytes.
function sameAsSource(path) {
  return statSync(path).size === SIZE && readFileSync(path).equals(readFileSync(source));
}

// The page's side: sign in, unlock, upload the file and download it back,
// by the path given: 'http' (through the tunnel: the page is loaded without
// WebRTC, as in a browser that has none) or 'datachannel'.
async function pageRun(chain, b, name, via) {
  const { page } = b;
  const identifier = await signIn(page, chain, via === 'http' ? 'delete globalThis.RTCPeerConnection;' : '');
  const file = join(work, name);
  execFileSync('cp', [source, file]);
  const up = await measured(b.pid, async () => {
    const { root } = await page.send('DOM.getDocument', { depth: 0 });
    const { nodeId } = await page.send('DOM.querySelector', { nodeId: root.nodeId, selector: '#upload-input' });
    await page.send('DOM.setFileInputFiles', { nodeId, files: [file] });
    await page.waitFor('the upload', `document.querySelector('.transfer[data-kind=upload][data-path="/home/${name}"]')?.dataset.state === 'done'`, TIMEOUT);
  });
  if (!sameAsSource(chain.diskPath(name))) throw new Error('the upload differs from the file');
  const row = (kind) => `document.querySelector('.transfer[data-kind=${kind}][data-path="/home/${name}"]')`;
  const upVia = await page.evaluate(`${row('upload')}.dataset.via`);
  const upWhy = await page.evaluate(`${row('upload')}.title`);
  await page.evaluate('document.querySelector("#refresh").click()');
  await page.waitFor('the listing', `Boolean(document.querySelector('#entries tr[data-name="${name}"]'))`);
  let completed;
  const done = new Promise((resolve) => { completed = resolve; });
  b.browser.listeners.push((msg) => {
    if (msg.method === 'Browser.downloadProgress' && msg.params.state === 'completed') completed();
  });
  const down = await measured(b.pid, async () => {
    await page.evaluate(`document.querySelector('#entries tr[data-name="${name}"] td.actions button').click()`);
    await done;
  });
  const saved = readdirSync(b.downloads).filter((f) => !f.endsWith('.crdownload'));
  if (saved.length !== 1 || !sameAsSource(join(b.downloads, saved[0]))) throw new Error('the download differs from the file');
  rmSync(join(b.downloads, saved[0]));
  const downVia = await page.evaluate(`${row('download')}.dataset.via`);
  const downWhy = await page.evaluate(`${row('download')}.title`);
  await page.send('Page.removeScriptToEvaluateOnNewDocument', { identifier });
  // The path each transfer ended on, and why not the one asked for.
  const missed = [['upload', upVia, upWhy], ['download', downVia, downWhy]]
    .filter(([, took]) => took !== via).map(([kind, took, why]) => `${kind} went by ${took}${why ? ` (${why})` : ''}`);
  return { up, down, missed };
}

// Milliseconds from the click on a small file's Download to its first byte
// written, through the tunnel (the page has no WebRTC): the median of a few.
async function firstByte(chain, b) {
  const { page } = b;
  writeFileSync(chain.diskPath('small.txt'), 'thirteen byte');
  const { identifier } = await page.send('Page.addScriptToEvaluateOnNewDocument', { source: 'delete globalThis.RTCPeerConnection;' });
  await page.send('Page.navigate', { url: await chain.signInLink() });
  await page.waitFor('the sign-in', 'document.body.dataset.ready === "1" && Boolean(document.querySelector(\'#entries tr[data-name="small.txt"]\'))', 180000);
  const times = [];
  for (let i = 0; i < 5; i++) {
    times.push(await page.evaluate(`new Promise((resolve) => {
      const seen = document.querySelectorAll('#transfers .transfer').length;
      const t0 = performance.now();
      const obs = new MutationObserver(() => {
        const all = document.querySelectorAll('#transfers .transfer[data-kind=download]');
        const row = all.length > seen ? document.querySelector('#transfers .transfer') : null;
        if (row && (row.querySelector('progress').value > 0 || row.dataset.state === 'done')) {
          obs.disconnect();
          resolve(performance.now() - t0);
        }
      });
      obs.observe(document.getElementById('transfers'), { subtree: true, childList: true, attributes: true });
      document.querySelector('#entries tr[data-name="small.txt"] button.get').click();
    })`));
  }
  await page.send('Page.removeScriptToEvaluateOnNewDocument', { identifier });
  return times.sort((x, y) => x - y)[2];
}

// curl through the same tunnel address, the same routes and chunks, plain.
function curlRun(chain, session) {
  const base = session.box_url;
  const h = ['-H', `X-Box-Api-Token: ${session.api_token}`];
  const b64 = (s) => Buffer.from(s).toString('base64');
  const iv = ['-H', `X-Initialization-Vector: ${b64('0123456789abcdef')}`];
  const t0 = performance.now();
  const created = execFileSync('curl', ['-sS', '-D', '-', '-o', '/dev/null', '-X', 'POST', ...h,
    '-H', `X-Upload-Length: ${SIZE}`, '-H', `Upload-Metadata: filename ${b64('/home/curl.bin')}`, `${base}/files`], { encoding: 'utf8' });
  const id = /location: \/files\/(\S+)/i.exec(created)[1];
  for (let off = 0; off < SIZE; off += CHUNK) {
    const part = join(work, 'part');
    execFileSync('dd', [`if=${source}`, `of=${part}`, 'bs=4M', `skip=${off / CHUNK}`, 'count=1', 'status=none']);
    execFileSync('curl', ['-sS', '-f', '-o', '/dev/null', '-X', 'PATCH', ...h, ...iv, '-H', 'Expect:',
      '-H', `Upload-Offset: ${off}`, '-H', 'X-Content-Encoding:', '--data-binary', `@${part}`, `${base}/files/${id}`]);
  }
  const up = (performance.now() - t0) / 1000;
  if (statSync(chain.diskPath('curl.bin')).size !== SIZE) throw new Error('curl\'s upload is incomplete');

  const ranges = [];
  for (let off = 0; off < SIZE; off += CHUNK) ranges.push(`bytes=${off}-${Math.min(SIZE, off + CHUNK) - 1}`);
  const get = (range) => ['-sS', '-f', '-o', '/dev/null', ...h, ...iv, '-H', `x-file-path: ${b64('/home/curl.bin')}`,
    '-H', `range: ${range}`, '-H', 'x-accept-encoding:', `${base}/download`];
  let t = performance.now();
  for (const r of ranges) execFileSync('curl', get(r));
  const down = (performance.now() - t) / 1000;
  // Four at a time, as the page does.
  const args = ['-sS', '--parallel', '--parallel-max', '4'];
  ranges.forEach((r, i) => args.push(...(i ? ['--next'] : []), ...get(r)));
  t = performance.now();
  // Its parallel progress meter ignores -s; errors still come with the exception.
  execFileSync('curl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  const down4 = (performance.now() - t) / 1000;
  return { up: rate(SIZE, up), down: rate(SIZE, down), down4: rate(SIZE, down4) };
}

// What WebCrypto alone allows on the page: PBKDF2 and AES-CBC for each
// 4 MiB chunk, one chunk after another, on the page's thread.
async function webCryptoLimit(page, password) {
  return page.evaluate(`(async (password) => {
    const { encrypt, randomIV } = await import('./codec.js');
    const chunk = new Uint8Array(4 << 20);
    for (let i = 0; i < chunk.length; i += 65536) crypto.getRandomValues(chunk.subarray(i, i + 65536));
    const n = 8;
    const t0 = performance.now();
    for (let i = 0; i < n; i++) await encrypt(chunk, password, randomIV());
    return (n * 4) / ((performance.now() - t0) / 1000);
  })(${JSON.stringify(password)})`);
}

const rows = [];
const missed = [];
const fmt = (x, d = 1) => x.toFixed(d);
const loadBefore = loadavg();
let firstByteMs = null;

// One page run; a failure is told and the other rows still measured.
async function tryPage(chain, browser, name, via) {
  try {
    const r = await pageRun(chain, browser, name, via);
    for (const m of r.missed) missed.push(`${chain.password ? 'password' : 'plain'} disk, ${via}: the ${m}`);
    return r;
  } catch (err) {
    missed.push(`${chain.password ? 'password' : 'plain'} disk, ${via}: not measured: ${err.message}`);
    return null;
  }
}

try {
  // Plain disk: the page by each path, then curl, on one chain.
  let chain = await Chain.start({ password: '' });
  let browser = await openBrowser();
  try {
    const http = await tryPage(chain, browser, 'page-http.bin', 'http');
    const dc = await tryPage(chain, browser, 'page-dc.bin', 'datachannel');
    const session = await browser.page.evaluate('JSON.parse(sessionStorage.getItem("tessora.session"))');
    let curl = null;
    try {
      curl = curlRun(chain, session);
    } catch (err) {
      missed.push(`curl: not measured: ${err.message}`);
    }
    try {
      firstByteMs = await firstByte(chain, browser);
    } catch (err) {
      missed.push(`first byte: not measured: ${err.message}`);
    }
    rows.push(['plain', 'HTTP', http, curl], ['plain', 'channel', dc, curl]);
  } finally {
    await browser.close();
    await chain.stop();
  }
  // A disk with a password: the page by each path, and WebCrypto's own pace on it.
  chain = await Chain.start({ password: 'bench disk password' });
  browser = await openBrowser();
  try {
    const http = await tryPage(chain, browser, 'page-http.bin', 'http');
    const dc = await tryPage(chain, browser, 'page-dc.bin', 'datachannel');
    const limit = await webCryptoLimit(browser.page, chain.password);
    rows.push(['password', 'HTTP', http, null, limit], ['password', 'channel', dc, null, limit]);
  } finally {
    await browser.close();
    await chain.stop();
  }
} finally {
  rmSync(work, { recursive: true, force: true });
}

console.log(`file: ${SIZE / MiB} MiB of random bytes, 4 MiB chunks; load average at the start ${loadBefore}, at the end ${loadavg()}`);
console.log('disk      page by   page up MiB/s  page down MiB/s  Chromium CPU s/MiB up, down   curl up  curl down  curl down x4  WebCrypto limit');
const num = (x, d = 1) => (x === null || x === undefined ? '-' : fmt(x, d));
for (const [disk, via, page, curl, limit] of rows) {
  console.log([
    disk.padEnd(9), via.padEnd(8), num(page?.up.mibs).padStart(14), num(page?.down.mibs).padStart(16),
    (page ? `${fmt(page.up.cpuPerMiB, 3)}, ${fmt(page.down.cpuPerMiB, 3)}` : '-').padStart(31),
    num(curl?.up).padStart(8), num(curl?.down).padStart(10), num(curl?.down4).padStart(13), num(limit).padStart(16),
  ].join(' '));
}
for (const [disk, via, page, curl, limit] of rows) {
  if (!page) continue;
  const name = `${disk}, page by ${via}`.padEnd(26);
  if (curl) {
    console.log(`${name} download / curl: ${fmt(page.down.mibs / curl.down, 2)} (goal for HTTP: at least 0.8; x4 curl: ${fmt(page.down.mibs / curl.down4, 2)})`);
    console.log(`${name} upload / curl:   ${fmt(page.up.mibs / curl.up, 2)} (goal for HTTP: at least 1.0)`);
  } else if (limit) {
    console.log(`${name} upload / WebCrypto:   ${fmt(page.up.mibs / limit, 2)} (goal for HTTP: at least 0.6)`);
    console.log(`${name} download / WebCrypto: ${fmt(page.down.mibs / limit, 2)} (goal for HTTP: at least 0.6)`);
  }
}
console.log(`click to first byte of a 13-byte file through the tunnel: ${firstByteMs === null ? '-' : `${fmt(firstByteMs, 0)} ms`} (median of 5; goal: under 300 ms)`);
for (const m of missed) console.log(`not by the path asked for: ${m}`);

// Moves one random file up and down through the tunnel twice, side by side
// in one run: by the customer UI in headless Chromium, and by curl sending
// the same bytes in the same 4 MiB chunks to the same routes. Then the same
// for the UI on a disk with a password, next to what WebCrypto alone does
// per chunk on that page. Prints a table and the ratios.
import { randomFillSync } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Chain } from '../../tests/e2e/chain.mjs';
import { MiB, curlRun, openBrowser, pageRun, webCryptoLimit } from './page.mjs';

const SIZE = Number(process.env.SIZE_MIB || 200) * MiB;
const TIMEOUT = 3600000;
const work = mkdtempSync(join(tmpdir(), 'tessora-bench-webui-'));

const source = join(work, 'random.bin');
{
  const data = Buffer.alloc(SIZE);
  randomFillSync(data);
  writeFileSync(source, data);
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

const rows = [];
const missed = [];
const fmt = (x, d = 1) => x.toFixed(d);
const loadavg = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
const loadBefore = loadavg();
let firstByteMs = null;

// One page run; a failure is told and the other rows still measured.
async function tryPage(chain, browser, name, via) {
  try {
    const r = await pageRun(chain, browser, { work, source, name, via, timeoutMs: TIMEOUT });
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
  let browser = await openBrowser(work);
  try {
    const http = await tryPage(chain, browser, 'page-http.bin', 'http');
    const dc = await tryPage(chain, browser, 'page-dc.bin', 'datachannel');
    const session = await browser.page.evaluate('JSON.parse(sessionStorage.getItem("tessora.session"))');
    let curl = null;
    try {
      curl = curlRun(chain, session, { work, source });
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
  browser = await openBrowser(work);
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

// The page's gallery and player through the tunnel (run by run.sh, which
// makes the files): for a plain disk and one with a password, each on a
// fresh chain,
//   - grid: from opening the folder of photos in grid view until every
//     thumbnail in view is shown, first with the box's thumbnail cache empty
//     (cold), then after reloads of the page (warm: the box's cache filled,
//     the page's memory empty);
//   - seek: from setting a video's position to 90 % of its length until it
//     plays past that point (the element opened by the viewer, its metadata
//     loaded, the seek its first request for that part of the file).
// Prints a table with the load average and the goals.
import { copyFileSync, linkSync, mkdirSync, mkdtempSync, readdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Chain } from '../../tests/e2e/chain.mjs';
import { loadavg, openBrowser, signIn, unlock } from '../browser.mjs';

const PHOTOS = process.env.MEDIA_PHOTOS;
const VIDEO = process.env.MEDIA_VIDEO;
const SEEKS = Number(process.env.SEEKS || 3);
const WARM = Number(process.env.WARM || 3);
const work = mkdtempSync(join(tmpdir(), 'tessora-bench-media-'));

// Links (or copies) the photos and the video onto the chain's disk.
function fill(chain) {
  const put = (from, to) => {
    try { linkSync(from, to); } catch { copyFileSync(from, to); }
  };
  mkdirSync(chain.diskPath('photos'));
  for (const name of readdirSync(PHOTOS)) put(join(PHOTOS, name), chain.diskPath(join('photos', name)));
  put(VIDEO, chain.diskPath('film.mp4'));
}

// Milliseconds from opening the photos folder (remembered as a grid) until
// every cell in view shows its loaded thumbnail, and how many those are.
const GRID = `new Promise((resolve, reject) => {
  const views = JSON.parse(localStorage.getItem('tessora.views') || '{}');
  views['/home/photos'] = 'grid';
  localStorage.setItem('tessora.views', JSON.stringify(views));
  const t0 = performance.now();
  location.hash = '#/photos';
  const check = () => {
    if (performance.now() - t0 > 120000) return reject(new Error('thumbnails not shown in 2 minutes'));
    const cells = document.body.dataset.listed === '/home/photos' ? [...document.querySelectorAll('#grid .cell')] : [];
    const inView = cells.filter((c) => { const r = c.getBoundingClientRect(); return r.bottom > 0 && r.top < innerHeight; });
    const shown = (c) => c.dataset.thumb === 'shown' && c.querySelector('img')?.complete && c.querySelector('img').naturalWidth > 0;
    if (inView.length && inView.every(shown)) return resolve({ ms: performance.now() - t0, inView: inView.length, cells: cells.length });
    requestAnimationFrame(check);
  };
  requestAnimationFrame(check);
})`;

async function grid(chain, b) {
  const cold = await b.page.evaluate(GRID);
  const warm = [];
  for (let i = 0; i < WARM; i++) {
    await b.page.evaluate('location.hash = "#/"');
    await b.page.waitFor('the root listed', 'document.body.dataset.listed === "/home"');
    await b.page.send('Page.reload');
    await b.page.waitFor('the page again', 'document.body.dataset.ready === "1"', 120000);
    await unlock(b.page, chain);
    await b.page.waitFor('the root listed', 'document.body.dataset.listed === "/home"');
    warm.push((await b.page.evaluate(GRID)).ms);
  }
  return { cold, warm };
}

// One seek: opens the video in the viewer, waits for its metadata, then
// times from the seek to 90 % until the position moves past that point.
const SEEK = `new Promise((resolve, reject) => {
  const v = document.querySelector('#viewer video');
  const target = v.duration * 0.9;
  v.muted = true;
  const t0 = performance.now();
  performance.setResourceTimingBufferSize(100000);
  const downloads = () => performance.getEntriesByType('resource').filter((e) => e.startTime >= t0 && new URL(e.name).pathname.endsWith('/download'));
  v.currentTime = target;
  v.play().catch(reject);
  const check = () => {
    if (performance.now() - t0 > 60000) return reject(new Error('not playing after the seek in 60 s'));
    if (!v.paused && v.currentTime > target + 0.04) return resolve({ ms: performance.now() - t0, ranges: downloads().map((e) => [Math.round(e.startTime - t0), Math.round(e.duration)]) });
    requestAnimationFrame(check);
  };
  requestAnimationFrame(check);
})`;

async function seeks(b) {
  const { page } = b;
  await page.evaluate('location.hash = "#/"');
  await page.waitFor('the film listed', 'Boolean(document.querySelector(\'#entries tr[data-name="film.mp4"]\'))');
  const times = [];
  for (let i = 0; i < SEEKS; i++) {
    await page.evaluate(`document.querySelector('#entries tr[data-name="film.mp4"] .open')
      .dispatchEvent(new MouseEvent('dblclick', { bubbles: true }))`);
    await page.waitFor('the video\'s metadata', 'document.querySelector("#viewer video")?.readyState >= 1', 60000);
    times.push(await page.evaluate(SEEK));
    await page.evaluate('document.querySelector("#viewer").dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }))');
    await page.waitFor('the viewer closed', 'document.querySelector("#viewer").hidden');
  }
  return times;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const loadBefore = loadavg();
const results = [];
const failed = [];
try {
  // Each disk read by a page without WebRTC (everything through the tunnel)
  // and by one whose reads move to its data channel once it is open.
  for (const [disk, password, via] of [
    ['plain', '', 'tunnel'], ['plain', '', 'channel'],
    ['password', 'bench disk password', 'tunnel'], ['password', 'bench disk password', 'channel'],
  ]) {
    const chain = await Chain.start({ password });
    const b = await openBrowser(work, ['--window-size=1280,800', '--autoplay-policy=no-user-gesture-required']);
    try {
      fill(chain);
      await signIn(b.page, chain, via === 'tunnel' ? 'delete globalThis.RTCPeerConnection;' : '');
      await b.page.waitFor('the root listed', 'document.body.dataset.listed === "/home"');
      const r = { disk, via, load: loadavg() };
      try { r.grid = await grid(chain, b); } catch (err) { failed.push(`${disk} disk by ${via}, grid: ${err.message}`); }
      try { r.seeks = await seeks(b); } catch (err) { failed.push(`${disk} disk by ${via}, seek: ${err.message}`); }
      results.push(r);
    } finally {
      await b.close();
      await chain.stop();
    }
  }
} finally {
  rmSync(work, { recursive: true, force: true });
}

const photos = readdirSync(PHOTOS).length;
const fmt = (x) => (x === undefined ? '-' : `${Math.round(x)}`);
console.log(`${photos} photos (12 MP JPEGs), a video of ${(statSync(VIDEO).size / 1048576).toFixed(0)} MiB; 1280x800 window;`
  + ` load average at the start ${loadBefore}, at the end ${loadavg()}`);
console.log('disk      by       load at start   grid cold ms  grid warm ms (median; all)   cells in view   seek to 90 % ms (median; all)');
for (const r of results) {
  const g = r.grid;
  const s = r.seeks;
  console.log([
    r.disk.padEnd(9), r.via.padEnd(8), r.load.padEnd(15), fmt(g?.cold.ms).padStart(12),
    (g ? `${fmt(median(g.warm))}; ${g.warm.map(fmt).join(', ')}` : '-').padStart(28),
    (g ? `${g.cold.inView} of ${g.cold.cells}` : '-').padStart(15),
    (s ? `${fmt(median(s.map((x) => x.ms)))}; ${s.map((x) => fmt(x.ms)).join(', ')}` : '-').padStart(31),
  ].join(' '));
}
console.log('goals: grid warm under 1000 ms (cold: reported); seek under 1000 ms plain, 2000 ms with a password');
for (const r of results) {
  for (const [i, s] of (r.seeks || []).entries()) {
    console.log(`${r.disk} disk by ${r.via}, seek ${i + 1}: ranges fetched from the box [start, duration] ms after the seek: ${JSON.stringify(s.ranges)}`);
  }
}
for (const f of failed) console.log(`not measured: ${f}`);
if (failed.length) process.exitCode = 1;

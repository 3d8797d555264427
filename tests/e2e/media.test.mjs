// The gallery, the viewer and streaming playback in headless Chromium,
// through the tunnel, with and without a disk password: the grid shows
// thumbnails made on the box, the viewer steps by keys and swipes, a text
// file with HTML in it is shown as text, a video cell of the grid gets a
// poster frame grabbed by the browser, and a seek into the middle of a video
// plays without fetching the whole file.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

import { Chain, waitFor } from './chain.mjs';

const scratch = mkdtempSync(join(tmpdir(), 'tessora-e2e-media-'));
after(() => rmSync(scratch, { recursive: true, force: true }));

// Test pictures and a video, made here (libvips and FFmpeg), once.
function makeFiles() {
  const photos = join(scratch, 'photos');
  mkdirSync(photos);
  for (let i = 1; i <= 12; i++) {
    execFileSync('vips', ['perlin', join(scratch, 'p.v'), '800', '600', '--cell-size', '64', '--uchar', '--seed', String(i)]);
    execFileSync('vips', ['copy', join(scratch, 'p.v'), `${join(photos, `photo-${String(i).padStart(2, '0')}.jpg`)}[Q=85]`]);
  }
  writeFileSync(join(photos, 'notes.txt'), '<b id="injected">bold?</b><img src=x onerror="document.body.dataset.pwned=1">\nline two\n');
  // 100 s, about 50 MB, the index at the front as streaming servers keep it.
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=25',
    '-t', '100', '-c:v', 'libx264', '-preset', 'ultrafast', '-b:v', '4M', '-pix_fmt', 'yuv420p', '-movflags', '+faststart',
    join(scratch, 'film.mp4')]);
  // A portrait clip (20 s, about 10 MB) and a file that only looks like a video.
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=360x640:rate=25',
    '-t', '20', '-c:v', 'libx264', '-preset', 'ultrafast', '-b:v', '4M', '-pix_fmt', 'yuv420p', '-movflags', '+faststart',
    join(scratch, 'tall.mp4')]);
  writeFileSync(join(scratch, 'broken.mp4'), randomBytes(300000));
  return { photos, film: join(scratch, 'film.mp4'), tall: join(scratch, 'tall.mp4'), broken: join(scratch, 'broken.mp4') };
}
const files = makeFiles();

function copyInto(disk) {
  mkdirSync(join(disk, 'photos'));
  for (const name of readdirSync(files.photos)) writeFileSync(join(disk, 'photos', name), readFileSync(join(files.photos, name)));
  mkdirSync(join(disk, 'films'));
  writeFileSync(join(disk, 'films', 'film.mp4'), readFileSync(files.film));
  mkdirSync(join(disk, 'clips'));
  for (const name of ['film.mp4', 'tall.mp4', 'broken.mp4']) writeFileSync(join(disk, 'clips', name), readFileSync(files[name.slice(0, -4)]));
  const many = join(disk, 'many');
  mkdirSync(many);
  for (let i = 0; i < 10000; i++) writeFileSync(join(many, `file-${String(i).padStart(5, '0')}.txt`), '');
}

// What the page reads over its data channels: the ranges asked for and the
// bytes that came back.
function watchChannels() {
  Object.assign(globalThis, { channelAsked: [], channelBytes: 0, channelThumbnails: 0 });
  const create = RTCPeerConnection.prototype.createDataChannel;
  RTCPeerConnection.prototype.createDataChannel = function createWatched(...args) {
    const dc = create.apply(this, args);
    const send = dc.send.bind(dc);
    dc.send = (data) => {
      if (typeof data === 'string') {
        const m = JSON.parse(data);
        if (m.type === 'download_chunk') globalThis.channelAsked.push([m.start, m.end - 1]);
        if (m.type === 'thumbnail') globalThis.channelThumbnails++;
      }
      return send(data);
    };
    dc.addEventListener('message', (e) => {
      if (typeof e.data !== 'string') globalThis.channelBytes += e.data.byteLength ?? e.data.size;
    });
    return dc;
  };
}

// via: 'datachannel' (the page reads over a channel once one is open) or
// 'http' (a browser without WebRTC).
async function openBrowser(via = 'http') {
  const profile = mkdtempSync(join(tmpdir(), 'tessora-e2e-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.TESSORA_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1280, height: 800 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--autoplay-policy=no-user-gesture-required',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  await context.addInitScript(via === 'http' ? 'delete globalThis.RTCPeerConnection;' : watchChannels);
  return { context, close: async () => { await context.close(); rmSync(profile, { recursive: true, force: true }); } };
}

async function signIn(chain, browser) {
  const page = await browser.context.newPage();
  await page.goto(await chain.signInLink());
  await page.waitForSelector('body[data-ready="1"]', { timeout: 30000 });
  if (chain.password) {
    await page.fill('#password', chain.password);
    await page.click('#unlock-form button');
    await until(page, 'the disk unlocked', () => document.querySelector('#unlock').hidden);
  }
  return page;
}

// The ranges the page fetched from the box since the call, by "GET
// /download" and over its data channels. read() gives them as [first, last]
// as asked, the bytes answered, and how many ranges went by a channel.
async function countDownloads(page) {
  const http = { bytes: 0, ranges: [] };
  page.on('response', (r) => {
    if (r.request().method() === 'GET' && new URL(r.url()).pathname.endsWith('/download')) {
      http.bytes += Number(r.headers()['x-content-length'] || 0);
      const m = /bytes=(\d+)-(\d+)/.exec(r.request().headers().range || '');
      if (m) http.ranges.push([Number(m[1]), Number(m[2])]);
    }
  });
  const channels = () => page.evaluate(() => ({ asked: globalThis.channelAsked ?? [], bytes: globalThis.channelBytes ?? 0 }));
  const from = await channels();
  return {
    async read() {
      const now = await channels();
      const asked = now.asked.slice(from.asked.length);
      return { bytes: http.bytes + now.bytes - from.bytes, ranges: [...http.ranges, ...asked], byChannel: asked.length };
    },
  };
}

// Polls fn in the page (the page's policy forbids evaluating strings, which
// waitForFunction does).
async function until(page, what, fn, arg, timeoutMs = 60000) {
  return waitFor(what, () => page.evaluate(fn, arg), timeoutMs);
}

async function go(page, path) {
  await page.evaluate((p) => { location.hash = `#/${p}`; }, path);
  await page.waitForSelector(`body[data-listed="/home/${path}"]`, { timeout: 30000 });
}

// The plain disk's page reads over a data channel once one is open; the
// other's page has no WebRTC and reads through the tunnel. On loopback the
// tunnel is faster than a channel, and the page keeps big reads off a
// slower channel: the first page's ranges through the tunnel are held back
// a little, as over a real network.
for (const [name, password, via] of [
  ['without a disk password, by the data channel', '', 'datachannel'],
  ['with a disk password, through the tunnel', 'correct horse battery staple', 'http'],
]) {
  describe(name, { timeout: 600000 }, () => {
    let chain, browser, page;
    before(async () => {
      chain = await Chain.start({ password });
      copyInto(chain.disk);
      browser = await openBrowser(via);
      if (via === 'datachannel') {
        await browser.context.route(/\/download$/, async (route) => {
          await new Promise((resolve) => setTimeout(resolve, 300));
          await route.continue();
        });
      }
      page = await signIn(chain, browser);
    });
    after(async () => {
      await browser?.close();
      await chain?.stop();
    });
    const fail = (err) => { throw new Error(`${err.stack}\n${chain.output()}`); };

    test('the grid shows thumbnails made on the box and is remembered per folder', async () => {
      await go(page, 'photos');
      await page.click('#view-grid');
      await until(page, 'twelve thumbnails', () => document.querySelectorAll('#grid .cell[data-thumb="shown"]').length === 12)
        .catch(fail);
      const sizes = await page.$$eval('#grid .cell[data-thumb="shown"] img', (imgs) => imgs.map((i) => [i.naturalWidth, i.naturalHeight]));
      assert.deepEqual(new Set(sizes.map(String)), new Set(['256,192']));
      assert.equal(await page.getAttribute('#grid .cell[data-name="notes.txt"]', 'data-media'), 'text');
      // Another folder keeps the list; coming back brings the grid again.
      await go(page, 'films');
      assert.equal(await page.isVisible('#entries tr[data-name="film.mp4"]'), true);
      await go(page, 'photos');
      await page.waitForSelector('#grid .cell[data-name="photo-01.jpg"]');
      await page.reload();
      await page.waitForSelector('body[data-ready="1"]');
      if (password) {
        await page.fill('#password', password);
        await page.click('#unlock-form button');
      }
      await until(page, 'twelve thumbnails again', () => document.querySelectorAll('#grid .cell[data-thumb="shown"]').length === 12);
    });

    test('a folder of 10,000 entries shows as a grid', async () => {
      const t0 = Date.now();
      await go(page, 'many');
      const t1 = Date.now();
      await page.click('#view-grid');
      await until(page, '10,000 cells', () => document.querySelectorAll('#grid .cell').length === 10000);
      console.log(`# 10,000 entries: listed in ${t1 - t0} ms, grid in ${Date.now() - t1} ms`);
      await page.locator('#grid .cell[data-name="file-09999.txt"]').scrollIntoViewIfNeeded();
      assert.equal(await page.isVisible('#grid .cell[data-name="file-09999.txt"]'), true);
      await page.click('#view-list');
    });

    test('the viewer steps by keys, buttons and swipes, and shows text as text', async () => {
      await go(page, 'photos');
      await page.click('#grid .cell[data-name="photo-01.jpg"]');
      const shown = (n) => page.waitForSelector(`#viewer[data-name="${n}"][data-state="shown"]`, { timeout: 60000 });
      await shown('photo-01.jpg');
      await page.keyboard.press('ArrowRight');
      await shown('photo-02.jpg');
      await page.keyboard.press('ArrowLeft');
      await shown('photo-01.jpg');
      await page.click('#viewer .v-next');
      await shown('photo-02.jpg');
      // A swipe to the left: the next photo.
      const box = await page.locator('#viewer .v-stage').boundingBox();
      const y = box.y + box.height / 2;
      await page.mouse.move(box.x + box.width * 0.8, y);
      await page.mouse.down();
      await page.mouse.move(box.x + box.width * 0.5, y, { steps: 4 });
      await page.mouse.move(box.x + box.width * 0.2, y, { steps: 4 });
      await page.mouse.up();
      await shown('photo-03.jpg');
      // The whole photo replaces the thumbnail.
      await page.waitForSelector('#viewer img.v-photo[data-loaded="whole"]', { timeout: 60000 });
      assert.equal(await page.$eval('#viewer img.v-photo', (i) => i.naturalWidth), 800);
      // Double-click zooms in and back.
      await page.dblclick('#viewer .v-photo');
      await page.waitForSelector('#viewer[data-zoomed="1"]');
      await page.keyboard.press('Escape');
      assert.equal(await page.isHidden('#viewer'), true);
      // The grid and the viewer opened the page's data channel on the way.
      const byChannel = await page.evaluate(() => globalThis.channelThumbnails ?? 0);
      assert.ok(via === 'http' ? byChannel === 0 : byChannel > 0, `${byChannel} thumbnails by a data channel`);

      await page.click('#grid .cell[data-name="notes.txt"]');
      await shown('notes.txt');
      const text = await page.textContent('#viewer pre.v-text');
      assert.equal(text, readFileSync(join(files.photos, 'notes.txt'), 'utf8'));
      assert.equal(await page.$('#injected'), null);
      assert.equal(await page.evaluate(() => document.body.dataset.pwned), undefined);
      await page.keyboard.press('Escape');
    });

    test('a video cell shows a poster frame grabbed by the browser, without fetching the whole file',
      { skip: password ? 'plain disk only: the stream with a password is the seek test\'s' : false }, async () => {
        await go(page, 'clips');
        const counter = await countDownloads(page);
        await page.click('#view-grid');
        await until(page, 'two posters and a placeholder kept', () => {
          const cells = [...document.querySelectorAll('#grid .cell')];
          return cells.filter((c) => c.dataset.thumb === 'shown').length === 2
            && cells.find((c) => c.dataset.name === 'broken.mp4')?.dataset.thumb === 'none';
        }).catch(fail);
        // Each poster keeps the video's shape, and holds a picture (the test
        // pattern is bright and colourful, a frame grabbed too early is black).
        const posters = await page.$$eval('#grid .cell[data-thumb="shown"] img', (imgs) => Object.fromEntries(imgs.map((img) => {
          const c = document.createElement('canvas');
          c.width = img.naturalWidth;
          c.height = img.naturalHeight;
          const g = c.getContext('2d');
          g.drawImage(img, 0, 0);
          const px = g.getImageData(0, 0, c.width, c.height).data;
          let sum = 0;
          for (let i = 0; i < px.length; i += 4) sum += px[i] + px[i + 1] + px[i + 2];
          return [img.closest('.cell').dataset.name, { w: img.naturalWidth, h: img.naturalHeight, mean: sum / (px.length / 4) / 3 }];
        })));
        for (const [name, aspect] of [['film.mp4', 640 / 360], ['tall.mp4', 360 / 640]]) {
          const p = posters[name];
          assert.ok(p, `no poster for ${name}: ${JSON.stringify(posters)}`);
          assert.ok(Math.abs(p.w / p.h - aspect) < 0.03, `${name}: ${p.w}x${p.h}`);
          assert.ok(p.mean > 40, `${name}: a dark poster (mean ${p.mean})`);
        }
        assert.equal(await page.$eval('#grid .cell[data-name="broken.mp4"] .thumb', (t) => t.className), 'thumb ph-video');
        const total = ['film.mp4', 'tall.mp4', 'broken.mp4'].reduce((n, f) => n + statSync(join(chain.disk, 'clips', f)).size, 0);
        const fetched = await counter.read();
        console.log(`# posters: ${fetched.bytes} of ${total} bytes fetched, ${fetched.byChannel} ranges by a data channel`);
        assert.ok(fetched.bytes < total * 0.4, `fetched ${fetched.bytes} of ${total} bytes: ${JSON.stringify(fetched.ranges)}`);
        // Back in the list and in again: the posters of this visit are kept.
        await page.click('#view-list');
        await page.click('#view-grid');
        assert.equal(await page.$$eval('#grid .cell[data-thumb="shown"]', (c) => c.length), 2);
        await page.click('#view-list');
      });

    test('a seek into the middle of a video plays without fetching the whole file', async () => {
      const size = statSync(join(chain.disk, 'films', 'film.mp4')).size;
      await go(page, 'films');
      const counter = await countDownloads(page);
      // Enter on a file of the list opens it in the viewer.
      await page.focus('#entries tr[data-name="film.mp4"]');
      await page.keyboard.press('Enter');
      await page.waitForSelector('#viewer video', { timeout: 30000 });
      await until(page, 'the video\'s metadata', () => document.querySelector('#viewer video')?.readyState >= 1).catch(fail);
      const { bytes: before } = await counter.read();
      const duration = await page.$eval('#viewer video', (v) => v.duration);
      assert.ok(duration > 30, `duration ${duration}`);
      await page.$eval('#viewer video', (v) => { v.muted = true; v.currentTime = v.duration / 2; return v.play(); });
      await until(page, 'playing past the middle', (mid) => {
        const v = document.querySelector('#viewer video');
        return v.currentTime > mid + 1 && !v.paused;
      }, duration / 2).catch(fail);
      const fetched = await counter.read();
      console.log(`# seek to the middle: ${fetched.bytes} of ${size} bytes fetched (${before} before the seek), `
        + `${fetched.byChannel} ranges by a data channel`);
      if (via === 'datachannel') assert.ok(fetched.byChannel > 0, 'no range went by the data channel');
      // The start (the index and the first frames the element preloads),
      // then from about the middle on: nothing in between, and far from the
      // whole file.
      const between = fetched.ranges.filter(([a, b]) => b >= size * 0.2 && a < size * 0.45);
      assert.deepEqual(between, [], `ranges between the start and the middle: ${JSON.stringify(fetched.ranges)}`);
      assert.ok(fetched.bytes < size * 0.6, `fetched ${fetched.bytes} of ${size} bytes: ${JSON.stringify(fetched.ranges)}`);
      await page.keyboard.press('Escape');
    });
  });
}

try {
  const probe = await openBrowser();
  await probe.close();
} catch (err) {
  console.log(`SKIP: chromium cannot start: ${err.message.split('\n')[0]}`);
  process.exit(77);
}

// The whole chain in headless Chromium: the customer UI signs in (by the
// desktop program's link, or by login and password) and moves files through
// the tunnel server, burrowd and stowd to the disk and back, with and without
// end-to-end encryption, also while the tunnel server restarts in the middle
// of a transfer; and it behaves as a file manager: folders in the address,
// drag and drop, cancel, pause and resume across a reload, confirmations.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash, randomFillSync } from 'node:crypto';
import { closeSync, createReadStream, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync, ftruncateSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

import { Chain, descendants, sha256Hex, waitFor } from './chain.mjs';

const MiB = 1 << 20;
const TRANSFER_TIMEOUT = 120000;

const scratch = mkdtempSync(join(tmpdir(), 'tessora-e2e-files-'));
after(() => rmSync(scratch, { recursive: true, force: true }));

function randomFile(name, size, dir = scratch) {
  const data = Buffer.alloc(size);
  randomFillSync(data);
  mkdirSync(dir, { recursive: true });
  const path = join(dir, name);
  writeFileSync(path, data);
  return { path, name, size, sha256: sha256Hex(data) };
}

function sha256File(path) {
  return new Promise((resolve, reject) => {
    const h = createHash('sha256');
    createReadStream(path).on('data', (d) => h.update(d)).on('end', () => resolve(h.digest('hex'))).on('error', reject);
  });
}

// Resident memory (bytes) of each of the browser's renderer processes (the
// page's, the service worker's and their helpers'), read from /proc.
function rendererRSS(browserPid) {
  const rss = new Map();
  for (const { pid, cmdline } of descendants(browserPid)) {
    if (!cmdline.includes('--type=renderer')) continue;
    try {
      const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
      if (m) rss.set(pid, Number(m[1]) * 1024);
    } catch { /* gone meanwhile */ }
  }
  return rss;
}

async function openBrowser() {
  const profile = mkdtempSync(join(tmpdir(), 'tessora-e2e-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.TESSORA_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    acceptDownloads: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const browserPid = () => {
    for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
      try {
        const line = readFileSync(`/proc/${pid}/cmdline`, 'utf8');
        if (line.includes(`--user-data-dir=${profile}`) && !line.includes('--type=')) return Number(pid);
      } catch { /* gone meanwhile */ }
    }
    return 0;
  };
  return {
    context,
    browserPid,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

const rowOf = (page, kind, path) => page.locator(`#transfers .transfer[data-kind="${kind}"][data-path="${path}"]`).first();

// Waits for a transfer to end and checks that it ended well.
async function finished(page, kind, path, want = 'done') {
  const row = rowOf(page, kind, path);
  await waitFor(`the ${kind} of ${path} to end`, async () => {
    const s = await row.getAttribute('data-state').catch(() => null);
    return s && !['queued', 'running', 'retrying', 'paused', 'cancelling'].includes(s);
  }, TRANSFER_TIMEOUT);
  const state = await row.getAttribute('data-state');
  assert.equal(state, want, `${kind} of ${path} ended ${state}: ${await row.textContent()}`);
  return row;
}

async function listed(page, path) {
  await page.waitForSelector(`body[data-listed="${path}"]`, { timeout: 30000 });
}

async function upload(page, file, dir = '/home') {
  await page.setInputFiles('#upload-input', file.path);
  await finished(page, 'upload', `${dir}/${file.name}`);
  await page.waitForSelector(`#entries tr[data-name="${file.name}"][data-kind="file"]`);
}

// Downloads a file of the listing; the browser saves it, and the test reads
// what it saved.
async function download(page, name, { onProgress } = {}) {
  const [saved] = await Promise.all([
    page.waitForEvent('download', { timeout: TRANSFER_TIMEOUT }),
    page.locator(`#entries tr[data-name="${name}"] button:text-is("Download")`).dispatchEvent('click'),
  ]);
  const path = await saved.path();
  await finished(page, 'download', `/home/${name}`);
  onProgress?.();
  return { sha256: await sha256File(path), size: statSync(path).size, path };
}

async function signInByLink(chain, browser) {
  const page = await browser.context.newPage();
  await page.goto(await chain.signInLink());
  await page.waitForSelector('body[data-ready="1"]', { timeout: 30000 });
  assert.equal(new URL(page.url()).pathname, '/', 'the sign-in link leaves the address bar');
  return page;
}

function describeChain(name, password, body) {
  describe(name, { timeout: 600000 }, () => {
    const ctx = {};
    before(async () => {
      ctx.chain = await Chain.start({ password });
      ctx.browser = await openBrowser();
    });
    after(async () => {
      if (ctx.browser) await ctx.browser.close();
      if (ctx.chain) await ctx.chain.stop();
    });
    ctx.fail = (err) => { throw new Error(`${err.stack}\n${ctx.chain.output()}`); };
    body(ctx);
  });
}

// Uploads and downloads go over a data channel to stowd where one opens,
// over HTTP through the tunnel otherwise; the transfer rows say which.
describeChain('with end-to-end encryption', 'correct horse battery staple', (ctx) => {
  let page;
  test('signs in by the link; a wrong disk password is refused, the right one unlocks', async () => {
    page = await signInByLink(ctx.chain, ctx.browser);
    await page.fill('#password', `${ctx.chain.password}-wrong`);
    await page.click('#unlock-form button');
    await page.waitForSelector('#message.error');
    assert.equal(await page.textContent('#message-text'), 'Wrong E2E encryption password.');
    await page.fill('#password', ctx.chain.password);
    await page.click('#unlock-form button');
    // Polled from here: the page's policy lets no test script evaluate text.
    await waitFor('the password accepted', async () => (await page.textContent('#message-text')).startsWith('Password accepted'));
    assert.equal(await page.isHidden('#unlock'), true);
  });

  test('a 20 MiB file goes up in chunks and comes back exact', async () => {
    const file = randomFile('big-e2e.bin', 20 * MiB);
    // The chunks start over HTTP and the channel opens beside them. On
    // loopback a fast machine is done before it opens; held back a little
    // here, as over a real network, the channel takes the chunks that follow.
    const slowHttp = async (route) => {
      if (['GET', 'PATCH'].includes(route.request().method())) await new Promise((r) => setTimeout(r, 1500));
      await route.continue();
    };
    await page.route(/\/(download|files\/[^/]+)$/, slowHttp);
    await upload(page, file).catch(ctx.fail);
    assert.equal(sha256Hex(ctx.chain.diskFile(file.name)), file.sha256, 'the file on the disk');
    const got = await download(page, file.name).catch(ctx.fail);
    assert.deepEqual([got.sha256, got.size], [file.sha256, file.size]);
    for (const kind of ['upload', 'download']) {
      const row = rowOf(page, kind, `/home/${file.name}`);
      assert.equal(await row.getAttribute('data-via'), 'datachannel', `${kind}: ${await row.getAttribute('title')}`);
      assert.match(await row.textContent(), /via data channel/);
    }
    await page.unroute(/\/(download|files\/[^/]+)$/, slowHttp);
  });

  test('transfers survive a tunnel server restart in the middle', async () => {
    const { chain } = ctx;
    const file = randomFile('restart-e2e.bin', 20 * MiB);
    // The box refuses data channels here: the transfers fall back to HTTP
    // through the tunnel.
    await page.route('**/webrtc/offer', (route) => route.fulfill({ status: 503, body: 'service unavailable\n' }));
    const restarts = await chain.tunnelRestarts();
    // Cut during the second 4 MiB chunk of each transfer.
    await chain.restartTunnelAfter(6 * MiB);
    await upload(page, file).catch(ctx.fail);
    assert.equal(await chain.tunnelRestarts(), restarts + 1, 'the tunnel server restarted during the upload');
    const onDisk = chain.diskFile(file.name);
    assert.equal(onDisk.length, file.size, 'nothing lost, nothing doubled');
    assert.equal(sha256Hex(onDisk), file.sha256);

    await chain.restartTunnelAfter(6 * MiB);
    const got = await download(page, file.name).catch(ctx.fail);
    assert.equal(await chain.tunnelRestarts(), restarts + 2, 'the tunnel server restarted during the download');
    assert.deepEqual([got.sha256, got.size], [file.sha256, file.size]);
    for (const kind of ['upload', 'download']) {
      const row = rowOf(page, kind, `/home/${file.name}`);
      assert.equal(await row.getAttribute('data-via'), 'http', kind);
      assert.match(await row.textContent(), /via HTTP/);
    }
    await page.unroute('**/webrtc/offer');
  });

  test('a folder comes down as a zip with its entries', async () => {
    const album = ctx.chain.diskPath('album');
    mkdirSync(join(album, 'trips'), { recursive: true });
    writeFileSync(join(album, 'cover.txt'), 'cover\n');
    writeFileSync(join(album, 'trips', 'day1.bin'), Buffer.alloc(300000, 7));
    await page.click('#refresh');
    await page.waitForSelector('#entries tr[data-name="album"][data-kind="folder"]');
    const [saved] = await Promise.all([
      page.waitForEvent('download', { timeout: TRANSFER_TIMEOUT }),
      page.click('#entries tr[data-name="album"] button:text-is("Zip")'),
    ]).catch(ctx.fail);
    await finished(page, 'download', '/home/album');
    const zip = join(scratch, 'album.zip');
    await saved.saveAs(zip);
    const entries = execFileSync('unzip', ['-Z1', zip], { encoding: 'utf8' }).split('\n').filter(Boolean);
    // Entries are named relative to the archived folder.
    assert.deepEqual(entries.sort(), ['cover.txt', 'trips/', 'trips/day1.bin'], `zip entries: ${entries.join(', ')}`);
    const day1 = execFileSync('unzip', ['-p', zip, 'trips/day1.bin']);
    assert.equal(sha256Hex(day1), sha256Hex(Buffer.alloc(300000, 7)));
  });
});

describeChain('without encryption, as a file manager', '', (ctx) => {
  let page;

  test('signs in with login and password; a used link says so', async () => {
    const { chain, browser } = ctx;
    page = await browser.context.newPage();
    await page.goto(chain.ui);
    await page.waitForSelector('#signin:not([hidden])');
    await page.fill('#login', chain.username);
    await page.fill('#user-password', `${chain.userPassword}x`);
    await page.click('#signin-form button');
    await page.waitForSelector('#message.error');
    assert.equal(await page.textContent('#message-text'), 'Wrong login or password.');
    await page.fill('#user-password', chain.userPassword);
    await page.click('#signin-form button');
    await page.waitForSelector('body[data-ready="1"]', { timeout: 30000 });
    assert.equal(await page.isHidden('#unlock'), true, 'the disk asks for no password');

    // A link used once shows a clear page in a browser without a session.
    const link = await chain.signInLink();
    const other = await openBrowser();
    try {
      const first = await other.context.newPage();
      await first.goto(link);
      await first.waitForSelector('body[data-ready="1"]', { timeout: 30000 });
      await first.evaluate(() => sessionStorage.clear());
      await first.goto(link);
      await first.waitForSelector('#signin:not([hidden])');
      assert.match(await first.textContent('#signin-note'), /already been used or has expired/);
    } finally {
      await other.close();
    }
  });

  test('the folder lives in the address: reload, Back and a new tab keep it and the session', async () => {
    await page.click('#new-folder');
    await page.fill('#dialog-input', 'docs');
    await page.click('#dialog-ok');
    await page.waitForSelector('#entries tr[data-name="docs"][data-kind="folder"]');
    // Keyboard: Enter on a focused folder opens it.
    await page.focus('#entries tr[data-name="docs"]');
    await page.keyboard.press('Enter');
    await listed(page, '/home/docs');
    assert.match(page.url(), /#\/docs$/);
    await page.reload();
    await listed(page, '/home/docs');
    assert.equal(await page.isHidden('#signin'), true, 'still signed in after a reload');
    await page.goBack();
    await listed(page, '/home');
    const tab = await ctx.browser.context.newPage();
    await tab.goto(`${ctx.chain.ui}/#/docs`);
    await listed(tab, '/home/docs');
    await tab.close();
  });

  test('creating a folder: a name taken and a name with "/" get plain words', async () => {
    await page.click('#new-folder');
    await page.fill('#dialog-input', 'a/b');
    await page.click('#dialog-ok');
    await page.waitForSelector('#dialog-error:not([hidden])');
    assert.equal(await page.textContent('#dialog-error'), 'A name cannot contain “/” or “\\”.');
    assert.equal(existsSync(ctx.chain.diskPath('a')), false, 'no nested folders made');
    await page.fill('#dialog-input', 'docs');
    await page.click('#dialog-ok');
    await page.waitForSelector('#message.error');
    assert.equal(await page.textContent('#message-text'), 'There is already a file or folder named “docs” here.');
  });

  test('two files dropped on the page are uploaded, and come back exact', async () => {
    const a = randomFile('dropped-a.bin', 9 * MiB);
    const b = randomFile('dropped b ☃.txt', 1000);
    // By HTTP: random bytes do not shrink, so after the first chunk they go up
    // as slices of the file and come down as Blobs, which the page never reads.
    await page.route('**/webrtc/offer', (route) => route.fulfill({ status: 503, body: 'service unavailable\n' }));
    const cdp = await page.context().newCDPSession(page);
    const area = await page.locator('#listing').boundingBox();
    const at = { x: area.x + area.width / 2, y: area.y + area.height / 2 };
    const data = { items: [], files: [a.path, b.path], dragOperationsMask: 1 };
    for (const type of ['dragEnter', 'dragOver', 'drop']) await cdp.send('Input.dispatchDragEvent', { type, ...at, data });
    for (const f of [a, b]) {
      await finished(page, 'upload', `/home/${f.name}`);
      assert.equal(sha256Hex(ctx.chain.diskFile(f.name)), f.sha256, f.name);
    }
    await page.waitForSelector(`#entries tr[data-name="${a.name}"][data-kind="file"]`);
    const back = await download(page, a.name);
    assert.deepEqual([back.sha256, back.size], [a.sha256, a.size]);
    rmSync(back.path, { force: true });
    for (const kind of ['upload', 'download']) {
      assert.equal(await rowOf(page, kind, `/home/${a.name}`).getAttribute('data-via'), 'http', kind);
    }
    await page.unroute('**/webrtc/offer');
  });

  test('a file is replaced only after confirming', async () => {
    const first = randomFile('same.bin', 1000, join(scratch, 'one'));
    const second = randomFile('same.bin', 2000, join(scratch, 'two'));
    await upload(page, first);
    for (const [button, want] of [['#dialog-cancel', first], ['#dialog-ok', second]]) {
      await page.setInputFiles('#upload-input', second.path);
      await page.waitForSelector('#dialog[open]');
      assert.equal(await page.textContent('#dialog-title'), 'Replace “same.bin”?');
      await page.click(button);
      if (want === second) await finished(page, 'upload', '/home/same.bin');
      assert.equal(sha256Hex(ctx.chain.diskFile('same.bin')), want.sha256);
    }
    assert.equal(await page.locator('#transfers .transfer[data-path="/home/same.bin"]').count(), 2, 'nothing sent when declined');
  });

  // Pauses an upload as soon as the box holds part of the file. (Paused
  // earlier, while its data channel opens, it would send nothing at all.)
  async function pauseEarly(file) {
    await page.setInputFiles('#upload-input', file.path);
    const row = rowOf(page, 'upload', `/home/${file.name}`);
    await waitFor('part of the file on the disk', () => existsSync(ctx.chain.diskPath(file.name)));
    // Clicked from the page's side: while a test driver records every
    // request body, the page may be too slow for pointer actions.
    await row.locator('button.pause:not([hidden])').dispatchEvent('click');
    await waitFor('the paused upload', async () => (await row.getAttribute('data-state')) === 'paused');
    assert.ok(statSync(ctx.chain.diskPath(file.name)).size < file.size, 'paused before the end');
    return row;
  }

  test('a cancelled upload leaves no partial file', async () => {
    const file = randomFile('cancelled.bin', 64 * MiB);
    const row = await pauseEarly(file);
    await row.locator('button.cancel').dispatchEvent('click');
    await finished(page, 'upload', `/home/${file.name}`, 'cancelled');
    await waitFor('the partial file to go', () => !existsSync(ctx.chain.diskPath(file.name)));
  });

  test('an upload paused, then resumed after a reload, arrives exact', async () => {
    const file = randomFile('resumed.bin', 48 * MiB);
    await pauseEarly(file);
    // Leaving with a transfer open asks first.
    const asked = new Promise((resolve) => page.once('dialog', (d) => { resolve(d.type()); d.accept(); }));
    await page.reload();
    assert.equal(await asked, 'beforeunload');
    await page.waitForSelector('body[data-ready="1"]');
    const row = page.locator('#transfers .transfer[data-id]');
    await row.locator('input[type=file]').setInputFiles(file.path);
    await finished(page, 'upload', `/home/${file.name}`);
    assert.equal(sha256Hex(ctx.chain.diskFile(file.name)), file.sha256);
  });

  test('a 1 GiB file downloads while the page stays small', async () => {
    const name = 'huge.bin';
    const fd = openSync(ctx.chain.diskPath(name), 'w');
    ftruncateSync(fd, 1024 * MiB); // sparse: cheap to make, and reads as zeros
    closeSync(fd);
    await page.click('#refresh');
    await page.waitForSelector(`#entries tr[data-name="${name}"]`);
    const pid = ctx.browser.browserPid();
    assert.ok(pid, 'found the browser process');
    // The most any one renderer grew above what it held before the download.
    const before = rendererRSS(pid);
    let growth = 0;
    const sampler = setInterval(() => {
      for (const [p, rss] of rendererRSS(pid)) growth = Math.max(growth, rss - (before.get(p) || 0));
    }, 200);
    let got;
    try {
      got = await download(page, name).catch(ctx.fail);
    } finally {
      clearInterval(sampler);
    }
    assert.equal(await rowOf(page, 'download', `/home/${name}`).getAttribute('data-saving'), 'stream');
    assert.equal(got.size, 1024 * MiB);
    assert.equal(got.sha256, await sha256File(ctx.chain.diskPath(name)));
    rmSync(got.path, { force: true });
    console.log(`# 1 GiB download: a renderer grew by at most ${(growth / MiB).toFixed(0)} MiB`);
    assert.ok(growth < 384 * MiB, `a renderer grew by ${(growth / MiB).toFixed(0)} MiB`);
  });
});

// Chromium must start at all; anything after that is a failure, not a skip.
try {
  const probe = await openBrowser();
  await probe.close();
} catch (err) {
  console.log(`SKIP: chromium cannot start: ${err.message.split('\n')[0]}`);
  process.exit(77);
}

// The whole chain in headless Chromium: the customer UI signs in by the
// desktop program's link and moves files through the tunnel server, burrowd
// and stowd to the disk and back, with and without end-to-end encryption,
// also while the tunnel server restarts in the middle of a transfer.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomFillSync } from 'node:crypto';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

import { Chain, sha256Hex, waitFor } from './chain.mjs';

const MiB = 1 << 20;
const TRANSFER_TIMEOUT = 90000;

const scratch = mkdtempSync(join(tmpdir(), 'tessora-e2e-files-'));
after(() => rmSync(scratch, { recursive: true, force: true }));

function randomFile(name, size) {
  const data = Buffer.alloc(size);
  randomFillSync(data);
  const path = join(scratch, name);
  writeFileSync(path, data);
  return { path, name, size, sha256: sha256Hex(data) };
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
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Runs a UI action that starts a transfer and waits for that transfer's end.
async function transfer(page, action) {
  const rows = page.locator('#transfers .transfer');
  const before = await rows.count();
  await action();
  await waitFor('the transfer to show', async () => (await rows.count()) > before);
  const row = rows.first(); // newest first
  await waitFor('the transfer to end', async () => (await row.getAttribute('data-state')) !== 'running',
    TRANSFER_TIMEOUT);
  const state = await row.getAttribute('data-state');
  assert.equal(state, 'done', `transfer ended in ${state}: ${await row.textContent()}`);
  return row;
}

async function upload(page, file) {
  await transfer(page, async () => {
    await page.setInputFiles('#upload-input', file.path);
    await page.click('#upload-form button[type=submit], #upload-form input[type=submit]');
  });
  await page.waitForSelector(`#entries tr[data-name="${file.name}"][data-kind="file"]`);
}

async function download(page, name) {
  const row = await transfer(page, () =>
    page.click(`#entries tr[data-name="${name}"] button:text-is("Download")`));
  return { sha256: await row.getAttribute('data-sha256'), size: Number(await row.getAttribute('data-size')) };
}

// Signs in by a fresh link; with a disk password, unlocks the disk after a
// wrong password has been refused.
async function signIn(chain, browser) {
  const page = await browser.context.newPage();
  await page.goto(await chain.signInLink());
  await page.waitForSelector('body[data-ready="1"]', { timeout: 30000 });
  assert.equal(new URL(page.url()).pathname, '/', 'the sign-in link leaves the address bar');
  return page;
}

function suite(name, password) {
  describe(name, { timeout: 300000 }, () => {
    let chain;
    let browser;
    let page;

    before(async () => {
      chain = await Chain.start({ password });
      browser = await openBrowser();
      page = await signIn(chain, browser);
    });
    after(async () => {
      if (browser) await browser.close();
      if (chain) await chain.stop();
    });

    const fail = async (err) => {
      throw new Error(`${err.stack}\n${chain.output()}`);
    };

    if (password) {
      test('a wrong disk password is refused by the challenge, the right one unlocks', async () => {
        await page.fill('#password', `${password}-wrong`);
        await page.click('#unlock-form button');
        await page.waitForSelector('#message.error');
        assert.equal(await page.textContent('#message'), 'Wrong disk password.');
        await page.fill('#password', password);
        await page.click('#unlock-form button');
        await page.waitForFunction(() => document.querySelector('#message').textContent === 'Disk unlocked.');
        assert.equal(await page.isHidden('#unlock'), true);
      });
    } else {
      test('the disk asks for no password', async () => {
        assert.equal(await page.isHidden('#unlock'), true);
      });
    }

    test('a 20 MiB file goes up in chunks and comes back exact', async () => {
      const file = randomFile(`big-${password ? 'e2e' : 'plain'}.bin`, 20 * MiB);
      await upload(page, file).catch(fail);
      assert.equal(sha256Hex(chain.diskFile(file.name)), file.sha256, 'the file on the disk');
      const got = await download(page, file.name).catch(fail);
      assert.deepEqual(got, { sha256: file.sha256, size: file.size });
    });

    test('transfers survive a tunnel server restart in the middle', async () => {
      const file = randomFile(`restart-${password ? 'e2e' : 'plain'}.bin`, 20 * MiB);
      const restarts = await chain.tunnelRestarts();
      // Cut during the second 4 MiB chunk of each transfer.
      await chain.restartTunnelAfter(6 * MiB);
      await upload(page, file).catch(fail);
      assert.equal(await chain.tunnelRestarts(), restarts + 1, 'the tunnel server restarted during the upload');
      const onDisk = chain.diskFile(file.name);
      assert.equal(onDisk.length, file.size, 'nothing lost, nothing doubled');
      assert.equal(sha256Hex(onDisk), file.sha256);

      await chain.restartTunnelAfter(6 * MiB);
      const got = await download(page, file.name).catch(fail);
      assert.equal(await chain.tunnelRestarts(), restarts + 2, 'the tunnel server restarted during the download');
      assert.deepEqual(got, { sha256: file.sha256, size: file.size });
    });

    test('a folder comes down as a zip with its entries', async () => {
      const album = join(chain.disk, 'album');
      mkdirSync(join(album, 'trips'), { recursive: true });
      writeFileSync(join(album, 'cover.txt'), 'cover\n');
      writeFileSync(join(album, 'trips', 'day1.bin'), Buffer.alloc(300000, 7));
      await page.click('#refresh');
      await page.waitForSelector('#entries tr[data-name="album"][data-kind="folder"]');
      const [saved] = await Promise.all([
        page.waitForEvent('download', { timeout: TRANSFER_TIMEOUT }),
        transfer(page, () => page.click('#entries tr[data-name="album"] button:text-is("Zip")')),
      ]).catch(fail);
      const zip = join(scratch, `album-${password ? 'e2e' : 'plain'}.zip`);
      await saved.saveAs(zip);
      const entries = execFileSync('unzip', ['-Z1', zip], { encoding: 'utf8' }).split('\n').filter(Boolean);
      // Entries are named relative to the archived folder.
      assert.deepEqual(entries.sort(), ['cover.txt', 'trips/', 'trips/day1.bin'], `zip entries: ${entries.join(', ')}`);
      const day1 = execFileSync('unzip', ['-p', zip, entries.find((e) => e.endsWith('day1.bin'))]);
      assert.equal(sha256Hex(day1), sha256Hex(Buffer.alloc(300000, 7)));
    });
  });
}

// Chromium must start at all; anything after that is a failure, not a skip.
try {
  const probe = await openBrowser();
  await probe.close();
} catch (err) {
  console.log(`SKIP: chromium cannot start: ${err.message.split('\n')[0]}`);
  process.exit(77);
}

suite('with end-to-end encryption', 'correct horse battery staple');
suite('without encryption', '');

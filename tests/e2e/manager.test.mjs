// The customer UI as a file manager, in headless Chromium at a desktop's
// 1280×800 and a phone's 390×844 (touch): sessions that outlive a restart
// of the desktop program, zips of folders with non-Latin names, transfers
// that never wait for the direct path and survive burrowd dying mid-way,
// rename, move, multi-select, the filter, a folder of 10,000 entries,
// hostile names, and the page in Russian.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash, randomFillSync } from 'node:crypto';
import {
  createReadStream, existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, statSync, writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

import { Chain, sha256Hex, waitFor } from './chain.mjs';

const MiB = 1 << 20;
const TRANSFER_TIMEOUT = 180000;
const SIZES = [
  { name: 'desktop', viewport: { width: 1280, height: 800 }, hasTouch: false },
  { name: 'phone', viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true },
];

const scratch = mkdtempSync(join(tmpdir(), 'tessora-e2e-manager-'));
after(() => rmSync(scratch, { recursive: true, force: true }));

function sha256File(path) {
  return new Promise((resolve, reject) => {
    const h = createHash('sha256');
    createReadStream(path).on('data', (d) => h.update(d)).on('end', () => resolve(h.digest('hex'))).on('error', reject);
  });
}

async function openBrowser({ viewport, hasTouch = false, isMobile = false, locale = 'en-US' } = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'tessora-e2e-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.TESSORA_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    acceptDownloads: true,
    viewport,
    hasTouch,
    isMobile,
    locale,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync', `--lang=${locale}`],
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

const rowOf = (page, kind, path) => page.locator(`#transfers .transfer[data-kind="${kind}"][data-path="${path}"]`).first();
// A CSS string of any name: quotes, backslashes and control characters escaped.
const cssString = (s) => `"${s.replace(/["\\]/g, '\\$&').replace(/[\u0000-\u001f\u007f]/g, (c) => `\\${c.charCodeAt(0).toString(16)} `)}"`;
const entry = (page, name) => page.locator(`#entries tr[data-name=${cssString(name)}]`);

async function finished(page, kind, path, want = 'done') {
  const row = rowOf(page, kind, path);
  await waitFor(`the ${kind} of ${path} to end`, async () => {
    const s = await row.getAttribute('data-state').catch(() => null);
    return s && ['done', 'error', 'cancelled'].includes(s);
  }, TRANSFER_TIMEOUT);
  const state = await row.getAttribute('data-state');
  assert.equal(state, want, `${kind} of ${path} ended ${state}: ${await row.textContent()}`);
  return row;
}

async function listed(page, path) {
  await page.waitForSelector(`body[data-listed="${path}"]`, { timeout: 30000 });
}

async function reload(page) {
  await page.click('#refresh', { force: true }).catch(() => page.evaluate(() => document.getElementById('refresh').click()));
}

// Lists the open folder again (the refresh button is hidden on phones).
async function relist(page) {
  const path = await page.evaluate(() => document.body.dataset.listed);
  await page.evaluate(() => { delete document.body.dataset.listed; document.getElementById('refresh').click(); });
  await listed(page, path);
}

async function signIn(chain, browser) {
  const page = await browser.context.newPage();
  await page.goto(await chain.signInLink());
  await page.waitForSelector('body[data-ready="1"]', { timeout: 30000 });
  return page;
}

// Zips a folder of the listing with its row's button; the saved zip's entries.
async function zipOf(page, name, scratchName) {
  const [saved] = await Promise.all([
    page.waitForEvent('download', { timeout: TRANSFER_TIMEOUT }),
    entry(page, name).locator('button.get').dispatchEvent('click'),
  ]);
  const zip = join(scratch, scratchName);
  await saved.saveAs(zip);
  return { zip, entries: execFileSync('unzip', ['-Z1', zip], { encoding: 'utf8' }).split('\n').filter(Boolean) };
}

// Selects entries as a person would at this size: clicks with Ctrl on a
// desktop, long presses and taps on a phone.
async function select(page, size, names) {
  if (size.hasTouch && await page.isVisible('#sel-clear')) await page.click('#sel-clear');
  for (const [i, name] of names.entries()) {
    if (!size.hasTouch) {
      await entry(page, name).locator('td.name').click({ modifiers: i ? ['Control'] : [], position: { x: 2, y: 2 } });
    } else if (i === 0) {
      await longPress(page, entry(page, name));
    } else {
      await entry(page, name).locator('td.name').tap({ position: { x: 2, y: 2 } });
    }
  }
  await waitFor('the selection', async () => (await page.locator('#entries tr[aria-selected="true"]').count()) === names.length);
}

async function longPress(page, locator) {
  await locator.scrollIntoViewIfNeeded();
  const box = await locator.boundingBox();
  const cdp = await page.context().newCDPSession(page);
  const point = { x: box.x + 4, y: box.y + box.height / 2 };
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [point] });
  await new Promise((r) => setTimeout(r, 800));
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
  await cdp.detach();
}

// Chromium must start at all; anything after that is a failure, not a skip.
try {
  const probe = await openBrowser();
  await probe.close();
} catch (err) {
  console.log(`SKIP: chromium cannot start: ${err.message.split('\n')[0]}`);
  process.exit(77);
}

for (const size of SIZES) {
  describe(`file manager at ${size.viewport.width}×${size.viewport.height}`, { timeout: 900000 }, () => {
    let chain;
    let browser;
    let page;
    const fail = (err) => { throw new Error(`${err.stack}\n${chain.output()}`); };
    before(async () => {
      chain = await Chain.start();
      browser = await openBrowser(size);
      page = await signIn(chain, browser);
    });
    after(async () => {
      if (browser) await browser.close();
      if (chain) await chain.stop();
    });

    // First, while the tunnel has its streams ready: what is timed is the page.
    test('a small download does not wait for a direct path that never opens', async () => {
      writeFileSync(chain.diskPath('small.txt'), 'thirteen byte');
      await relist(page);
      // A fresh page, whose first transfer has to try the direct path: the
      // box's answer to the offer never comes.
      const fresh = await browser.context.newPage();
      let offers = 0;
      await fresh.route('**/webrtc/offer', () => { offers++; }); // never answered
      await fresh.goto(chain.ui);
      await fresh.waitForSelector('body[data-ready="1"]', { timeout: 30000 });
      const took = [];
      for (let i = 0; i < 2; i++) {
        // Timed on the page, from the click to the row's end.
        const [saved, ms] = await Promise.all([
          fresh.waitForEvent('download', { timeout: TRANSFER_TIMEOUT }),
          fresh.evaluate(() => new Promise((resolve) => {
            const t0 = performance.now();
            const before = document.querySelectorAll('#transfers .transfer[data-state="done"]').length;
            const seen = new MutationObserver(() => {
              if (document.querySelectorAll('#transfers .transfer[data-state="done"]').length > before) {
                seen.disconnect();
                resolve(performance.now() - t0);
              }
            });
            seen.observe(document.getElementById('transfers'), { subtree: true, childList: true, attributes: true });
            document.querySelector('#entries tr[data-name="small.txt"] button.get').click();
          })),
        ]);
        took.push(Math.round(ms));
        assert.equal(statSync(await saved.path()).size, 13);
      }
      const row = fresh.locator('#transfers .transfer').first();
      assert.equal(await row.getAttribute('data-via'), 'http');
      assert.match(await row.textContent(), /via HTTP/);
      assert.ok(offers <= 1, `the direct path is tried at most once per page (${offers})`);
      console.log(`# 13-byte downloads with the direct path hanging: ${took.join(', ')} ms`);
      assert.ok(took.every((ms) => ms < 1000), `took ${took.join(', ')} ms`);
      await fresh.close();
    });

    test('a folder with a Cyrillic name comes down as a zip', async () => {
      const album = chain.diskPath('Фото 2026');
      mkdirSync(join(album, 'лето'), { recursive: true });
      writeFileSync(join(album, 'обложка.txt'), 'обложка\n');
      writeFileSync(join(album, 'лето', 'день 1.bin'), Buffer.alloc(200000, 3));
      await relist(page);
      const { zip, entries } = await zipOf(page, 'Фото 2026', 'photos.zip').catch(fail);
      await finished(page, 'download', '/home/Фото 2026');
      assert.deepEqual(entries.sort(), ['лето/', 'лето/день 1.bin', 'обложка.txt'].sort());
      assert.equal(sha256Hex(execFileSync('unzip', ['-p', zip, 'лето/день 1.bin'])), sha256Hex(Buffer.alloc(200000, 3)));
    });

    // Passes once stowd leaves the disk's system folder out of archives of
    // the disk's root (the box's side of the same fault).
    test('a zip of the whole disk holds no .system folder', async () => {
      assert.ok(readdirSync(chain.diskPath('.system')).length > 0, 'an earlier zip is in the system folder');
      const [saved] = await Promise.all([
        page.waitForEvent('download', { timeout: TRANSFER_TIMEOUT }),
        page.evaluate(() => document.getElementById('archive-cwd').click()),
      ]);
      const zip = join(scratch, 'home.zip');
      await saved.saveAs(zip);
      const entries = execFileSync('unzip', ['-Z1', zip], { encoding: 'utf8' }).split('\n').filter(Boolean);
      assert.ok(entries.includes('Фото 2026/обложка.txt'), entries.join(', '));
      assert.deepEqual(entries.filter((e) => e.startsWith('.system')), []);
    });

    test('a download survives burrowd being killed and restarted mid-way, byte-exact', async () => {
      const data = Buffer.alloc(160 * MiB);
      randomFillSync(data);
      writeFileSync(chain.diskPath('long.bin'), data);
      const want = sha256Hex(data);
      await relist(page);
      // Through the tunnel (a data channel would bypass burrowd).
      await page.route('**/webrtc/offer', (route) => route.fulfill({ status: 503, body: 'no\n' }));
      const [saved] = await Promise.all([
        page.waitForEvent('download', { timeout: TRANSFER_TIMEOUT }),
        entry(page, 'long.bin').locator('button.get').dispatchEvent('click'),
      ]);
      const row = rowOf(page, 'download', '/home/long.bin');
      await waitFor('part of the download', async () => {
        const bar = await row.locator('progress').evaluate((p) => p.value / p.max);
        return bar > 0.05;
      }, TRANSFER_TIMEOUT);
      await chain.killBurrowd();
      const cut = Date.now();
      let noticed;
      try {
        // Ranges already on their way may still be written (and shown as
        // progress) before the row settles on the lost connection.
        await waitFor('the row to say it is retrying', async () => /Connection lost, retrying…/.test(await row.textContent()), 30000);
        noticed = Date.now() - cut;
      } finally {
        await chain.startBurrowd(); // the tests that follow need the tunnel
      }
      await finished(page, 'download', '/home/long.bin').catch(fail);
      assert.equal(await sha256File(await saved.path()), want);
      console.log(`# burrowd killed: the row said "retrying" after ${noticed} ms`);
      await page.unroute('**/webrtc/offer');
      rmSync(chain.diskPath('long.bin'));
    });

    test('rename, move with the folder picker, bulk delete', async () => {
      mkdirSync(chain.diskPath('work'), { recursive: true });
      for (const n of ['a.txt', 'b.txt', 'c.txt', 'd.txt']) writeFileSync(chain.diskPath(n), n);
      await relist(page);

      // Rename: select one, the bar's Rename.
      await select(page, size, ['a.txt']);
      await page.click('#sel-rename');
      await page.fill('#dialog-input', '.system');
      await page.click('#dialog-ok');
      assert.match(await page.textContent('#dialog-error'), /\.system/);
      await page.fill('#dialog-input', 'renamed ä.txt');
      await page.click('#dialog-ok');
      await page.waitForSelector('#entries tr[data-name="renamed ä.txt"]');
      assert.equal(existsSync(chain.diskPath('a.txt')), false);
      assert.equal(chain.diskFile('renamed ä.txt').toString(), 'a.txt');

      // Move two files into "work" with the picker.
      await select(page, size, ['b.txt', 'c.txt']);
      await page.click('#sel-move');
      await page.waitForSelector('body[data-picker="/home"]');
      await page.click('#picker-list button:has-text("work")');
      await page.waitForSelector('body[data-picker="/home/work"]');
      await page.click('#picker-ok');
      await page.waitForSelector('#entries tr[data-name="b.txt"]', { state: 'detached' });
      assert.deepEqual(readdirSync(chain.diskPath('work')).sort(), ['b.txt', 'c.txt']);

      // Bulk delete.
      await select(page, size, ['d.txt', 'renamed ä.txt']);
      await page.click('#sel-delete');
      assert.match(await page.textContent('#dialog-title'), /Delete 2 items/);
      await page.click('#dialog-ok');
      await page.waitForSelector('#entries tr[data-name="d.txt"]', { state: 'detached' });
      assert.equal(existsSync(chain.diskPath('d.txt')) || existsSync(chain.diskPath('renamed ä.txt')), false);
      assert.equal(await page.isHidden('#selection'), true);
      rmSync(chain.diskPath('work'), { recursive: true });
    });

    test('a folder of 10,000 entries: drawn where seen, filtered, Backspace goes up', async () => {
      const big = chain.diskPath('many');
      mkdirSync(big, { recursive: true });
      for (let i = 0; i < 10000; i++) writeFileSync(join(big, `file-${String(i).padStart(5, '0')}.txt`), '');
      await page.evaluate(() => { location.hash = '#/many'; });
      await listed(page, '/home/many');
      const rows = await page.locator('#entries tr[data-name]').count();
      assert.ok(rows > 5 && rows < 100, `${rows} rows drawn`);
      // The page is as tall as all rows; the last one is drawn when scrolled to.
      await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
      await page.waitForSelector('#entries tr[data-name="file-09999.txt"]');
      assert.ok(await page.locator('#entries tr[data-name]').count() < 100);
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.fill('#filter', 'file-0999');
      await waitFor('the filter', async () => (await page.locator('#entries tr[data-name]').count()) === 10);
      await page.fill('#filter', 'nothing like it');
      await page.waitForSelector('#no-match:not([hidden])');
      await page.fill('#filter', '');
      await page.locator('#entries tr[data-name]').first().focus();
      await page.keyboard.press('Backspace');
      await listed(page, '/home');
      await page.evaluate(() => { location.hash = '#/many'; });
      await listed(page, '/home/many');
      await page.locator('#entries tr[data-name]').first().focus();
      await page.keyboard.press('Alt+ArrowUp');
      await listed(page, '/home');
      rmSync(big, { recursive: true });
    });

    test('hostile names: shown in full and safely, the columns stay', async () => {
      const dir = chain.diskPath('hostile');
      mkdirSync(dir, { recursive: true });
      const names = {
        long: `${'ж'.repeat(120)}-end.txt`, // 250 bytes
        rlo: 'evil\u202Etxt.exe',
        spaces: 'two  spaces.txt',
        tab: 'tab\there.txt',
        newline: 'line\nbreak.txt',
        script: '<img src=x onerror="window.__pwned=1">.txt',
        edges: ' edges.txt ',
      };
      for (const n of Object.values(names)) writeFileSync(join(dir, n), 'x');
      await page.evaluate(() => { location.hash = '#/hostile'; });
      await listed(page, '/home/hostile');
      const { innerWidth, scrollWidth } = await page.evaluate(() => ({ innerWidth, scrollWidth: document.documentElement.scrollWidth }));
      assert.ok(scrollWidth <= innerWidth, `page ${scrollWidth} px wide in a ${innerWidth} px window`);
      for (const [what, name] of Object.entries(names)) {
        const row = entry(page, name);
        for (const button of ['button.get', 'button.delete']) {
          const box = await row.locator(button).boundingBox();
          assert.ok(box && box.x + box.width <= innerWidth, `${what}: ${button} on screen`);
        }
        assert.equal(await row.getAttribute('title') !== null, true);
      }
      assert.equal(await page.evaluate(() => window.__pwned), undefined, 'no script ran');
      assert.deepEqual(await entry(page, names.rlo).locator('.fname .mark').allTextContents(), ['RLO']);
      assert.deepEqual(await entry(page, names.tab).locator('.fname .mark').allTextContents(), ['⇥']);
      assert.deepEqual(await entry(page, names.newline).locator('.fname .mark').allTextContents(), ['↵']);
      assert.deepEqual(await entry(page, names.edges).locator('.fname .mark').allTextContents(), ['␣', '␣']);
      assert.equal(await entry(page, names.spaces).locator('.fname').textContent(), 'two  spaces.txt');
      assert.equal(await entry(page, names.spaces).locator('.fname').evaluate((n) => getComputedStyle(n).whiteSpace), 'pre');
      assert.equal(await entry(page, names.rlo).locator('.fname').evaluate((n) => getComputedStyle(n).unicodeBidi), 'isolate');
      // The whole name: on hover (the row's title) and in the selection bar.
      assert.equal(await entry(page, names.long).getAttribute('title'), names.long);
      await select(page, size, [names.long]);
      assert.equal(await page.textContent('#selection-name'), names.long);
      await page.click('#sel-clear');
      rmSync(dir, { recursive: true });
      await page.evaluate(() => { location.hash = '#/'; });
      await listed(page, '/home');
    });

    test('after the desktop program restarts, the page says so and signs in again in the same folder', async () => {
      mkdirSync(chain.diskPath('docs'), { recursive: true });
      await page.evaluate(() => { location.hash = '#/docs'; });
      await listed(page, '/home/docs');
      await chain.restartDesktop();
      const asked = Date.now();
      await page.evaluate(() => document.getElementById('refresh').click());
      await page.waitForSelector('#signin:not([hidden])', { timeout: 60000 });
      const waited = Date.now() - asked;
      assert.match(await page.textContent('#signin-note'), /no longer there: the Tessora app on the computer was restarted or closed/);
      await page.fill('#login', chain.username);
      await page.fill('#user-password', `${chain.userPassword}x`);
      await page.click('#signin-form button');
      await page.waitForSelector('#message.error');
      await page.fill('#user-password', chain.userPassword);
      await page.click('#signin-form button');
      await page.waitForSelector('body[data-ready="1"]', { timeout: 30000 });
      await listed(page, '/home/docs');
      assert.equal(await page.isHidden('#message'), true, `the "wrong login" banner is gone: ${await page.textContent('#message')}`);
      console.log(`# the page told the box was gone ${waited} ms after the first request`);
    });
  });
}

describe('the page in Russian', { timeout: 300000 }, () => {
  let chain;
  let browser;
  before(async () => {
    chain = await Chain.start();
    browser = await openBrowser({ viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true, locale: 'ru-RU' });
  });
  after(async () => {
    if (browser) await browser.close();
    if (chain) await chain.stop();
  });

  test('every page and script comes with the protective headers', async () => {
    for (const path of ['/', '/otat', '/app.js', '/listing.js', '/config.json', '/style.css', '/manifest.webmanifest', '/nothing.js']) {
      const res = await fetch(`${chain.ui}${path}`);
      const csp = res.headers.get('content-security-policy') || '';
      assert.match(csp, /frame-ancestors 'none'/, path);
      assert.match(csp, /script-src 'self';/, path);
      assert.match(csp, new RegExp(`connect-src 'self' ${chain.userAPI}`), path);
      assert.equal(res.headers.get('x-content-type-options'), 'nosniff', path);
      assert.equal(res.headers.get('x-frame-options'), 'DENY', path);
    }
  });

  test('speaks Russian where the browser does', async () => {
    const long = `${'ж'.repeat(120)}-end.txt`;
    writeFileSync(chain.diskPath(long), 'x');
    const page = await browser.context.newPage();
    await page.goto(chain.ui);
    await page.waitForSelector('#signin:not([hidden])');
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'ru');
    assert.equal(await page.textContent('#signin h2'), 'Вход на ваше устройство');
    assert.equal(await page.textContent('#signin-form button'), 'Войти');
    await page.fill('#login', chain.username);
    await page.fill('#user-password', chain.userPassword);
    await page.click('#signin-form button');
    await page.waitForSelector('body[data-ready="1"]');
    assert.equal(await page.textContent('#new-folder'), 'Новая папка');
    assert.equal(await page.textContent('#crumbs'), 'Главная');
    // The longer Russian words keep the row's buttons on a phone's screen.
    const { innerWidth, scrollWidth } = await page.evaluate(() => ({ innerWidth, scrollWidth: document.documentElement.scrollWidth }));
    assert.ok(scrollWidth <= innerWidth, `page ${scrollWidth} px wide in a ${innerWidth} px window`);
    for (const [button, text] of [['button.get', 'Скачать'], ['button.delete', 'Удалить']]) {
      const b = entry(page, long).locator(button);
      assert.equal(await b.textContent(), text);
      const box = await b.boundingBox();
      assert.ok(box.x + box.width <= innerWidth, `${text} on screen`);
    }
    await page.click('#new-folder');
    await page.fill('#dialog-input', '.system');
    await page.click('#dialog-ok');
    assert.match(await page.textContent('#dialog-error'), /служебные файлы/);
  });
});

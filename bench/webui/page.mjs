// The customer page in headless Chromium, driven over the DevTools protocol,
// and curl sending the page's requests: shared by bench/webui and bench/wan.
import { execFile, execFileSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';

import { waitFor } from '../../tests/e2e/chain.mjs';
import { browserCPU, openBrowser, signIn as signInByLink } from '../browser.mjs';

export { openBrowser };

export const MiB = 1 << 20;
export const CHUNK = 4 * MiB;
export const rate = (bytes, secs) => bytes / MiB / secs;

// Whether the file at `path` holds exactly the bytes of `source`.
export function sameFile(path, source) {
  return existsSync(path) && statSync(path).size === statSync(source).size && readFileSync(path).equals(readFileSync(source));
}

// Signs the page in by a fresh link and unlocks the disk, the page loaded
// for the path given: 'http' (without WebRTC, as in a browser that has none)
// or 'datachannel'. Returns what undo() takes back.
export async function signIn(chain, b, via) {
  const identifier = await signInByLink(b.page, chain, via === 'http' ? 'delete globalThis.RTCPeerConnection;' : '');
  return { undo: () => b.page.send('Page.removeScriptToEvaluateOnNewDocument', { identifier }) };
}

const transferRow = (kind, name) => `document.querySelector('.transfer[data-kind=${kind}][data-path="/home/${name}"]')`;

// Picks `file` in the upload button (it lands as /home/<its name>); resolves
// when the page says it is done, rejects when it says it failed.
export async function pageUpload(b, file, timeoutMs) {
  const { page } = b;
  const name = file.slice(file.lastIndexOf('/') + 1);
  const { root } = await page.send('DOM.getDocument', { depth: 0 });
  const { nodeId } = await page.send('DOM.querySelector', { nodeId: root.nodeId, selector: '#upload-input' });
  await page.send('DOM.setFileInputFiles', { nodeId, files: [file] });
  const state = await page.waitFor(`the upload of ${name}`,
    `['done', 'error', 'cancelled'].includes(${transferRow('upload', name)}?.dataset.state) && ${transferRow('upload', name)}.dataset.state`,
    timeoutMs);
  if (state !== 'done') throw new Error(`the page's upload of ${name} ended ${state}: ${await transferTitle(b, 'upload', name)}`);
}

// Clicks "Download" on /home/<name> in the listing (refreshed first) and
// resolves with the saved file's path once the browser has it all. One
// download at a time.
export async function pageDownload(b, name, timeoutMs) {
  const { page } = b;
  await page.evaluate('document.querySelector("#refresh").click()');
  await page.waitFor('the listing', `Boolean(document.querySelector('#entries tr[data-name="${name}"]'))`);
  let guid = null;
  const ended = new Promise((resolve) => {
    b.browser.listeners.push((msg) => {
      if (msg.method === 'Browser.downloadWillBegin' && guid === null) guid = msg.params.guid;
      if (msg.method === 'Browser.downloadProgress' && msg.params.guid === guid && msg.params.state !== 'inProgress') {
        resolve(msg.params.state);
      }
    });
  });
  await page.evaluate(`document.querySelector('#entries tr[data-name="${name}"] td.actions button').click()`);
  // The page's row may tell a failure that the browser's download does not.
  let over = false;
  const failedRow = (async () => {
    for (const end = Date.now() + timeoutMs; !over && Date.now() < end;) {
      const st = await page.evaluate(`${transferRow('download', name)}?.dataset.state`).catch(() => null);
      if (st === 'error' || st === 'cancelled') return `${st} on the page`;
      await new Promise((resolve) => setTimeout(resolve, 250));
    }
    return 'timed out';
  })();
  const state = await Promise.race([ended, failedRow]);
  over = true;
  if (state !== 'completed') throw new Error(`the page's download of ${name} ended ${state}: ${await transferTitle(b, 'download', name)}`);
  return join(b.downloads, guid);
}

// The path a transfer row says it took ('http' or 'datachannel') and why not the other.
export async function transferVia(b, kind, name) {
  return { via: await b.page.evaluate(`${transferRow(kind, name)}.dataset.via`), why: await transferTitle(b, kind, name) };
}

async function transferTitle(b, kind, name) {
  return b.page.evaluate(`${transferRow(kind, name)}?.title || ${transferRow(kind, name)}?.textContent || ''`).catch(() => '');
}

async function measured(pid, size, fn) {
  const cpu0 = browserCPU(pid);
  const t0 = performance.now();
  await fn();
  const secs = (performance.now() - t0) / 1000;
  return { secs, mibs: rate(size, secs), cpuPerMiB: (browserCPU(pid) - cpu0) / (size / MiB) };
}

// The page's side: sign in, unlock, upload `source` as /home/<name> and
// download it back, by the path given ('http' or 'datachannel'); both
// compared with the source byte for byte. Returns the rates, the browser's
// CPU per MiB, and which transfer did not go by the path asked for, and why.
export async function pageRun(chain, b, { work, source, name, via, timeoutMs }) {
  const size = statSync(source).size;
  const { undo } = await signIn(chain, b, via);
  const file = join(work, name);
  execFileSync('cp', [source, file]);
  const up = await measured(b.pid, size, () => pageUpload(b, file, timeoutMs));
  rmSync(file);
  if (!sameFile(chain.diskPath(name), source)) throw new Error('the upload differs from the file');
  let saved;
  const down = await measured(b.pid, size, async () => { saved = await pageDownload(b, name, timeoutMs); });
  const same = sameFile(saved, source);
  rmSync(saved, { force: true });
  if (!same) throw new Error('the download differs from the file');
  const ways = [['upload', await transferVia(b, 'upload', name)], ['download', await transferVia(b, 'download', name)]];
  await undo();
  const missed = ways.filter(([, took]) => took.via !== via)
    .map(([kind, took]) => `${kind} went by ${took.via}${took.why ? ` (${took.why})` : ''}`);
  return { up, down, missed };
}

// What WebCrypto alone allows on the page: PBKDF2 and AES-CBC for each
// 4 MiB chunk, the chunk in one call and its salt joined to the ciphertext,
// one chunk after another, on the page's thread. (The page's codec encrypts
// in smaller parts, which costs the browser less; the reference stays the
// plain use of the API.)
export async function webCryptoLimit(page, password) {
  return page.evaluate(`(async (password) => {
    const { deriveKey, randomBytes, randomIV } = await import('./codec.js');
    const chunk = new Uint8Array(4 << 20);
    for (let i = 0; i < chunk.length; i += 65536) crypto.getRandomValues(chunk.subarray(i, i + 65536));
    const n = 8;
    const t0 = performance.now();
    for (let i = 0; i < n; i++) {
      const salt = randomBytes(16);
      const key = await deriveKey(password, salt);
      const ct = new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-CBC', iv: randomIV() }, key, chunk));
      const out = new Uint8Array(salt.length + ct.length);
      out.set(salt);
      out.set(ct, salt.length);
    }
    return (n * 4) / ((performance.now() - t0) / 1000);
  })(${JSON.stringify(password)})`);
}

// curl's arguments for the box's routes, as the page sends them (plain
// disk, no compression), with the session's token.
export function curlRequests(session) {
  const base = session.box_url;
  const b64 = (s) => Buffer.from(s).toString('base64');
  const h = ['-H', `X-Box-Api-Token: ${session.api_token}`];
  const iv = ['-H', `X-Initialization-Vector: ${b64('0123456789abcdef')}`];
  return {
    // POST /files for `path` of `size` bytes; the upload id comes from its Location.
    create: (path, size) => ['-sS', '-f', '-D', '-', '-o', '/dev/null', '-X', 'POST', ...h,
      '-H', `X-Upload-Length: ${size}`, '-H', `Upload-Metadata: filename ${b64(path)}`, `${base}/files`],
    uploadId: (headers) => /location: \/files\/(\S+)/i.exec(headers)[1],
    // PATCH of the bytes in `file` at `offset`.
    patch: (id, offset, file) => ['-sS', '-f', '-o', '/dev/null', '-X', 'PATCH', ...h, ...iv, '-H', 'Expect:',
      '-H', `Upload-Offset: ${offset}`, '-H', 'X-Content-Encoding:', '--data-binary', `@${file}`, `${base}/files/${id}`],
    // GET /download of `range` ("bytes=a-b") of `path`.
    range: (path, range) => ['-sS', '-f', ...h, ...iv, '-H', `x-file-path: ${b64(path)}`,
      '-H', `range: ${range}`, '-H', 'x-accept-encoding:', `${base}/download`],
    // GET /folder of `path`: the options, and the address to give once per request.
    list: (path) => ({ args: ['-sS', '-f', ...h, '-H', `x-folder-path: ${b64(path)}`], url: `${base}/folder` }),
  };
}

// "bytes=a-b" ranges of `chunk` bytes covering `size` bytes.
export function ranges(size, chunk = CHUNK) {
  const out = [];
  for (let off = 0; off < size; off += chunk) out.push(`bytes=${off}-${Math.min(size, off + chunk) - 1}`);
  return out;
}

export const execFileAsync = promisify(execFile);

// curl through the same tunnel address, the same routes and chunks, plain:
// the upload one chunk after another, the download one range after another
// and four at a time (as the page keeps four in flight).
export function curlRun(chain, session, { work, source }) {
  const size = statSync(source).size;
  const req = curlRequests(session);
  const t0 = performance.now();
  const id = req.uploadId(execFileSync('curl', req.create('/home/curl.bin', size), { encoding: 'utf8' }));
  const part = join(work, 'part');
  for (let off = 0; off < size; off += CHUNK) {
    execFileSync('dd', [`if=${source}`, `of=${part}`, 'bs=4M', `skip=${off / CHUNK}`, 'count=1', 'status=none']);
    execFileSync('curl', req.patch(id, off, part));
  }
  const up = (performance.now() - t0) / 1000;
  if (statSync(chain.diskPath('curl.bin')).size !== size) throw new Error('curl\'s upload is incomplete');

  // The ranges are saved to files, as the page saves its download.
  const all = ranges(size);
  const outs = all.map((_, i) => join(work, `curl-down.${i}`));
  const saved = () => {
    const same = Buffer.concat(outs.map((f) => readFileSync(f))).equals(readFileSync(source));
    for (const f of outs) rmSync(f, { force: true });
    if (!same) throw new Error('curl\'s download differs from the file');
  };
  let t = performance.now();
  all.forEach((r, i) => execFileSync('curl', [...req.range('/home/curl.bin', r), '-o', outs[i]]));
  const down = (performance.now() - t) / 1000;
  saved();
  const args = ['-sS', '--parallel', '--parallel-max', '4'];
  all.forEach((r, i) => args.push(...(i ? ['--next'] : []), ...req.range('/home/curl.bin', r), '-o', outs[i]));
  t = performance.now();
  // Its parallel progress meter ignores -s; errors still come with the exception.
  execFileSync('curl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  const down4 = (performance.now() - t) / 1000;
  saved();
  return { up: rate(size, up), down: rate(size, down), down4: rate(size, down4) };
}

export function clearDownloads(b) {
  for (const f of readdirSync(b.downloads)) rmSync(join(b.downloads, f), { force: true });
}

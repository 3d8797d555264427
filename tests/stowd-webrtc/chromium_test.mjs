// stowd's WebRTC side with headless Chromium as the peer: health probes, a
// download decrypted with WebCrypto, uploads encrypted by the page. Run in
// netns.sh with TESSORA_BUILD_DIR set.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { connect, launch } from './browser_peer.mjs';

const BUILD = process.env.TESSORA_BUILD_DIR;
const BOX_ID = '5d0c3f5e-8a5b-4c61-9d36-0f6b2d1f0a11';
const PASSWORD = 'correct horse';
const IV = Buffer.from([...Array(16).keys()]);

const sha256 = (b) => crypto.createHash('sha256').update(b).digest('hex');

async function freePort() {
  const s = net.createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

async function waitFor(check, what, ms = 20000) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// The stand-in user API and a stowd whose disk has a password.
async function startStowd() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'stowd-chromium-'));
  const disk = path.join(dir, 'disk');
  fs.mkdirSync(disk);
  let cloudOut = '';
  const cloud = spawn(path.join(BUILD, 'devcloud/tessora-devcloud'), ['-port', '0', '-discovery-port', '0',
    '-ui-port', '0', '-box-id', BOX_ID, '-box-token', 'box-token', '-api-token', 'api-token']);
  cloud.stdout.on('data', (d) => { cloudOut += d; });
  await waitFor(() => cloudOut.includes('listening on '), 'tessora-devcloud');
  const userAPI = cloudOut.split('listening on ')[1].split(/\s/)[0];
  const port = await freePort();
  const proc = spawn(path.join(BUILD, 'stowd/stowd'), ['-port', String(port), '-alias', '/home', '-disk', disk,
    '-box-id', BOX_ID, '-parcelo-url', userAPI, '-tmp-dir', dir], {
    env: { ...process.env, BOX_TOKEN: 'box-token', DISK_PASSWORD: PASSWORD, STOWD_WEBRTC_STUN: '',
      STOWD_WEBRTC_LOOPBACK: '1', STOWD_WEBRTC_IDLE: '3s' },
    stdio: 'ignore',
  });
  const base = `http://127.0.0.1:${port}`;
  await waitFor(async () => { try { return (await fetch(`${base}/health`)).ok; } catch { return false; } }, 'stowd');
  return {
    base, disk, token: 'api-token',
    async stop() {
      proc.kill('SIGTERM');
      const code = await new Promise((r) => proc.on('exit', r));
      cloud.kill('SIGTERM');
      fs.rmSync(dir, { recursive: true, force: true });
      return code;
    },
  };
}

// Page side: WebCrypto and the compression streams, as the chunk format wants them.
const CODEC = `
window.codec = {
  async key(salt, usage) {
    const base = await crypto.subtle.importKey('raw', new TextEncoder().encode(${JSON.stringify(PASSWORD)}), 'PBKDF2', false, ['deriveKey']);
    return crypto.subtle.deriveKey({ name: 'PBKDF2', salt, iterations: 100000, hash: 'SHA-256' }, base,
      { name: 'AES-CBC', length: 256 }, false, [usage]);
  },
  async pipe(bytes, stream) { return new Uint8Array(await new Response(new Blob([bytes]).stream().pipeThrough(stream)).arrayBuffer()); },
  async decode(chunk, iv, gzip) {
    const key = await this.key(chunk.slice(0, 16), 'decrypt');
    const plain = new Uint8Array(await crypto.subtle.decrypt({ name: 'AES-CBC', iv }, key, chunk.slice(16)));
    return gzip ? this.pipe(plain, new DecompressionStream('gzip')) : plain;
  },
  async encode(plain, iv, gzip) {
    const data = gzip ? await this.pipe(plain, new CompressionStream('gzip')) : plain;
    const salt = crypto.getRandomValues(new Uint8Array(16));
    const ct = new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-CBC', iv }, await this.key(salt, 'encrypt'), data));
    const out = new Uint8Array(16 + ct.length);
    out.set(salt); out.set(ct, 16);
    return out;
  },
  async hex(bytes) { return [...new Uint8Array(await crypto.subtle.digest('SHA-256', bytes))].map((b) => b.toString(16).padStart(2, '0')).join(''); },
};
`;

describe('stowd with a Chromium peer', () => {
  let stowd; let browser; let page;
  before(async () => {
    stowd = await startStowd();
    browser = await launch();
    page = browser.page;
    await page.evaluate(CODEC);
  });
  after(async () => {
    await browser?.close();
    assert.equal(await stowd?.stop(), 0);
  });

  it('answers health pings and closes a silent connection', async () => {
    const id = await connect(page, stowd, 'health');
    for (let i = 0; i < 3; i++) {
      await page.evaluate((id) => window.send(id, { type: 'ping' }), id);
      assert.deepEqual(await page.evaluate((id) => window.recv(id), id), { type: 'pong' });
    }
    const started = Date.now();
    assert.equal(await page.evaluate((id) => window.recv(id), id), null);
    assert.ok(Date.now() - started > 2000, 'closed by the 3 s idle time');
  });

  it('downloads chunks that WebCrypto decrypts to the file', async () => {
    const data = crypto.randomBytes(5 * 1024 * 1024 + 321);
    fs.writeFileSync(path.join(stowd.disk, 'd.bin'), data);
    const id = await connect(page, stowd);
    for (const gzip of [false, true]) {
      const hex = await page.evaluate(async ([id, size, iv, gzip]) => {
        const parts = [];
        for (let start = 0; start < size; start += 2 * 1024 * 1024) {
          const r = await window.downloadChunk(id, { request_id: `r${start}`, filename: '/home/d.bin', start,
            end: start + 2 * 1024 * 1024, iv: btoa(String.fromCharCode(...iv)), compression_type: gzip ? 'gzip' : '' });
          if (!r.end || r.end.type !== 'download_end') throw new Error(JSON.stringify(r.head));
          parts.push(await window.codec.decode(r.bytes, new Uint8Array(iv), gzip));
        }
        return window.codec.hex(await new Blob(parts).arrayBuffer());
      }, [id, data.length, [...IV], gzip]);
      assert.equal(hex, sha256(data), gzip ? 'gzip' : 'plain');
    }
    await page.evaluate((id) => window.close(id), id);
  });

  it('uploads chunks the page encrypted, created over HTTP', async () => {
    for (const gzip of [false, true]) {
      const size = 3 * 1024 * 1024 + 5;
      const name = `u-${gzip}.bin`;
      const created = await fetch(`${stowd.base}/files`, {
        method: 'POST',
        headers: { 'X-Box-Api-Token': stowd.token, 'Tus-Resumable': '1.0.0', 'X-Upload-Length': String(size),
          'Upload-Metadata': `filename ${Buffer.from(`/home/${name}`).toString('base64')}` },
      });
      assert.equal(created.status, 201);
      const uploadID = created.headers.get('location').split('/').pop();
      const id = await connect(page, stowd);
      const hex = await page.evaluate(async ([id, uploadID, size, iv, gzip]) => {
        const source = new Uint8Array(size);
        for (let at = 0; at < size; at += 65536) crypto.getRandomValues(source.subarray(at, Math.min(size, at + 65536)));
        for (let at = 0; at < size; at += 1024 * 1024) {
          const piece = source.subarray(at, Math.min(size, at + 1024 * 1024));
          const chunk = await window.codec.encode(piece, new Uint8Array(iv), gzip);
          window.send(id, { type: 'upload_start', upload_id: uploadID, size: chunk.length, upload_offset: at + piece.length,
            iv: btoa(String.fromCharCode(...iv)), compression_type: gzip ? 'gzip' : '' });
          const ready = await window.recv(id);
          if (!ready || ready.type !== 'upload_ready') throw new Error(JSON.stringify(ready));
          for (let o = 0; o < chunk.length; o += 16384) window.peers[id].ch.send(chunk.subarray(o, o + 16384));
          window.send(id, { type: 'upload_end' });
          const progress = await window.recv(id);
          if (!progress || progress.current_size !== at + piece.length) throw new Error(JSON.stringify(progress));
        }
        return window.codec.hex(source);
      }, [id, uploadID, size, [...IV], gzip]);
      assert.equal(sha256(fs.readFileSync(path.join(stowd.disk, name))), hex, gzip ? 'gzip' : 'plain');
      await page.evaluate((id) => window.close(id), id);
    }
  });
});

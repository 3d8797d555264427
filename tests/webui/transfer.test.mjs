// The web UI's requests against a fake box: resumable uploads (with the
// connection dropping at the worst moments), chunked downloads, folder
// archives, the disk-password challenge and the folder calls.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';

import { BoxApi, HttpError } from '../../devcloud/ui/api.js';
import { WorkerCodec, serveCodecJob } from '../../devcloud/ui/codec.js';
import { Gate, downloadTo, httpDownloadTransport, waitForTask } from '../../devcloud/ui/transfer.js';
import { downloadFile, downloadFolderArchive, uploadFile } from './helpers.mjs';
import { startFakeBox } from './fake_box.mjs';

const CHUNK = 64 * 1024;
const FAST_RETRY = { retries: 4, baseDelayMs: 5, maxDelayMs: 20 };
const b64 = (s) => Buffer.from(s, 'utf8').toString('base64');

let box;
before(async () => { box = await startFakeBox(); });
after(() => box.close());
beforeEach(() => {
  box.password = 'disk secret';
  box.faults = [];
  box.log = [];
  box.files.clear();
});

const api = () => new BoxApi(`${box.url}/`, box.token, { timeoutMs: 10000 });
const requests = (method, prefix) => box.log.filter((r) => r.method === method && r.path.startsWith(prefix));

// 3.5 chunks: mixed text and random bytes, so gzip neither vanishes nor balloons.
function content(size = 3 * CHUNK + CHUNK / 2) {
  const data = Buffer.alloc(size, 'Tessora upload test. ');
  randomBytes(size >> 1).copy(data, size >> 2);
  return new Uint8Array(data);
}

test('upload speaks the tus dialect, chunk by chunk', async () => {
  const data = content();
  const path = '/home/docs/report ☃.bin';
  const progress = [];
  await uploadFile(api(), path, data, { password: box.password, chunkSize: CHUNK, onProgress: (d, t) => progress.push([d, t]) });

  assert.deepEqual(box.files.get(path), Buffer.from(data));
  const [create] = requests('POST', '/files');
  assert.equal(create.headers['x-upload-length'], String(data.length));
  assert.equal(create.headers['upload-metadata'], `filename ${b64(path)}`);

  const patches = requests('PATCH', '/files/');
  assert.deepEqual(patches.map((r) => r.headers['upload-offset']), ['0', '65536', '131072', '196608']);
  assert.equal(new Set(patches.map((r) => r.headers['x-initialization-vector'])).size, patches.length, 'a fresh IV per chunk');
  assert.ok(box.log.every((r) => r.headers['x-box-api-token'] === box.token));
  assert.deepEqual(progress.at(-1), [data.length, data.length]);
});

test('compression stops once chunks do not shrink', async (t) => {
  const text = Buffer.alloc(3 * CHUNK, 'Tessora compresses text. ');
  const cases = [
    // [content, encodings of the PATCHes, of the GETs]
    ['text', text, ['gzip', 'gzip', 'gzip'], ['gzip', 'gzip', 'gzip']],
    ['random', randomBytes(3 * CHUNK), ['gzip', '', ''], ['gzip', '', '']],
    ['text, then random', Buffer.concat([text.subarray(0, CHUNK), randomBytes(2 * CHUNK)]), ['gzip', 'gzip', ''], ['gzip', 'gzip', 'gzip']],
  ];
  for (const [name, data, patched, asked] of cases) {
    await t.test(name, async () => {
      box.log = [];
      // One chunk encoded ahead at a time, so that each decision is seen by the next chunk.
      await uploadFile(api(), '/home/c.bin', new Uint8Array(data), { password: box.password, chunkSize: CHUNK, window: 1 });
      assert.deepEqual(box.files.get('/home/c.bin'), data);
      assert.deepEqual(requests('PATCH', '/files/').map((r) => r.headers['x-content-encoding'] ?? ''), patched);
      const blob = await downloadFile(api(), '/home/c.bin', { password: box.password, chunkSize: CHUNK, window: 1 });
      assert.deepEqual(Buffer.from(await blob.arrayBuffer()), data);
      assert.deepEqual(requests('GET', '/download').map((r) => r.headers['x-accept-encoding'] ?? ''), asked);
    });
  }
});

test('upload resumes from the box offset after a failed chunk', async (t) => {
  const cases = [
    // [fault on the second PATCH, what happened to the chunk on the box]
    ['drop-after', 'appended, reply lost'],
    ['drop-before', 'never arrived'],
    ['partial', 'half appended, then the connection broke'],
    [502, 'tunnel could not reach the box'],
    [409, 'box still busy with the previous PATCH'],
  ];
  for (const [action, what] of cases) {
    await t.test(`${action}: ${what}`, async () => {
      box.faults.push({ method: 'PATCH', path: '/files/', action, skip: 1 });
      const data = content();
      const retried = [];
      await uploadFile(api(), '/home/resume.bin', data, {
        password: box.password, chunkSize: CHUNK, retry: FAST_RETRY, onRetry: (err) => retried.push(err),
      });
      assert.equal(box.files.get('/home/resume.bin').length, data.length, 'nothing lost, nothing doubled');
      assert.deepEqual(box.files.get('/home/resume.bin'), Buffer.from(data));
      assert.equal(retried.length, 1);
      assert.equal(requests('HEAD', '/files/').length, 1, 'asks the box where to go on');
    });
  }
});

test('upload gives up on lasting errors and after the retries', async (t) => {
  const cases = [
    ['lasting error', [500], 1],
    ['forbidden', [403], 1],
    ['retries used up', [503, 503, 503, 503, 503], 5],
  ];
  for (const [name, statuses, patchCount] of cases) {
    await t.test(name, async () => {
      // The first chunk lands, the second fails.
      box.faults = statuses.map((action, i) => ({ method: 'PATCH', path: '/files/', action, skip: i ? 0 : 1 }));
      await assert.rejects(
        uploadFile(api(), '/home/fail.bin', content(), { password: box.password, chunkSize: CHUNK, retry: FAST_RETRY }),
        (err) => err instanceof HttpError && err.status === statuses[0],
      );
      assert.equal(requests('PATCH', '/files/').length, patchCount + 1);
      assert.equal(box.files.has('/home/fail.bin'), false, 'the partial file is removed');
      assert.equal(requests('DELETE', '/files/').length, 1);
    });
  }
});

test('upload of an empty file creates it', async () => {
  await uploadFile(api(), '/home/empty.txt', new Uint8Array(0), { password: box.password });
  assert.deepEqual(box.files.get('/home/empty.txt'), Buffer.alloc(0));
  assert.equal(requests('PATCH', '/files/').length, 1);
});

test('upload and download without a disk password', async (t) => {
  const data = content();
  const cases = [
    // [name, source, compression]; a file whose chunks need no encoding goes
    // out as slices of the file itself.
    ['bytes', data, undefined],
    ['file, gzip', new Blob([data]), undefined],
    ['file, as it is', new Blob([data]), ''],
  ];
  for (const [name, source, compression] of cases) {
    await t.test(name, async () => {
      box.password = ''; // set again: the hooks run before each subtest too
      const path = `/home/plain ${name}.bin`;
      await uploadFile(api(), path, source, { chunkSize: CHUNK, compression });
      assert.deepEqual(box.files.get(path), Buffer.from(data));
      const blob = await downloadFile(api(), path, { chunkSize: CHUNK, compression });
      assert.deepEqual(new Uint8Array(await blob.arrayBuffer()), data);
    });
  }
});

test('download fetches ranges with a fresh IV each and decodes them', async () => {
  const data = content();
  box.files.set('/home/big.bin', Buffer.from(data));
  const progress = [];
  const blob = await downloadFile(api(), '/home/big.bin', {
    password: box.password, chunkSize: CHUNK, onProgress: (d) => progress.push(d),
  });
  assert.deepEqual(new Uint8Array(await blob.arrayBuffer()), data);

  const gets = requests('GET', '/download');
  // Several in flight at once, so they may arrive in any order.
  assert.deepEqual(gets.map((r) => r.headers.range).sort((a, b) => parseInt(a.slice(6), 10) - parseInt(b.slice(6), 10)),
    ['bytes=0-65535', 'bytes=65536-131071', 'bytes=131072-196607', 'bytes=196608-229375']);
  assert.ok(gets.every((r) => r.headers['x-accept-encoding'] === 'gzip' && r.headers['x-file-path'] === b64('/home/big.bin')));
  assert.equal(new Set(gets.map((r) => r.headers['x-initialization-vector'])).size, gets.length);
  assert.deepEqual(progress, [0, 65536, 131072, 196608, 229376]);
});

test('download retries a dropped or refused chunk', async () => {
  const data = content();
  box.files.set('/home/big.bin', Buffer.from(data));
  box.faults.push(
    { method: 'HEAD', path: '/download', action: 'drop-before' },
    { method: 'GET', path: '/download', action: 'drop-after' },
    { method: 'GET', path: '/download', action: 504 },
  );
  const blob = await downloadFile(api(), '/home/big.bin', { password: box.password, chunkSize: CHUNK, retry: FAST_RETRY });
  assert.deepEqual(new Uint8Array(await blob.arrayBuffer()), data);
  assert.equal(box.faults.length, 0);
});

test('a request that stops answering counts as stalled and is retried, both ways', async () => {
  const data = content();
  const stall = { minMs: 200, firstMs: 200, maxMs: 1000 };
  box.faults.push({ method: 'PATCH', path: '/files/', action: 'hang', skip: 1 });
  const retried = [];
  await uploadFile(api(), '/home/stall.bin', data, {
    password: box.password, chunkSize: CHUNK, retry: FAST_RETRY, stall, onRetry: (err) => retried.push(err.name),
  });
  // The hung chunk was stored; the box's size tells the upload to go on after it.
  assert.deepEqual(box.files.get('/home/stall.bin'), Buffer.from(data));
  box.faults.push({ method: 'GET', path: '/download', action: 'hang', skip: 2 });
  const blob = await downloadFile(api(), '/home/stall.bin', {
    password: box.password, chunkSize: CHUNK, retry: FAST_RETRY, stall, onRetry: (err) => retried.push(err.name),
  });
  assert.deepEqual(new Uint8Array(await blob.arrayBuffer()), data);
  assert.deepEqual(retried, ['TimeoutError', 'TimeoutError']);
});

test('a sink that fetches ranges itself gets the chunks that need no decoding, retried as any', async () => {
  box.password = '';
  const data = content();
  box.files.set('/home/pieces.bin', Buffer.from(data));
  box.faults.push({ method: 'GET', path: '/download', action: 'drop-after' }, { method: 'GET', path: '/download', action: 504 });
  // As the page's save stream does: the sink fetches a range, keeps its bytes
  // and is later written {piece} in the file's order.
  const held = new Map();
  const written = [];
  let n = 0;
  const openSink = () => Object.assign(new WritableStream({
    write(chunk) {
      assert.ok(!(chunk instanceof Uint8Array), 'a chunk came through the page');
      written.push(held.get(chunk.piece));
      held.delete(chunk.piece);
    },
  }), {
    async fetchPiece(url, init) {
      const res = await fetch(url, init);
      const body = new Uint8Array(await res.arrayBuffer());
      const piece = { piece: ++n, size: body.length };
      if (res.ok) held.set(piece.piece, body);
      return { status: res.status, text: async () => '', piece };
    },
  });
  const size = await downloadTo(httpDownloadTransport(api()), '/home/pieces.bin', openSink, {
    chunkSize: CHUNK, compression: '', retry: FAST_RETRY,
  });
  assert.equal(size, data.length);
  assert.deepEqual(Buffer.concat(written), Buffer.from(data));
  assert.equal(box.faults.length, 0);
  assert.equal(held.size, 0);
});

test('download with the wrong password fails without retrying', async () => {
  box.files.set('/home/a.bin', Buffer.from(content(100)));
  await assert.rejects(downloadFile(api(), '/home/a.bin', { password: 'not it', retry: FAST_RETRY }));
  assert.equal(requests('GET', '/download').length, 1);
});

test('folder archive: start, follow the task, fetch the zip (its path in UTF-8)', async () => {
  const { name, blob } = await downloadFolderArchive(api(), '/home/Фото 2026', { password: box.password, intervalMs: 1 });
  assert.equal(name, 'Фото 2026.zip');
  const [start] = requests('POST', '/folder/download');
  assert.equal(start.headers['x-folder-path'], b64('/home/Фото 2026'));
  assert.equal(requests('GET', '/task/').length, 3);
  const [archivePath] = [...box.files.keys()];
  assert.equal(requests('GET', '/download')[0].headers['x-file-path'], b64(archivePath));
  assert.deepEqual(Buffer.from(await blob.arrayBuffer()), box.files.get(archivePath));

  box.archiveStatuses = ['in-progress', 'error'];
  try {
    await assert.rejects(downloadFolderArchive(api(), '/home/docs', { intervalMs: 1 }), /failed/);
  } finally {
    delete box.archiveStatuses;
  }
});

test('disk password: required, and checked by the challenge', async () => {
  const client = api();
  assert.equal(await client.passwordRequired('/home'), true);
  assert.equal(await client.checkPassword('disk secret', '/home'), true);
  assert.equal(await client.checkPassword('disk secreT', '/home'), false);
  const [post] = requests('POST', '/auth/challenge');
  assert.equal(post.headers['x-folder-path'], b64('/home'));
  assert.equal(post.headers['content-type'], 'application/json');

  box.password = '';
  assert.equal(await client.passwordRequired('/home'), false);
  assert.equal(await client.checkPassword('', '/home'), true);
});

test('folders: create, list, delete and wait for the task', async () => {
  const client = api();
  await client.createFolder('/home/new ☃');
  box.files.set('/home/f.txt', Buffer.from('12345'));
  assert.deepEqual(await client.listFolder('/home'), [
    { name: 'f.txt', kind: 'file', size: 5 },
    { name: 'new ☃', kind: 'folder', size: -1 },
  ]);
  await assert.rejects(client.createFolder('/home/new ☃'), (err) => err.status === 409);
  await waitForTask(client, await client.deleteFolder('/home/new ☃'), { intervalMs: 1 });
  await waitForTask(client, await client.deleteFile('/home/f.txt'), { intervalMs: 1 });
  assert.deepEqual(await client.listFolder('/home'), []);
  await assert.rejects(waitForTask(client, await client.deleteFile('/home/f.txt'), { intervalMs: 1 }), /failed/);
});

test('fetch is called as a plain function, as browsers require', async () => {
  // A browser's fetch throws "Illegal invocation" when called as a method of
  // another object; this one does the same.
  function strictFetch(...args) {
    if (this !== undefined && this !== globalThis) throw new TypeError('Illegal invocation');
    return fetch(...args);
  }
  const client = new BoxApi(box.url, box.token, { fetch: strictFetch });
  assert.equal(await client.passwordRequired('/home'), true);
});

test('pause holds the next chunk; cancel lets the chunk on the wire land, then removes the upload', async () => {
  const data = content(4 * CHUNK);
  const gate = new Gate();
  const abort = new AbortController();
  let pausedAt = -1;
  const running = uploadFile(api(), '/home/held.bin', data, {
    password: box.password, chunkSize: CHUNK, gate, signal: abort.signal,
    onProgress: (done) => { if (done === CHUNK) { gate.pause(); pausedAt = done; } },
  });
  for (let i = 0; i < 400 && pausedAt < 0; i++) await new Promise((r) => setTimeout(r, 25));
  assert.equal(pausedAt, CHUNK);
  await new Promise((r) => setTimeout(r, 300)); // time enough to send more, were it not paused
  assert.equal(box.files.get('/home/held.bin').length, CHUNK, 'nothing sent while paused');
  assert.equal(requests('PATCH', '/files/').length, 1);

  abort.abort();
  await assert.rejects(running, (err) => err.name === 'AbortError');
  assert.equal(box.files.has('/home/held.bin'), false, 'no partial file left');
  assert.equal(requests('DELETE', '/files/').length, 1);
});

test('an upload goes on from where the box has got to, by its id', async () => {
  const data = content();
  let id;
  const abort = new AbortController();
  await assert.rejects(uploadFile(api(), '/home/later.bin', data, {
    password: box.password, chunkSize: CHUNK, signal: abort.signal,
    onCreated: (created) => { id = created; },
    onProgress: (done) => { if (done === 2 * CHUNK) abort.abort(); },
  }));
  // The abort above abandoned the upload; make one that is half done instead.
  id = await api().createUpload('/home/later.bin', data.length);
  box.files.set('/home/later.bin', Buffer.from(data.subarray(0, 2 * CHUNK)));
  box.log = [];
  await uploadFile(api(), '/home/later.bin', data, { id, password: box.password, chunkSize: CHUNK });
  assert.deepEqual(box.files.get('/home/later.bin'), Buffer.from(data));
  assert.equal(requests('HEAD', '/files/').length, 1, 'asks where to go on');
  assert.deepEqual(requests('PATCH', '/files/').map((r) => r.headers['upload-offset']), [String(2 * CHUNK), String(3 * CHUNK)]);
  assert.equal(requests('POST', '/files').length, 0, 'no new upload');
});

// A stand-in for Worker that answers on the next turn, as a real one does,
// and moves what is listed to move.
class FakeWorker extends EventTarget {
  postMessage(message, transfer = []) {
    const copy = structuredClone(message, { transfer });
    setTimeout(() => serveCodecJob(copy, (reply, moved) => {
      this.dispatchEvent(Object.assign(new Event('message'), { data: structuredClone(reply, { transfer: moved }) }));
    }));
  }
  terminate() {}
}

test('the worker codec moves chunks to workers and back', async () => {
  const workers = [];
  const codec = new WorkerCodec(() => { const w = new FakeWorker(); workers.push(w); return w; }, 2);
  const plain = content(CHUNK);
  const jobs = await Promise.all([0, 1, 2].map(() => codec.encode(plain.slice(), { password: 'pw', compression: 'gzip' })));
  for (const { body, iv } of jobs) assert.deepEqual(await codec.decode(body.slice(), { password: 'pw', compression: 'gzip', iv }), plain);
  await assert.rejects(codec.decode(jobs[0].body, { password: 'other', compression: 'gzip', iv: jobs[0].iv }), /decrypt/);
  codec.close();
});

test('chunks read into reused buffers arrive exact both ways, by workers or inline', async (t) => {
  // Every chunk different, so a buffer reused too early shows in the file.
  const data = new Uint8Array(8 * CHUNK + 100);
  for (let i = 0; i < data.length; i += CHUNK) data.set(randomBytes(Math.min(CHUNK, data.length - i)), i);
  for (const [name, makeCodec] of [['workers', () => new WorkerCodec(() => new FakeWorker(), 2)], ['inline', () => undefined]]) {
    for (const compression of ['', 'gzip']) {
      await t.test(`${name}, ${compression || 'as it is'}`, async () => {
        const codec = makeCodec();
        const path = `/home/reused ${name} ${compression}.bin`;
        const options = { password: box.password, chunkSize: CHUNK, compression, codec };
        await uploadFile(api(), path, new Blob([data]), options);
        assert.deepEqual(box.files.get(path), Buffer.from(data));
        const blob = await downloadFile(api(), path, options);
        codec?.close();
        assert.deepEqual(new Uint8Array(await blob.arrayBuffer()), data);
      });
    }
  }
});

test('a download range that lags does not hold back the ranges after it', async () => {
  const size = 12 * CHUNK;
  let started = 0;
  let releaseFirst;
  const firstHeld = new Promise((resolve) => { releaseFirst = resolve; });
  const transport = {
    size: async () => size,
    async chunk(path, start, end) {
      started++;
      if (start === 0) await firstHeld;
      return { body: new Uint8Array(end - start).fill(start / CHUNK), iv: new Uint8Array(16) };
    },
  };
  const parts = [];
  const done = downloadTo(transport, '/home/f', () => new WritableStream({ write(c) { parts.push(c); } }),
    { chunkSize: CHUNK, compression: '', window: 3 });
  // With the first range held, the others go on up to twice the window.
  for (let i = 0; i < 200 && started < 6; i++) await new Promise((resolve) => setTimeout(resolve, 5));
  await new Promise((resolve) => setTimeout(resolve, 20));
  assert.equal(started, 6);
  releaseFirst();
  assert.equal(await done, size);
  assert.deepEqual(parts.map((p) => [p.length, p[0]]), [...Array(12).keys()].map((i) => [CHUNK, i]));
});

// The chunk codec and the challenge answer of the web UI, checked against
// themselves and against an independent implementation in Python.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { fileURLToPath } from 'node:url';

import {
  challengeAnswer, decodeChunk, decrypt, encodeChunk, encrypt, fromBase64, randomIV, readInto, toBase64, toHex,
} from '../../devcloud/ui/codec.js';

const REFERENCE = fileURLToPath(new URL('../support/reference_codec.py', import.meta.url));

function python(command, env, input = Buffer.alloc(0)) {
  const r = spawnSync('python3', [REFERENCE, command], {
    input, env: { ...process.env, ...env }, maxBuffer: 64 << 20,
  });
  assert.equal(r.status, 0, `reference_codec.py ${command} failed: ${r.error || r.stderr}`);
  return r.stdout;
}

// Compressible text with a random tail, so that gzip has work to do and no two
// runs see the same bytes.
function sample(size) {
  const out = Buffer.alloc(size);
  const text = Buffer.from('Tessora chunk sample, line after line. ');
  for (let i = 0; i < size; i++) out[i] = text[i % text.length];
  randomBytes(Math.min(size, 4096)).copy(out, size - Math.min(size, 4096));
  return new Uint8Array(out);
}

test('chunks survive encode then decode', async (t) => {
  const cases = [
    { size: 0, password: 'secret', compression: 'gzip' },
    { size: 1, password: 'secret', compression: 'gzip' },
    { size: 16, password: 'secret', compression: '' },
    { size: 17, password: 'пароль ☃', compression: 'gzip' },
    { size: 300000, password: 'secret', compression: 'gzip' },
    { size: 300000, password: '', compression: 'gzip' },
    { size: 1000, password: '', compression: '' },
  ];
  for (const c of cases) {
    await t.test(JSON.stringify(c), async () => {
      const plain = sample(c.size);
      const { body, iv } = await encodeChunk(plain, c);
      assert.equal(iv.length, 16);
      if (!c.password && !c.compression) assert.deepEqual(body, plain);
      assert.deepEqual(await decodeChunk(body, { ...c, iv }), plain);
      // As an upload's body: a Blob when encrypted, the same chunk format.
      const asBlob = await encodeChunk(plain, { ...c, asBlob: true });
      assert.equal(asBlob.body instanceof Blob, Boolean(c.password));
      const bytes = c.password ? new Uint8Array(await asBlob.body.arrayBuffer()) : asBlob.body;
      assert.deepEqual(await decodeChunk(bytes, { ...c, iv: asBlob.iv }), plain);
    });
  }
});

test('encrypted chunk layout: salt then padded ciphertext', async () => {
  const iv = randomIV();
  for (const [plainLen, encLen] of [[0, 32], [15, 32], [16, 48], [33, 64]]) {
    const enc = await encrypt(new Uint8Array(plainLen), 'pw', iv);
    assert.equal(enc.length, encLen, `plain ${plainLen}`);
  }
  // A fresh salt each time: same plain text, same IV, different chunks.
  const plain = sample(100);
  const a = await encrypt(plain, 'pw', iv);
  const b = await encrypt(plain, 'pw', iv);
  assert.notDeepEqual(a.subarray(0, 16), b.subarray(0, 16));
  assert.notDeepEqual(a.subarray(16), b.subarray(16));
});

test('decoding refuses what it cannot read', async () => {
  const iv = randomIV();
  const { body } = await encodeChunk(sample(100), { password: 'right', iv });
  const cases = [
    ['wrong password', () => decodeChunk(body, { password: 'wrong', iv }), /wrong disk password|gzip|incorrect|invalid/i],
    ['IV of 12 bytes', () => decrypt(body, 'right', new Uint8Array(12)), /invalid IV size/],
    ['only a salt', () => decrypt(body.subarray(0, 16), 'right', iv), /buffer too small/],
    ['ragged ciphertext', () => decrypt(body.subarray(0, 40), 'right', iv), /not a multiple of block size/],
    ['not gzip', () => decodeChunk(new Uint8Array([1, 2, 3, 4]), { password: '', iv }), /./],
  ];
  for (const [name, op, message] of cases) {
    await assert.rejects(op, message, name);
  }
});

test('a chunk encoded here decodes in the reference implementation', async (t) => {
  const cases = [
    { password: 'correct horse', compression: 'gzip', size: 200000 },
    { password: 'pässwörd ☃', compression: 'gzip', size: 5 },
    { password: 'correct horse', compression: '', size: 64 },
    { password: '', compression: 'gzip', size: 200000 },
    // Encrypted in parts of 256 KiB: one whole part, a block more, several.
    { password: 'correct horse', compression: '', size: 256 * 1024 },
    { password: 'correct horse', compression: '', size: 256 * 1024 + 16 },
    { password: 'correct horse', compression: '', size: 600001, asBlob: true },
  ];
  for (const c of cases) {
    await t.test(JSON.stringify(c), async () => {
      const plain = sample(c.size);
      const { body, iv } = await encodeChunk(plain, c);
      const bytes = body instanceof Blob ? Buffer.from(await body.arrayBuffer()) : body;
      const out = python('decode', { PASSWORD: c.password, IV_HEX: toHex(iv), GZIP: c.compression ? '1' : '0' }, bytes);
      assert.deepEqual(new Uint8Array(out), plain);
    });
  }
});

test('a chunk encoded by the reference implementation decodes here', async (t) => {
  const cases = [
    { password: 'correct horse', compression: 'gzip', size: 200000 },
    { password: 'pässwörd ☃', compression: 'gzip', size: 0 },
    { password: 'correct horse', compression: '', size: 48 },
    { password: '', compression: 'gzip', size: 1234 },
  ];
  for (const c of cases) {
    await t.test(JSON.stringify(c), async () => {
      const plain = sample(c.size);
      const iv = randomIV();
      const body = python('encode', { PASSWORD: c.password, IV_HEX: toHex(iv), GZIP: c.compression ? '1' : '0' }, plain);
      assert.deepEqual(await decodeChunk(new Uint8Array(body), { ...c, iv }), plain);
    });
  }
});

test('challenge answer is HMAC-SHA-256 keyed by the nonce over the password', async () => {
  const nonce = '3f0c1a52-9a6e-4f43-8f0e-2b7b1d1c9e5a';
  for (const password of ['', 'secret', 'pässwörd ☃']) {
    const answer = await challengeAnswer(nonce, password);
    assert.equal(answer, python('answer', { NONCE: nonce, PASSWORD: password }).toString(), password);
    assert.equal(fromBase64(answer).length, 32);
  }
});

test('paths travel as standard base64 of their UTF-8 bytes', () => {
  for (const path of ['/home', '/home/photos/a.jpg', '/home/Фото/ünïcode ☃.txt', '/home/a?b>c']) {
    assert.equal(toBase64(path), Buffer.from(path, 'utf8').toString('base64'));
  }
  const bytes = new Uint8Array(randomBytes(70000));
  assert.deepEqual(fromBase64(toBase64(bytes)), bytes);
});

test('a stream read into a buffer given: its memory while it fits, a larger one beyond, up to a size', async () => {
  const data = new Uint8Array(200000).map((_, i) => i % 251);
  const cases = [
    // [buffer given, size to read, bytes expected, read into the memory given]
    [300000, Infinity, 200000, true],
    [200000, 200000, 200000, true],
    [100, Infinity, 200000, false],
    [300000, 1000, 1000, true],
  ];
  for (const [given, size, want, same] of cases) {
    const got = await readInto(new Blob([data]).stream(), new Uint8Array(given), size);
    assert.deepEqual(got, data.subarray(0, want), `${given} ${size}`);
    assert.equal(got.buffer.byteLength === given, same, `${given} ${size}: in the memory given`);
  }
});

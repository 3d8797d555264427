// The data-channel file session as the page speaks it, against a scripted
// channel standing in for the box: replies matched to requests in order, the
// box's refusals, and the HTTP transport taking over after a failure.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { HttpError } from '../../devcloud/ui/api.js';
import {
  ChannelError, FilesChannel, ReadChannel, channelDownloadTransport, channelUploadTransport, direct, readVia,
} from '../../devcloud/ui/channel.js';

// A data channel whose far end is `box(message, reply)`.
function scriptedChannel(box) {
  const listeners = { message: [], close: [] };
  const dc = {
    bufferedAmount: 0,
    sent: [],
    addEventListener: (type, fn) => listeners[type].push(fn),
    send(data) {
      this.sent.push(data);
      const message = typeof data === 'string' ? JSON.parse(data) : data;
      queueMicrotask(() => box(message, (reply) => {
        for (const fn of listeners.message) fn({ data: typeof reply === 'string' ? reply : reply instanceof Uint8Array ? reply.buffer.slice(reply.byteOffset, reply.byteOffset + reply.length) : JSON.stringify(reply) });
      }));
    },
    close: () => listeners.close.forEach((fn) => fn()),
  };
  const pc = { closed: false, close() { this.closed = true; dc.close(); } };
  return { channel: new FilesChannel(pc, dc), dc, pc };
}

test('pipelined downloads get their own bytes, in 16 KiB messages', async () => {
  const file = Uint8Array.from({ length: 50000 }, (_, i) => i % 251);
  const { channel } = scriptedChannel((m, reply) => {
    const bytes = file.subarray(m.start, m.end);
    reply({ type: 'download_start', request_id: m.request_id, size: bytes.length });
    for (let at = 0; at < bytes.length; at += 16384) reply(bytes.subarray(at, at + 16384));
    reply({ type: 'download_end', request_id: m.request_id });
  });
  const iv = new Uint8Array(16);
  const [a, b, c] = await Promise.all([
    channel.download('/home/f', 0, 20000, { iv, compression: '' }),
    channel.download('/home/f', 20000, 45000, { iv, compression: '' }),
    channel.download('/home/f', 45000, 50000, { iv, compression: '' }),
  ]);
  assert.deepEqual(Buffer.concat([a, b, c]), Buffer.from(file));
});

test('uploads: progress, a busy upload as HTTP 409, and a refusal ends the session', async () => {
  let size = 0;
  const { channel, pc } = scriptedChannel((m, reply) => {
    if (m.type === 'upload_start' && m.upload_id === 'busy') return reply({ type: 'error', code: 'upload_conflict' });
    if (m.type === 'upload_start' && m.size > 100) return reply({ type: 'error', code: 'invalid_upload' });
    if (m.type === 'upload_start') return reply({ type: 'upload_ready' });
    if (m instanceof Uint8Array) { size += m.length; return undefined; }
    if (m.type === 'upload_end') return reply({ type: 'upload_progress', current_size: size });
  });
  const options = { iv: new Uint8Array(16), compression: '' };
  assert.equal(await channel.upload('u', 0, new Uint8Array(60), options), 60);
  await assert.rejects(channel.upload('busy', 60, new Uint8Array(10), options), (err) => err instanceof HttpError && err.status === 409);
  assert.equal(await channel.upload('u', 60, new Uint8Array(40), options), 100);

  // A transport goes over to HTTP for good after the channel fails.
  const http = { appended: [], append: async (id, offset, body) => { http.appended.push(offset); return offset + body.length; } };
  let fellBack = null;
  const transport = channelUploadTransport(channel, http, { onFallback: (err) => { fellBack = err; } });
  await assert.rejects(transport.append('u', 100, new Uint8Array(200), options), TypeError, 'retried after asking the box');
  assert.match(fellBack.message, /invalid_upload/);
  assert.ok(pc.closed);
  assert.equal(await transport.append('u', 100, new Uint8Array(5), options), 105);
  assert.deepEqual(http.appended, [100]);
});

test('a download transport fetches over HTTP once the channel closed', async () => {
  const { channel, dc } = scriptedChannel(() => {});
  const http = { chunk: async (path, start, end) => ({ body: new Uint8Array(end - start), iv: new Uint8Array(16) }) };
  const transport = channelDownloadTransport(channel, http);
  dc.close();
  const { body } = await transport.chunk('/home/f', 0, 10, { compression: '' });
  assert.equal(body.length, 10);
});

test('a channel far slower than the tunnel is given up for HTTP; one as fast is kept', async () => {
  // Far slower: over ten times what the tunnel takes (10 ms for 100 bytes).
  const pace = { factor: 10, graceMs: 0, checkMs: 5 };
  const tunnelMs = (bytes) => bytes / 10;
  // The box answers each request after `delayMs`.
  const slowBox = (delayMs) => scriptedChannel((m, reply) => setTimeout(() => {
    if (m.type === 'download_chunk') {
      reply({ type: 'download_start', request_id: m.request_id, size: m.end - m.start });
      reply(new Uint8Array(m.end - m.start).fill(1));
      reply({ type: 'download_end', request_id: m.request_id });
    } else if (m.type === 'upload_start') {
      reply({ type: 'upload_ready' });
    } else if (m.type === 'upload_end') {
      reply({ type: 'upload_progress', current_size: 100 });
    }
  }, delayMs));
  const http = {
    chunk: async (path, start, end) => ({ body: new Uint8Array(end - start), iv: new Uint8Array(16) }),
    append: async (id, offset, body) => offset + body.length,
  };
  const options = { iv: new Uint8Array(16), compression: '' };

  for (const [delayMs, expectChannel] of [[5, true], [500, false]]) {
    const fellBack = [];
    const onFallback = (err) => fellBack.push(err.code);
    const down = channelDownloadTransport(slowBox(delayMs).channel, http, { onFallback, tunnelMs, pace });
    const { body } = await down.chunk('/home/f', 0, 100, { compression: '' }); // 10 ms by the tunnel
    assert.equal(body[0], expectChannel ? 1 : 0, `download, box answering in ${delayMs} ms`);

    const { channel, pc } = slowBox(delayMs);
    const up = channelUploadTransport(channel, http, { onFallback, tunnelMs, pace });
    if (expectChannel) {
      assert.equal(await up.append('u', 0, new Uint8Array(100), options), 100);
    } else {
      await assert.rejects(up.append('u', 0, new Uint8Array(100), options), TypeError, 'asked again, by HTTP');
      assert.equal(await up.append('u', 0, new Uint8Array(100), options), 100);
      assert.ok(pc.closed);
    }
    assert.deepEqual(fellBack, expectChannel ? [] : ['slow', 'slow']);
  }

  // Requests sent together are answered one after another: each is timed
  // from the end of the one before it, so a channel as fast as the tunnel
  // keeps all of them although the last waits eight times as long.
  let busyUntil = 0;
  const { channel } = scriptedChannel((m, reply) => {
    busyUntil = Math.max(busyUntil, Date.now()) + 20;
    setTimeout(() => {
      reply({ type: 'download_start', request_id: m.request_id, size: m.end - m.start });
      reply(new Uint8Array(m.end - m.start).fill(1));
      reply({ type: 'download_end', request_id: m.request_id });
    }, busyUntil - Date.now());
  });
  const fellBack = [];
  const down = channelDownloadTransport(channel, http, { onFallback: (err) => fellBack.push(err.code), tunnelMs, pace });
  const bodies = await Promise.all([...Array(8).keys()].map((i) => down.chunk('/home/f', i * 100, i * 100 + 100, { compression: '' })));
  assert.deepEqual(bodies.map(({ body }) => body[0]), Array(8).fill(1));
  assert.deepEqual(fellBack, []);
});

test('reads: a refused thumbnail keeps the session; the read channel never makes a read wait', async () => {
  const { channel } = scriptedChannel((m, reply) => {
    if (m.type === 'thumbnail' && m.filename.endsWith('.txt')) {
      return reply({ type: 'error', request_id: m.request_id, code: 'not_a_picture' });
    }
    reply({ type: 'download_start', request_id: m.request_id, size: 3 });
    reply(new Uint8Array([1, 2, 3]));
    reply({ type: 'download_end', request_id: m.request_id });
  });
  const options = { iv: new Uint8Array(16), compression: '' };
  await assert.rejects(channel.thumbnail('/home/a.txt', 256, options), (err) => err instanceof HttpError && err.status === 415);
  assert.deepEqual([...await channel.thumbnail('/home/a.jpg', 256, options)], [1, 2, 3]);
  assert.equal(channel.broken, false);

  // The first read goes by HTTP while the channel opens; the next by it.
  let opened = null;
  const reads = new ReadChannel(() => new Promise((resolve) => { opened = () => resolve(channel); }));
  const http = async () => 'http';
  const ask = async (c) => (await c.download('/home/a.jpg', 0, 3, options)).length;
  assert.equal(await readVia(reads, ask, http), 'http');
  assert.equal(direct.state, 'trying');
  opened();
  await new Promise((resolve) => setTimeout(resolve, 0));
  assert.equal(direct.state, 'works');
  assert.equal(await readVia(reads, ask, http), 3);
  // A channel that breaks on the way: that read goes by HTTP; what the box
  // refuses stays refused.
  assert.equal(await readVia(reads, async () => { throw new ChannelError('gone'); }, http), 'http');
  await assert.rejects(readVia(reads, async () => { throw new HttpError('thumbnail', 'x', 415); }, http), HttpError);
  // Big reads keep to HTTP once the channel has been twice as slow; small
  // ones (thumbnails) stay on it.
  const MiB = 1024 * 1024;
  reads.timed('http', MiB, 10);
  assert.equal(reads.get(MiB), channel);
  reads.timed('channel', MiB, 20);
  assert.equal(reads.get(MiB), null);
  assert.equal(reads.get(0), channel);
  assert.equal(await readVia(reads, ask, http, MiB), 'http');

  // Once the box closed it, the next read opens a channel again; when that
  // fails, the direct path is given up for the visit.
  channel.close();
  let tries = 0;
  const failing = new ReadChannel(async () => { tries++; throw new ChannelError('no route'); });
  assert.equal(failing.get(), null);
  await new Promise((resolve) => setTimeout(resolve, 0));
  assert.deepEqual([direct.state, direct.why, failing.get(), tries], ['failed', 'no route', null, 1]);
});

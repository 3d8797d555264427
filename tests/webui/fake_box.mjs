// A small stand-in for the storage box's HTTP API, for the web UI's protocol
// tests. Its codec uses node:crypto and node:zlib, not the UI's codec.js, so
// the two check each other. Like the real box it appends every upload chunk at
// the end, whatever Upload-Offset says: a client that resends a chunk blindly
// doubles data here.
//
// Faults: push { method, path, action } onto box.faults; the first request
// that matches takes it, after letting `skip` matching requests pass. Actions: 'drop-before' (close the connection without
// handling the request), 'drop-after' (handle it, then close without a reply),
// 'partial' (store the first half of an upload chunk, then close), 'hang'
// (handle it, then never answer nor close: a stream that died silently), or an HTTP
// status to answer with instead of handling the request.

import http from 'node:http';
import { createCipheriv, createDecipheriv, createHmac, pbkdf2Sync, randomBytes, randomUUID, timingSafeEqual } from 'node:crypto';
import { gunzipSync, gzipSync } from 'node:zlib';

function key(password, salt) {
  return pbkdf2Sync(Buffer.from(password, 'utf8'), salt, 100000, 32, 'sha256');
}

export function boxEncrypt(plain, password, iv) {
  if (!password) return plain;
  const salt = randomBytes(16);
  const c = createCipheriv('aes-256-cbc', key(password, salt), iv);
  return Buffer.concat([salt, c.update(plain), c.final()]);
}

export function boxDecrypt(body, password, iv) {
  if (!password) return body;
  const d = createDecipheriv('aes-256-cbc', key(password, body.subarray(0, 16)), iv);
  return Buffer.concat([d.update(body.subarray(16)), d.final()]);
}

function b64Header(req, name) {
  const v = req.headers[name.toLowerCase()];
  if (!v || !/^[A-Za-z0-9+/]*={0,2}$/.test(v)) return null;
  return Buffer.from(v, 'base64').toString('utf8');
}

function ivHeader(req) {
  const v = req.headers['x-initialization-vector'];
  const iv = v ? Buffer.from(v, 'base64') : Buffer.alloc(0);
  return iv.length === 16 ? iv : null;
}

async function readBody(req) {
  const parts = [];
  for await (const p of req) parts.push(p);
  return Buffer.concat(parts);
}

export async function startFakeBox({ token = 'api-token', password = '' } = {}) {
  const box = {
    token,
    password,
    files: new Map(), // client path -> Buffer
    folders: new Set(['/home']),
    uploads: new Map(), // id -> { path, size }
    tasks: new Map(), // id -> list of statuses still to report; the last one sticks
    challenges: new Map(), // session -> nonce
    faults: [],
    log: [], // { method, path, headers }
    url: '',
  };

  function takeFault(method, path) {
    const i = box.faults.findIndex((f) => f.method === method && (!f.path || path.startsWith(f.path)));
    if (i < 0) return null;
    if (box.faults[i].skip > 0) {
      box.faults[i].skip--;
      return null;
    }
    return box.faults.splice(i, 1)[0].action;
  }

  function task(statuses) {
    const id = randomUUID();
    box.tasks.set(id, statuses);
    return id;
  }

  async function handle(req, res, url, fault) {
    const path = url.pathname;
    const route = `${req.method} ${path.replace(/^\/(files|task)\/[^/]+$/, '/$1/{id}')}`;
    const id = decodeURIComponent(path.split('/')[2] || '');
    switch (route) {
      case 'GET /folder': {
        const dir = b64Header(req, 'x-folder-path');
        if (!box.folders.has(dir)) return res.writeHead(404).end();
        const items = [];
        for (const f of box.folders) if (f !== dir && f.startsWith(`${dir}/`) && !f.slice(dir.length + 1).includes('/')) items.push({ name: f.slice(dir.length + 1), kind: 'folder', size: -1 });
        for (const [f, data] of box.files) if (f.startsWith(`${dir}/`) && !f.slice(dir.length + 1).includes('/')) items.push({ name: f.slice(dir.length + 1), kind: 'file', size: data.length });
        items.sort((a, b) => (a.name < b.name ? -1 : 1));
        return res.writeHead(200, { 'Content-Type': 'application/json' }).end(`${JSON.stringify({ items })}\n`);
      }
      case 'POST /folder': {
        const dir = b64Header(req, 'x-folder-path');
        if (!dir) return res.writeHead(400).end();
        if (box.folders.has(dir)) return res.writeHead(409).end();
        box.folders.add(dir);
        return res.writeHead(201).end();
      }
      case 'DELETE /folder': {
        const dir = b64Header(req, 'x-folder-path');
        if (!dir) return res.writeHead(400).end();
        for (const f of [...box.folders]) if (f === dir || f.startsWith(`${dir}/`)) box.folders.delete(f);
        for (const f of [...box.files.keys()]) if (f.startsWith(`${dir}/`)) box.files.delete(f);
        return res.writeHead(201, { 'X-Task-ID': task(['in-progress', 'done']) }).end();
      }
      case 'DELETE /file': {
        const f = b64Header(req, 'x-file-path');
        if (!f) return res.writeHead(400).end();
        const existed = box.files.delete(f);
        return res.writeHead(201, { 'X-Task-ID': task([existed ? 'done' : 'error']) }).end();
      }
      case 'POST /folder/download': {
        const dir = b64Header(req, 'x-folder-path');
        if (!dir) return res.writeHead(400).end();
        const archive = `/home/.system/${randomUUID()}/${dir.split('/').pop()}.zip`;
        box.files.set(archive, Buffer.from(`zip of ${dir}: ${'x'.repeat(5000)}`));
        return res.writeHead(201, { 'X-Task-ID': task(box.archiveStatuses || ['in-progress', 'in-progress', 'done']), 'x-archive-path': Buffer.from(archive).toString('latin1') }).end(); // the UTF-8 bytes, as the box sends them
      }
      case 'GET /task/{id}': {
        const statuses = box.tasks.get(id);
        if (!statuses) return res.writeHead(404).end();
        const status = statuses.length > 1 ? statuses.shift() : statuses[0];
        return res.writeHead(200, { 'Content-Type': 'application/json' }).end(`${JSON.stringify({ status })}\n`);
      }
      case 'HEAD /download': {
        const data = box.files.get(b64Header(req, 'x-file-path'));
        if (!data) return res.writeHead(404).end();
        return res.writeHead(204, { 'x-content-length': data.length }).end();
      }
      case 'GET /download': {
        const data = box.files.get(b64Header(req, 'x-file-path'));
        const iv = ivHeader(req);
        const m = /^bytes=(\d+)-(\d+)/.exec(req.headers.range || '');
        if (!iv || !m) return res.writeHead(400).end();
        if (!data) return res.writeHead(404).end();
        let chunk = data.subarray(Number(m[1]), Number(m[2]) + 1);
        if ((req.headers['x-accept-encoding'] || '').includes('gzip')) chunk = gzipSync(chunk);
        chunk = boxEncrypt(chunk, box.password, iv);
        return res.writeHead(200, { 'x-content-length': chunk.length }).end(chunk);
      }
      case 'POST /files': {
        const size = req.headers['x-upload-length'];
        if (!/^\d+$/.test(size || '')) return res.writeHead(400).end('Invalid X-Upload-Length header');
        const m = /(?:^|,)\s*filename\s+(\S+)/.exec(req.headers['upload-metadata'] || '');
        if (!m) return res.writeHead(400).end('Failed to find valid filename in metadata header');
        const target = Buffer.from(m[1], 'base64').toString('utf8');
        const uid = randomUUID();
        box.files.delete(target);
        box.uploads.set(uid, { path: target, size: Number(size) });
        return res.writeHead(201, { Location: `/files/${uid}` }).end();
      }
      case 'HEAD /files/{id}': {
        const up = box.uploads.get(id);
        if (!up) return res.writeHead(404).end();
        const have = box.files.get(up.path)?.length ?? 0;
        return res.writeHead(200, { 'Upload-Length': up.size, 'Upload-Offset': have }).end();
      }
      case 'PATCH /files/{id}': {
        const up = box.uploads.get(id);
        const iv = ivHeader(req);
        const offset = req.headers['upload-offset'];
        const body = await readBody(req);
        if (!iv) return res.writeHead(400).end('Invalid X-Initialization-Vector header');
        if (!/^\d+$/.test(offset || '')) return res.writeHead(400).end('Invalid Upload-Offset header');
        if (!up) return res.writeHead(404).end();
        let have = box.files.get(up.path);
        if (!(have && have.length === up.size)) {
          if (body.length === 0) return res.writeHead(400).end();
          let plain;
          try {
            plain = boxDecrypt(body, box.password, iv);
            if ((req.headers['x-content-encoding'] || '').includes('gzip')) plain = gunzipSync(plain);
          } catch {
            return res.writeHead(500).end();
          }
          if (fault === 'partial') plain = plain.subarray(0, plain.length >> 1);
          have = Buffer.concat([have || Buffer.alloc(0), plain]);
          box.files.set(up.path, have);
          if (fault === 'partial') return req.socket.destroy();
        }
        if (have.length < Number(offset)) return res.writeHead(400).end('upload-offset is greater than current size');
        return res.writeHead(204, have.length > Number(offset) ? { 'Upload-Offset': have.length } : {}).end();
      }
      case 'DELETE /files/{id}': {
        const up = box.uploads.get(id);
        if (!up) return res.writeHead(404).end();
        box.files.delete(up.path);
        box.uploads.delete(id);
        return res.writeHead(204).end();
      }
      case 'GET /auth/password/required':
        return res.writeHead(box.password ? 200 : 204).end();
      case 'GET /auth/challenge': {
        const nonce = randomUUID();
        const session = randomUUID();
        box.challenges.set(session, nonce);
        return res.writeHead(200, { 'Content-Type': 'application/json' }).end(`${JSON.stringify({ nonce, session })}\n`);
      }
      case 'POST /auth/challenge': {
        if (!b64Header(req, 'x-folder-path')) return res.writeHead(400).end();
        let body;
        try {
          body = JSON.parse(await readBody(req));
        } catch {
          return res.writeHead(400).end();
        }
        const nonce = box.challenges.get(body.session);
        if (!nonce) return res.writeHead(404).end();
        box.challenges.delete(body.session);
        const want = createHmac('sha256', Buffer.from(nonce)).update(Buffer.from(box.password, 'utf8')).digest();
        const got = Buffer.from(String(body.response || ''), 'base64');
        return res.writeHead(got.length === 32 && timingSafeEqual(got, want) ? 204 : 401).end();
      }
      default:
        return res.writeHead(404).end();
    }
  }

  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://box');
    box.log.push({ method: req.method, path: url.pathname, headers: { ...req.headers } });
    const fault = takeFault(req.method, url.pathname);
    if (fault === 'drop-before') return req.socket.destroy();
    if (typeof fault === 'number') return res.writeHead(fault).end();
    if ((req.headers['x-box-api-token'] || '').trim() !== box.token) return res.writeHead(403).end();
    if (fault === 'hang') {
      res.writeHead = () => res;
      res.end = () => res;
    }
    if (fault === 'drop-after') {
      // Let the request run to its end, but never let the reply out.
      res.writeHead = () => res;
      res.end = () => { req.socket.destroy(); return res; };
    }
    try {
      await handle(req, res, url, fault);
    } catch (err) {
      if (!res.headersSent) res.writeHead(500).end(String(err));
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  box.url = `http://127.0.0.1:${server.address().port}`;
  box.close = () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); });
  return box;
}

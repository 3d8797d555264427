// Headless Chromium as a WebRTC peer of stowd, for the peer tests and the
// data-channel benchmark. The page is served from a loopback origin (a secure
// context, so WebCrypto works); Node posts the page's offers to stowd.
import http from 'node:http';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'e2e', 'package.json'));
const { chromium } = require('playwright-core');

const FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns'];

// Runs in the page: peers by id, each with one data channel and an inbox.
const PAGE_CODE = `
window.peers = {};
window.offer = async (id, label, options) => {
  const pc = new RTCPeerConnection();
  const ch = pc.createDataChannel(label, options || {});
  ch.binaryType = 'arraybuffer';
  const p = { pc, ch, inbox: [], waiters: [], closed: false };
  const deliver = (m) => { const w = p.waiters.shift(); if (w) w(m); else p.inbox.push(m); };
  ch.onmessage = (e) => deliver(typeof e.data === 'string' ? JSON.parse(e.data) : new Uint8Array(e.data));
  ch.onclose = () => { p.closed = true; while (p.waiters.length) p.waiters.shift()(null); };
  window.peers[id] = p;
  await pc.setLocalDescription(await pc.createOffer());
  await new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') return resolve();
    pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') resolve(); };
    setTimeout(resolve, 2000);
  });
  return pc.localDescription.sdp;
};
window.answer = async (id, sdp) => {
  const p = window.peers[id];
  await p.pc.setRemoteDescription({ type: 'answer', sdp });
  if (p.ch.readyState !== 'open') await new Promise((resolve, reject) => {
    p.ch.onopen = resolve;
    setTimeout(() => reject(new Error('channel did not open')), 20000);
  });
};
window.recv = (id) => {
  const p = window.peers[id];
  if (p.inbox.length) return Promise.resolve(p.inbox.shift());
  if (p.closed) return Promise.resolve(null);
  return new Promise((resolve) => p.waiters.push(resolve));
};
window.send = (id, m) => window.peers[id].ch.send(typeof m === 'string' ? m : JSON.stringify(m));
// One download_chunk: the reply head, the bytes and the closing message.
window.downloadChunk = async (id, req) => {
  window.send(id, Object.assign({ type: 'download_chunk' }, req));
  const head = await window.recv(id);
  if (!head || head.type !== 'download_start') return { head };
  const bytes = new Uint8Array(head.size);
  let at = 0;
  while (at < head.size) { const m = await window.recv(id); bytes.set(m, at); at += m.length; }
  return { head, bytes, end: await window.recv(id) };
};
window.close = (id) => { window.peers[id].pc.close(); delete window.peers[id]; };
`;

export async function launch() {
  const site = http.createServer((req, res) => { res.writeHead(200, { 'content-type': 'text/html' }); res.end('<!doctype html><title>peer</title>'); });
  await new Promise((resolve) => site.listen(0, '127.0.0.1', resolve));
  const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', args: FLAGS });
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${site.address().port}/`);
  await page.evaluate(PAGE_CODE);
  return {
    page,
    browser,
    async close() { await browser.close(); site.close(); },
  };
}

// Negotiates a peer connection with stowd's offer endpoint; the peer's id.
let nextId = 0;
export async function connect(page, stowd, label = 'files', options = {}) {
  const id = `p${++nextId}`;
  const sdp = await page.evaluate(([id, label, options]) => window.offer(id, label, options), [id, label, options]);
  const res = await fetch(`${stowd.base}/webrtc/offer`, {
    method: 'POST', headers: { 'X-Box-Api-Token': stowd.token, 'content-type': 'application/json' },
    body: JSON.stringify({ type: 'offer', sdp }),
  });
  if (res.status !== 200) throw new Error(`offer: HTTP ${res.status} ${await res.text()}`);
  const answer = await res.json();
  await page.evaluate(([id, sdp]) => window.answer(id, sdp), [id, answer.sdp]);
  return id;
}

// Headless Chromium for the browser benchmarks, driven over its DevTools
// port, and what their tables print beside the figures.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

import { descendants, waitFor } from '../tests/e2e/chain.mjs';

// CPU seconds used so far by the browser and every process under it.
export function browserCPU(browserPid) {
  const seconds = (fields) => (Number(fields[11]) + Number(fields[12])) / 100; // utime + stime in USER_HZ
  let total = 0;
  try {
    total = seconds(readFileSync(`/proc/${browserPid}/stat`, 'utf8').replace(/^.*\) /s, '').split(' '));
  } catch { /* gone */ }
  for (const { fields } of descendants(browserPid)) total += seconds(fields);
  return total;
}

export const loadavg = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

// A minimal DevTools protocol client. The browser is driven through the
// Page, Runtime and DOM domains only: a driver that follows the network
// (as test drivers do) makes the browser copy every request body into its
// events, which costs more CPU than the upload itself.
export class Devtools {
  static async connect(url) {
    const ws = new WebSocket(url);
    await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = reject; });
    return new Devtools(ws);
  }

  constructor(ws) {
    this.ws = ws;
    this.next = 1;
    this.calls = new Map();
    this.listeners = [];
    ws.onmessage = ({ data }) => {
      const msg = JSON.parse(data);
      if (msg.id && this.calls.has(msg.id)) {
        const { resolve, reject } = this.calls.get(msg.id);
        this.calls.delete(msg.id);
        if (msg.error) reject(new Error(msg.error.message));
        else resolve(msg.result);
      } else if (msg.method) {
        for (const l of this.listeners) l(msg);
      }
    };
  }

  send(method, params = {}) {
    const id = this.next++;
    this.ws.send(JSON.stringify({ id, method, params }));
    return new Promise((resolve, reject) => this.calls.set(id, { resolve, reject }));
  }

  async evaluate(expression) {
    const r = await this.send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
    if (r.exceptionDetails) throw new Error(r.exceptionDetails.exception?.description || r.exceptionDetails.text);
    return r.result.value;
  }

  waitFor(what, expression, timeoutMs = 60000) {
    return waitFor(what, () => this.evaluate(expression).catch(() => false), timeoutMs);
  }

  close() { this.ws.close(); }
}

// Starts Debian's chromium (TESSORA_CHROMIUM to pick another) with a fresh
// profile under `work`, downloads saved to its "downloads" folder; args are
// added to its command line.
export async function openBrowser(work, args = []) {
  const profile = mkdtempSync(join(work, 'profile-'));
  const downloads = join(profile, 'downloads');
  mkdirSync(downloads);
  const proc = spawn(process.env.TESSORA_CHROMIUM || '/usr/bin/chromium', [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync', ...args,
    `--user-data-dir=${profile}`, '--remote-debugging-port=0', 'about:blank',
  ], { stdio: 'ignore' });
  const portFile = join(profile, 'DevToolsActivePort');
  await waitFor('the browser\'s DevTools port', () => existsSync(portFile) && readFileSync(portFile, 'utf8').includes('\n'));
  const [port, browserPath] = readFileSync(portFile, 'utf8').split('\n');
  const browser = await Devtools.connect(`ws://127.0.0.1:${port}${browserPath}`);
  // Each download is saved under its id, so that a name never clashes.
  await browser.send('Browser.setDownloadBehavior', { behavior: 'allowAndName', downloadPath: downloads, eventsEnabled: true });
  const targets = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
  const page = await Devtools.connect(targets.find((t) => t.type === 'page').webSocketDebuggerUrl);
  return {
    pid: proc.pid, browser, page, downloads,
    close: async () => {
      page.close();
      await browser.send('Browser.close').catch(() => {});
      browser.close();
      await new Promise((resolve) => { if (proc.exitCode !== null) resolve(); else proc.once('exit', resolve); });
    },
  };
}

// The page's sign-in by a fresh link of the chain, and the disk's unlock
// when it has a password. `script` runs before the page's own (for example
// to take WebRTC away).
export async function signIn(page, chain, script = '') {
  await page.send('Page.enable');
  const { identifier } = await page.send('Page.addScriptToEvaluateOnNewDocument', { source: script });
  await page.send('Page.navigate', { url: await chain.signInLink() });
  await page.waitFor('the sign-in', 'document.body.dataset.ready === "1"', 180000);
  await unlock(page, chain);
  return identifier;
}

// Enters the disk password, when the chain's disk has one.
export async function unlock(page, chain) {
  if (!chain.password) return;
  await page.waitFor('the password form', 'Boolean(document.querySelector("#password")) && !document.querySelector("#unlock").hidden', 60000);
  await page.evaluate(`document.querySelector('#password').value = ${JSON.stringify(chain.password)};
    document.querySelector('#unlock-form').requestSubmit()`);
  await page.waitFor('the unlock', 'document.querySelector("#unlock").hidden');
}

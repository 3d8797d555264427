// Starts the whole chain for browser tests, as the desktop program's
// supervisor would: tessora-devcloud (user API, discovery API, tunnel
// server, customer UI) on free ports, a registered box with a signed-up
// customer, stowd publishing a fresh folder and burrowd connecting it to the
// tunnel server. Everything a test starts is stopped by stop().
//
// The chain may also be split across network namespaces (bench/wan): `net`
// gives the cloud's address and the command prefix that starts a program in
// the cloud's and in the box's namespace (["ip", "netns", "exec", <name>]).
import { spawn } from 'node:child_process';
import { createHash, randomBytes, randomUUID } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { execFile, execFileSync } from 'node:child_process';

export const ROOT = new URL('../..', import.meta.url).pathname.replace(/\/$/, '');
export const BUILD_DIR = process.env.TESSORA_BUILD_DIR || join(ROOT, 'build/default');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function sha256Hex(data) {
  return createHash('sha256').update(data).digest('hex');
}

export async function waitFor(what, pred, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// The processes under `pid` (children, theirs and so on), each with its
// command line and /proc/<pid>/stat fields after the name (state first).
export function descendants(pid) {
  const all = [];
  for (const p of readdirSync('/proc').filter((x) => /^\d+$/.test(x))) {
    try {
      const stat = readFileSync(`/proc/${p}/stat`, 'utf8');
      all.push({ pid: p, fields: stat.slice(stat.lastIndexOf(')') + 2).split(' '), cmdline: readFileSync(`/proc/${p}/cmdline`, 'utf8') });
    } catch { /* gone meanwhile */ }
  }
  const parent = new Map(all.map((p) => [p.pid, p.fields[1]]));
  return all.filter((p) => {
    for (let q = parent.get(p.pid), n = 0; q && q !== '0' && n < 50; q = parent.get(q), n++) if (q === String(pid)) return true;
    return false;
  });
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// A started program with its output collected.
class Program {
  constructor(name, path, args, env, prefix = []) {
    this.name = name;
    this.out = '';
    if (prefix.length) [path, args] = [prefix[0], [...prefix.slice(1), path, ...args]];
    this.proc = spawn(path, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    this.exited = new Promise((resolve) => this.proc.once('exit', resolve));
    this.proc.stdout.on('data', (d) => { this.out += d; });
    this.proc.stderr.on('data', (d) => { this.out += d; });
  }
  running() {
    return this.proc.exitCode === null && this.proc.signalCode === null;
  }
  async waitForOutput(text, timeoutMs = 20000) {
    await waitFor(`"${text}" from ${this.name}`, () => {
      if (this.out.includes(text)) return true;
      if (!this.running()) throw new Error(`${this.name} ended early:\n${this.out}`);
      return false;
    }, timeoutMs);
  }
  async stop() {
    if (!this.running()) return;
    this.proc.kill('SIGTERM');
    const t = setTimeout(() => this.proc.kill('SIGKILL'), 10000);
    await this.exited;
    clearTimeout(t);
  }
}

async function call(method, url, headers = {}, body) {
  const res = await fetch(url, { method, headers, body });
  const text = await res.text();
  return { status: res.status, headers: res.headers, text };
}

export class Chain {
  // password: the disk password stowd gets ("" for none); net: see above.
  static async start({ password = '', net = null } = {}) {
    const c = new Chain();
    c.net = net;
    try {
      await c.#start(password);
    } catch (err) {
      await c.stop();
      throw err;
    }
    return c;
  }

  async #start(password) {
    this.work = mkdtempSync(join(tmpdir(), 'tessora-e2e-'));
    this.disk = join(this.work, 'disk');
    mkdirSync(this.disk);
    this.password = password;
    const ca = join(this.work, 'ca');
    execFileSync(join(ROOT, 'devcloud/tunnel/gen-dev-ca.sh'), [ca]);
    this.programs = [];

    const cloud = this.#run('tessora-devcloud', 'devcloud/tessora-devcloud', [
      '-port', '0', '-discovery-port', '0', '-ui-port', '0', '-tunnel-port', '0', '-public-port', '0',
      '-cert', join(ca, 'server.pem'), '-key', join(ca, 'server.key'), '-ping-interval', '2s',
      ...(this.net ? ['-addr', this.net.host] : []),
    ], {}, 'cloud');
    await cloud.waitForOutput('box addresses: ');
    const line = (label) => cloud.out.match(new RegExp(`^${label}(\\S+)`, 'm'))[1];
    this.userAPI = line('tessora-devcloud listening on ');
    this.discovery = line('discovery API: ');
    this.ui = line('customer UI: ');

    this.boxBaseTemplate = line('box addresses: ');
    this.ca = ca;
    await this.#registerBox();
    await this.#startBox();
  }

  // The desktop program's side: register the box, sign a customer up.
  async #registerBox() {
    this.boxID = randomUUID();
    let r = await call('POST', `${this.userAPI}/box`, { 'X-Box-ID': this.boxID });
    if (r.status !== 201) throw new Error(`box registration: ${r.status} ${r.text}`);
    r = await call('GET', `${this.userAPI}/box/token`, { 'X-Box-ID': this.boxID });
    this.boxToken = r.headers.get('x-box-token');
    this.username = `e2e-${randomBytes(4).toString('hex')}`;
    this.userPassword = randomBytes(6).toString('base64');
    const box = { 'X-Box-ID': this.boxID, 'X-Box-Token': this.boxToken };
    r = await call('POST', `${this.userAPI}/box/customer`, { ...box, 'Content-Type': 'application/json' },
      JSON.stringify({ username: this.username, password: sha256Hex(this.userPassword) }));
    if (r.status !== 201) throw new Error(`sign-up: ${r.status} ${r.text}`);
  }

  // stowd publishing the disk, and burrowd connecting it to the tunnel.
  async #startBox() {
    const stowdPort = await freePort();
    this.stowdPort = stowdPort;
    const stowd = this.#run('stowd', 'stowd/stowd', [
      '-alias', '/home', '-port', String(stowdPort), '-parcelo-timeout', '60s', '-disk', this.disk,
      '-box-id', this.boxID, '-parcelo-url', this.userAPI, '-tmp-dir', this.work,
    ], { BOX_TOKEN: this.boxToken, DISK_PASSWORD: this.password, STOWD_WEBRTC_STUN: '', STOWD_WEBRTC_LOOPBACK: '1' },
    'box');
    this.stowd = stowd;
    const health = `http://127.0.0.1:${stowdPort}/health`;
    await waitFor('stowd to answer', async () => {
      if (!stowd.running()) throw new Error(`stowd ended early:\n${stowd.out}`);
      if (this.net) {
        // Its loopback is the box's: ask from there.
        const [cmd, ...args] = [...this.net.box, 'curl', '-sf', '-o', '/dev/null', health];
        return new Promise((resolve) => execFile(cmd, args, (err) => resolve(!err)));
      }
      try {
        return (await fetch(health)).ok;
      } catch {
        return false;
      }
    });
    await this.startBurrowd();
  }

  async startBurrowd() {
    this.burrowd = this.#run('burrowd', 'burrowd/burrowd', [
      '-local', `http://localhost:${this.stowdPort}`, '-tunnel-discovery-request-timeout', '60s',
      '-client-id', this.boxID, '-tunnel-discovery-addr', this.discovery,
      '-burrowd-connection-request-check-period', '250ms', '-healthcheck-port', String(await freePort()),
    ], { SSL_CERT_FILE: join(this.ca, 'ca.pem') }, 'box');
    // The tunnel comes up on the first request: wait until one goes through,
    // so that the page's first requests do not race it on a busy machine.
    const boxBase = this.boxBaseTemplate.replace('<box-id>/', `${this.boxID}/`);
    await waitFor('the box through the tunnel', async () => {
      try {
        return (await fetch(`${boxBase}health`)).ok;
      } catch {
        return false;
      }
    }, 60000);
  }

  // Ends burrowd at once, as a crash would (the box leaves the tunnel).
  async killBurrowd() {
    this.burrowd.proc.kill('SIGKILL');
    await this.burrowd.exited;
  }

  // What a restart of the desktop program does: its services stop, its
  // temporary user is deleted, and the next start registers a new box with
  // a new user and starts the services for the same folder.
  async restartDesktop() {
    await this.burrowd.stop();
    await this.stowd.stop();
    const r = await call('DELETE', `${this.userAPI}/box/customer`, {
      'X-Box-ID': this.boxID, 'X-Box-Token': this.boxToken, 'X-Customer-Username': this.username,
    });
    if (r.status !== 204) throw new Error(`deleting the user: ${r.status} ${r.text}`);
    await this.#registerBox();
    await this.#startBox();
  }

  // where: 'cloud' or 'box', the namespace it runs in when the chain is split.
  #run(name, path, args, env = {}, where = null) {
    const p = new Program(name, join(BUILD_DIR, path), args, env, (where && this.net?.[where]) || []);
    this.programs.push(p);
    return p;
  }

  // A fresh one-time sign-in link, as the desktop program opens it.
  async signInLink() {
    const r = await call('POST', `${this.userAPI}/box/customer/otat`, {
      'X-Box-ID': this.boxID, 'X-Box-Token': this.boxToken, 'X-Customer-Username': this.username,
    });
    if (r.status !== 201) throw new Error(`one-time token: ${r.status} ${r.text}`);
    return `${this.ui}/otat#token=${encodeURIComponent(r.headers.get('x-one-time-auth-token'))}`;
  }

  // Restarts the tunnel server once afterBytes more body bytes have passed
  // through it; resolves once it has come back.
  async restartTunnelAfter(afterBytes, downMs = 300) {
    const r = await call('POST', `${this.userAPI}/_test/tunnel/restart`, { 'Content-Type': 'application/json' },
      JSON.stringify({ after_bytes: afterBytes, down_ms: downMs }));
    if (r.status !== 204) throw new Error(`tunnel restart: ${r.status} ${r.text}`);
  }

  async tunnelRestarts() {
    const r = await call('GET', `${this.userAPI}/_test/tunnel/stats`);
    return JSON.parse(r.text).restarts;
  }

  output() {
    return this.programs.map((p) => `--- ${p.name}\n${p.out.slice(-4000)}`).join('\n');
  }

  diskFile(path) {
    return readFileSync(join(this.disk, path));
  }

  diskPath(path) {
    return join(this.disk, path);
  }

  async stop() {
    for (const p of [...(this.programs || [])].reverse()) await p.stop();
    if (this.work) rmSync(this.work, { recursive: true, force: true });
  }
}


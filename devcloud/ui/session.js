// Sign-in by the desktop app's one-time link, <ui>/otat#token=<token>: the
// token is traded at the user API for an API token and the box's address.
// See README.md for the exchange.

// The one-time token from a link's fragment ("#token=..."), or null.
export function tokenFromFragment(hash) {
  const params = new URLSearchParams(String(hash || '').replace(/^#/, ''));
  const token = params.get('token');
  return token ? token : null;
}

// True when the page was opened as the sign-in link (its path ends in /otat).
export function isSignInPath(pathname) {
  return /\/otat\/?$/.test(pathname);
}

// The page address to show after sign-in: the UI's base, without /otat and
// without the fragment, so that the used token does not linger in history.
export function homeAddress(href) {
  const url = new URL(href);
  url.pathname = url.pathname.replace(/otat\/?$/, '');
  url.hash = '';
  url.search = '';
  return url.toString();
}

// A refused or failed sign-in. `status` is the user API's HTTP status (0:
// no answer).
export class SignInError extends Error {
  constructor(message, status = 0) {
    super(message);
    this.name = 'SignInError';
    this.status = status;
  }
}

async function userApiBase(configUrl, fetch) {
  let cfg;
  try {
    const res = await fetch(configUrl, { cache: 'no-store' });
    if (!res.ok) throw new Error(`HTTP ${res.status}`);
    cfg = await res.json();
  } catch (err) {
    throw new SignInError(`cannot load ${configUrl}: ${err.message}`);
  }
  if (!cfg.user_api) throw new SignInError('config.json names no user_api');
  return String(cfg.user_api).replace(/\/+$/, '');
}

async function postForSession(url, init, fetch) {
  let res;
  try {
    res = await fetch(url, { method: 'POST', cache: 'no-store', ...init });
  } catch (err) {
    throw new SignInError(`sign-in service unreachable: ${err.message}`);
  }
  if (res.status !== 200) throw new SignInError(`sign-in failed: HTTP ${res.status}`, res.status);
  const session = await res.json();
  for (const key of ['api_token', 'box_id', 'box_url']) {
    if (typeof session[key] !== 'string' || !session[key]) throw new SignInError(`sign-in reply lacks ${key}`, res.status);
  }
  return { api_token: session.api_token, box_id: session.box_id, box_url: session.box_url };
}

// Trades a one-time token for { api_token, box_id, box_url }. `configUrl` is
// the UI's own config.json, which names the user API. A spent or expired
// token fails with status 401.
export async function exchangeOneTimeToken(token, { configUrl, fetch = globalThis.fetch }) {
  const base = await userApiBase(configUrl, fetch);
  return postForSession(`${base}/customer/otat/exchange`, { headers: { 'X-One-Time-Auth-Token': token } }, fetch);
}

// Lowercase hexadecimal SHA-256 of a text's UTF-8 bytes: the form in which
// the user API knows passwords (the desktop app signed the user up with it).
export async function passwordDigest(password) {
  const digest = await globalThis.crypto.subtle.digest('SHA-256', new TextEncoder().encode(password));
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');
}

// Signs in with the login and password of the box's account: the same
// session as the one-time link gives. A wrong login or password fails with
// status 401.
export async function signInWithPassword(username, password, { configUrl, fetch = globalThis.fetch }) {
  const base = await userApiBase(configUrl, fetch);
  return postForSession(`${base}/customer/password/exchange`, {
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username, password: await passwordDigest(password) }),
  }, fetch);
}

// Whether a session still stands, asked of the user API when its box cannot
// be reached: 'valid' (the box is only offline), 'gone' (the box is unknown
// or the token was revoked: the desktop program was closed or restarted and
// registered a new box) or 'unknown' (the user API gave no clear answer).
export async function checkSession(session, { configUrl, fetch = globalThis.fetch }) {
  try {
    const base = await userApiBase(configUrl, fetch);
    const res = await fetch(`${base}/customer/session`, {
      cache: 'no-store', headers: { 'X-Box-ID': session.box_id, 'X-Box-Api-Token': session.api_token },
    });
    if (res.status === 204 || res.status === 200) return 'valid';
    if (res.status === 401 || res.status === 404) return 'gone';
  } catch { /* no answer */ }
  return 'unknown';
}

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

// Trades a one-time token for { api_token, box_id, box_url }. `configUrl` is
// the UI's own config.json, which names the user API.
export async function exchangeOneTimeToken(token, { configUrl, fetch = globalThis.fetch }) {
  const cfgRes = await fetch(configUrl, { cache: 'no-store' });
  if (!cfgRes.ok) throw new Error(`cannot load ${configUrl}: HTTP ${cfgRes.status}`);
  const { user_api: userApi } = await cfgRes.json();
  if (!userApi) throw new Error('config.json names no user_api');

  const res = await fetch(`${String(userApi).replace(/\/+$/, '')}/customer/otat/exchange`, {
    method: 'POST',
    headers: { 'X-One-Time-Auth-Token': token },
    cache: 'no-store',
  });
  if (res.status !== 200) throw new Error(`sign-in failed: HTTP ${res.status}`);
  const session = await res.json();
  for (const key of ['api_token', 'box_id', 'box_url']) {
    if (typeof session[key] !== 'string' || !session[key]) throw new Error(`sign-in reply lacks ${key}`);
  }
  return { api_token: session.api_token, box_id: session.box_id, box_url: session.box_url };
}

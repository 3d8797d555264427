// What every part of the page shares: its state, DOM helpers, formatting
// and the message bar.

import { HttpError, ROOT } from './api.js';
import { inlineCodec } from './codec.js';
import { t } from './i18n.js';
import { endSession } from './signin.js';

export const state = {
  session: null,
  api: null,
  codec: inlineCodec,
  cwd: ROOT,
  items: [],
  sort: { key: 'name', dir: 1 },
  passwordRequired: false,
  password: '', // held in memory only; checked with the box before use
  unlocked: false,
  transfers: [],
};

export const $ = (id) => document.getElementById(id);

export function el(tag, props = {}, ...children) {
  const node = Object.assign(document.createElement(tag), props);
  node.append(...children.filter((c) => c !== null && c !== undefined));
  return node;
}

export { formatDuration, formatSize } from './i18n.js';

// --- names as they are shown ---

// Characters that would change how the text around them reads: direction
// controls (an override can make "evil\u202Etxt.exe" read "evilexe.txt").
const BIDI_CONTROLS = {
  '\u061C': 'ALM', '\u200E': 'LRM', '\u200F': 'RLM', '\u202A': 'LRE', '\u202B': 'RLE', '\u202C': 'PDF',
  '\u202D': 'LRO', '\u202E': 'RLO', '\u2066': 'LRI', '\u2067': 'RLI', '\u2068': 'FSI', '\u2069': 'PDI',
};
const ODD_SPACE = /[\u00A0\u1680\u2000-\u200B\u2028\u2029\u202F\u205F\u3000\uFEFF]/;
const hex = (c) => `U+${c.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')}`;

// A name split into plain text and marks that stand for what would not show
// or would mislead: [text, null] or [mark, what it stands for].
function nameParts(name) {
  const parts = [];
  const chars = [...String(name)];
  chars.forEach((c, i) => {
    let mark = null;
    if (BIDI_CONTROLS[c]) mark = [BIDI_CONTROLS[c], hex(c)];
    else if (c === '\t') mark = ['⇥', 'tab'];
    else if (c === '\n' || c === '\r') mark = ['↵', c === '\n' ? 'line feed' : 'carriage return'];
    else if (/[\u0000-\u001f\u007f]/.test(c)) mark = [hex(c), hex(c)];
    else if (ODD_SPACE.test(c)) mark = ['⍽', hex(c)];
    else if (c === ' ' && (i === 0 || i === chars.length - 1)) mark = ['␣', 'space'];
    if (mark) parts.push(mark);
    else if (parts.length && parts.at(-1)[1] === null) parts.at(-1)[0] += c;
    else parts.push([c, null]);
  });
  return parts;
}

// The name as one line of plain text, marks in angle brackets: for titles
// and messages.
export function nameText(name) {
  return nameParts(name).map(([text, what]) => (what ? `⟨${text}⟩` : text)).join('');
}

// The name as a node: isolated from the text around it, runs of spaces
// kept, what would not show or would mislead shown as a mark.
export function nameNode(name) {
  const node = el('bdi', { className: 'fname' });
  for (const [text, what] of nameParts(name)) {
    node.append(what ? el('span', { className: 'mark', textContent: text, title: what }) : text);
  }
  return node;
}

export const baseName = (path) => path.slice(path.lastIndexOf('/') + 1);
export const parentOf = (path) => path.slice(0, path.lastIndexOf('/')) || ROOT;
export const folderLabel = (path) => (path === ROOT ? t('Home') : baseName(path));

// --- messages ---

let messageTimer = 0;
export function show(text, { error = false, sticky = error } = {}) {
  clearTimeout(messageTimer);
  $('message-text').textContent = text;
  $('message').className = error ? 'error' : '';
  $('message').hidden = !text;
  if (text && !sticky) messageTimer = setTimeout(() => { $('message').hidden = true; }, 6000);
}

// What to tell a person about a failure. `what` names the action ("create
// the folder"); `special` maps a status to a message of its own.
export function humanError(err, { what = t('do that'), special = {} } = {}) {
  if (err instanceof HttpError) {
    if (special[err.status]) return special[err.status];
    switch (err.status) {
      case 400: return t('The box could not {what}: it refused the request (is the name valid?).', { what });
      case 401: case 403: return t('Your session has ended. Please sign in again.');
      case 404: return t('It is no longer there: it may have been moved or deleted.');
      case 409: return t('The box could not {what}: something with that name already exists or is in use.', { what });
      case 413: return t('That is larger than the box accepts.');
      case 408: case 504: return t('The box took too long to answer. Try again.');
      case 502: case 503: return t('The box cannot be reached right now. Is the Tessora app running on the computer?');
      default: return err.status >= 500
        ? t('The box ran into a problem and could not {what} (error {status}). Try again.', { what, status: err.status })
        : t('The box could not {what} (error {status}).', { what, status: err.status });
    }
  }
  if (err?.name === 'TimeoutError') return t('The box took too long to answer. Try again.');
  if (err?.name === 'AbortError') return t('Cancelled.');
  if (err instanceof TypeError) return t('No connection to the box. Check your network and that the Tessora app is running.');
  if (/decrypt/.test(err?.message || '')) return t('The data could not be decrypted: is the E2E encryption password right?');
  if (/changed on the box/.test(err?.message || '')) return t('The file changed on the box while it was downloaded. Try again.');
  return t('Could not {what}: {error}', { what, error: err?.message || err });
}

export function sessionEnded(err) {
  return err instanceof HttpError && (err.status === 401 || err.status === 403);
}

export function fail(err, context) {
  console.error(err);
  if (!state.session) return; // signed out meanwhile: nothing to say about the box
  if (sessionEnded(err)) {
    endSession(t('Your session has ended. Please sign in again.'));
    return;
  }
  show(humanError(err, context), { error: true });
}

// Signing in and out, and unlocking a disk that has a password: the sign-in
// card, the session this browser holds and the disk password form.

import { ROOT } from './api.js';
import { ask } from './dialogs.js';
import { openBox } from './app.js';
import { t } from './i18n.js';
import { $, fail, show, state } from './page.js';
import {
  SignInError, checkSession, exchangeOneTimeToken, homeAddress, isSignInPath, signInWithPassword, tokenFromFragment,
} from './session.js';
import { activeTransfers } from './transfers-view.js';

// The session (its API token) is kept in the tab's sessionStorage, so that
// closing the browser signs out. Tabs opened later get it from a tab still
// open, over a BroadcastChannel of this origin; signing out in one tab
// signs out the others.
const SESSION_KEY = 'tessora.session';
const tabs = typeof BroadcastChannel === 'function' ? new BroadcastChannel('tessora.session') : null;

export function loadJSON(key, fallback, store = localStorage) {
  try {
    return JSON.parse(store.getItem(key) || 'null') ?? fallback;
  } catch {
    return fallback;
  }
}

function saveSession(session) {
  sessionStorage.setItem(SESSION_KEY, JSON.stringify(session));
}

export const heldSession = () => loadJSON(SESSION_KEY, null, sessionStorage);

// The session of another open tab, or null when none answers soon.
function sessionFromTabs(waitMs = 400) {
  if (!tabs) return Promise.resolve(null);
  return new Promise((resolve) => {
    const onReply = (e) => {
      if (e.data?.type !== 'session' || !e.data.session) return;
      clearTimeout(timer);
      tabs.removeEventListener('message', onReply);
      resolve(e.data.session);
    };
    const timer = setTimeout(() => { tabs.removeEventListener('message', onReply); resolve(null); }, waitMs);
    tabs.addEventListener('message', onReply);
    tabs.postMessage({ type: 'ask' });
  });
}

export function listenToTabs() {
  tabs?.addEventListener('message', (e) => {
    if (e.data?.type === 'ask' && state.session) tabs.postMessage({ type: 'session', session: state.session });
    if (e.data?.type === 'signed-out' && state.session?.api_token === e.data.token) endSession(t('You signed out in another tab.'));
  });
}

const configUrl = () => new URL('config.json', document.baseURI).toString();

// The session to use: from a sign-in link, or the one this browser holds.
export async function sessionAtStart() {
  let held = heldSession();
  if (!held && !isSignInPath(location.pathname)) {
    held = await sessionFromTabs();
    if (held) saveSession(held);
  }
  if (!isSignInPath(location.pathname)) return { session: held };
  const token = tokenFromFragment(location.hash);
  // Drop the one-time token from the address bar and history at once.
  history.replaceState(null, '', homeAddress(location.href));
  if (!token) return { session: held };
  show(t('Signing in…'), { sticky: true });
  try {
    const session = await exchangeOneTimeToken(token, { configUrl: configUrl() });
    saveSession(session);
    show('');
    return { session };
  } catch (err) {
    show('');
    if (!(err instanceof SignInError && err.status === 401)) throw err;
    const note = t('This sign-in link has already been used or has expired.');
    if (held) return { session: held, note: `${note} ${t('You are still signed in.')}` };
    return { session: null, note: `${note} ${t('Sign in with your login and password below, or open a new link from the Tessora app.')}` };
  }
}

export function showSignIn(note = '') {
  $('browser').hidden = true;
  $('unlock').hidden = true;
  $('sign-out').hidden = true;
  $('who').textContent = '';
  $('signin-note').textContent = note;
  $('signin').hidden = false;
  document.body.dataset.page = 'signin';
  delete document.body.dataset.ready;
  delete document.body.dataset.listed;
  $('login').focus();
}

export async function passwordSignIn(event) {
  event.preventDefault();
  const button = $('signin-form').querySelector('button');
  button.disabled = true;
  try {
    const session = await signInWithPassword($('login').value.trim(), $('user-password').value, { configUrl: configUrl() });
    $('user-password').value = '';
    saveSession(session);
    show('');
    $('signin').hidden = true;
    await openBox(session);
  } catch (err) {
    console.error(err);
    show(err instanceof SignInError && err.status === 401
      ? t('Wrong login or password.')
      : t('Signing in failed: the sign-in service cannot be reached. Try again.'), { error: true });
  } finally {
    button.disabled = false;
  }
}

export function endSession(note) {
  sessionStorage.removeItem(SESSION_KEY);
  state.session = null;
  state.api = null;
  showSignIn(note);
}

// Called when the box does not answer: asks the user API (at most every few
// seconds) whether the box is only offline or gone for good. A box is gone
// when the desktop program was closed or restarted (each start registers a
// new box); then waiting is pointless, and the page says so at once.
let lastCheck = 0;
export function boxUnreachable() {
  const session = state.session;
  if (!session || Date.now() - lastCheck < 5000) return;
  lastCheck = Date.now();
  checkSession(session, { configUrl: configUrl() }).then((verdict) => {
    if (verdict === 'gone' && state.session === session) boxGone();
  });
}

// Runs `work` (a request to the box); if it has not ended within a few
// seconds, asks whether the box is still there (see boxUnreachable).
export async function watched(work) {
  const timer = setTimeout(boxUnreachable, 3000);
  try {
    return await work;
  } finally {
    clearTimeout(timer);
  }
}

function boxGone() {
  const text = t('The box you were signed in to is no longer there: the Tessora app on the computer was '
    + 'restarted or closed. Sign in again to go on.');
  for (const x of activeTransfers()) x.endWith(text);
  endSession(text); // the folder stays in the address for the next sign-in
}

export async function signOut() {
  if (activeTransfers().length) {
    const { ok } = await ask({
      title: t('Sign out?'), text: t('Transfers are still running; signing out stops them.'), ok: t('Sign out'), danger: true,
    });
    if (!ok) return;
  }
  for (const x of activeTransfers()) x.cancel();
  tabs?.postMessage({ type: 'signed-out', token: state.session?.api_token });
  endSession('');
}

// --- disk password ---

export async function unlock(event) {
  event.preventDefault();
  const password = $('password').value;
  try {
    if (!(await state.api.checkPassword(password, ROOT))) {
      show(t('Wrong E2E encryption password.'), { error: true });
      return;
    }
    state.password = password;
    state.unlocked = true;
    $('password').value = '';
    $('unlock').hidden = true;
    show(t('Password accepted: transfers are encrypted end to end.'));
  } catch (err) {
    fail(err, { what: t('check the password') });
  }
}

export function needPassword() {
  if (state.passwordRequired && !state.unlocked) {
    show(t('Enter the E2E encryption password first.'), { error: true });
    $('password').focus();
    return true;
  }
  return false;
}

// Sign-in by the one-time link (reading the link, trading its token at the
// user API for the box session) and by login and password.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';

import { createHash } from 'node:crypto';

import {
  checkSession, exchangeOneTimeToken, homeAddress, isSignInPath, signInWithPassword, tokenFromFragment,
} from '../../devcloud/ui/session.js';

const SESSION = { api_token: 'api-1', box_id: 'b0c5e0e4-0c5e-4d43-9d8a-2a1bd2bb7a10', box_url: 'http://127.0.0.1:1/box' };

let server;
let base;
const seen = [];
before(async () => {
  // Serves the UI's config.json and the user API's exchange on one port.
  server = http.createServer((req, res) => {
    seen.push({ method: req.method, url: req.url, token: req.headers['x-one-time-auth-token'] });
    if (req.method === 'GET' && req.url === '/ui/config.json') {
      return res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify({ user_api: `${base}/api/` }));
    }
    if (req.method === 'POST' && req.url === '/api/customer/password/exchange') {
      let body = '';
      req.on('data', (d) => { body += d; });
      req.on('end', () => {
        seen.push({ body: JSON.parse(body), type: req.headers['content-type'] });
        const { username, password } = JSON.parse(body);
        const good = username === 'test-user-1' && password === createHash('sha256').update('pässword').digest('hex');
        if (good) res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(SESSION));
        else res.writeHead(401).end('sign-in refused\n');
      });
      return undefined;
    }
    if (req.method === 'POST' && req.url === '/api/customer/otat/exchange') {
      const token = req.headers['x-one-time-auth-token'];
      if (token === 'one time+token') return res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(SESSION));
      if (token === 'half') return res.writeHead(200).end(JSON.stringify({ api_token: 'x' }));
      if (token === 'created') return res.writeHead(201).end(JSON.stringify(SESSION));
      return res.writeHead(403).end();
    }
    if (req.method === 'GET' && req.url === '/api/customer/session') {
      const status = { 'api-1': 204, revoked: 401, 'other-box': 404, broken: 500 }[req.headers['x-box-api-token']];
      return res.writeHead(status).end();
    }
    return res.writeHead(404).end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  base = `http://127.0.0.1:${server.address().port}`;
});
after(() => new Promise((resolve) => server.close(resolve)));

test('the sign-in link carries the token in its fragment', () => {
  const cases = [
    ['#token=abc', 'abc'],
    ['#token=a%20b%2Bc', 'a b+c'], // the desktop app escapes a space as %20 and "+" as %2B
    ['token=abc', 'abc'],
    ['#token=', null],
    ['#other=1', null],
    ['', null],
  ];
  for (const [hash, want] of cases) assert.equal(tokenFromFragment(hash), want, hash);

  assert.equal(isSignInPath('/otat'), true);
  assert.equal(isSignInPath('/app/otat'), true);
  assert.equal(isSignInPath('/'), false);
  assert.equal(isSignInPath('/otat/x'), false);
  assert.equal(homeAddress('http://localhost:8080/app/otat#token=abc'), 'http://localhost:8080/app/');
  assert.equal(homeAddress('http://localhost:8080/otat#token=abc'), 'http://localhost:8080/');
});

test('the one-time token is traded for the box session', async () => {
  const session = await exchangeOneTimeToken('one time+token', { configUrl: `${base}/ui/config.json` });
  assert.deepEqual(session, SESSION);
  assert.deepEqual(seen.slice(-2), [
    { method: 'GET', url: '/ui/config.json', token: undefined },
    { method: 'POST', url: '/api/customer/otat/exchange', token: 'one time+token' },
  ]);
});

test('sign-in fails on any other reply', async () => {
  const cases = [
    ['refused', 'used-up', /HTTP 403/],
    ['wrong status', 'created', /HTTP 201/],
    ['incomplete reply', 'half', /lacks box_id/],
  ];
  for (const [name, token, message] of cases) {
    await assert.rejects(exchangeOneTimeToken(token, { configUrl: `${base}/ui/config.json` }), message, name);
  }
  await assert.rejects(exchangeOneTimeToken('x', { configUrl: `${base}/missing.json` }), /HTTP 404/);
});

test('login and password give the same session; the password travels only as its SHA-256', async () => {
  const configUrl = `${base}/ui/config.json`;
  assert.deepEqual(await signInWithPassword('test-user-1', 'pässword', { configUrl }), SESSION);
  const { body, type } = seen.at(-1);
  assert.equal(type, 'application/json');
  assert.equal(body.password, createHash('sha256').update('pässword', 'utf8').digest('hex'));
  await assert.rejects(signInWithPassword('test-user-1', 'password', { configUrl }), (err) => err.status === 401);
  // A spent link is told apart from a service that cannot be reached.
  await assert.rejects(exchangeOneTimeToken('used-up', { configUrl }), (err) => err.status === 403);
  await assert.rejects(signInWithPassword('u', 'p', { configUrl: 'http://127.0.0.1:1/config.json' }), (err) => err.status === 0);
});

test('a session is told gone only when the user API says so', async () => {
  const configUrl = `${base}/ui/config.json`;
  const cases = [['api-1', 'valid'], ['revoked', 'gone'], ['other-box', 'gone'], ['broken', 'unknown']];
  for (const [token, want] of cases) {
    assert.equal(await checkSession({ ...SESSION, api_token: token }, { configUrl }), want, token);
  }
  assert.equal(await checkSession(SESSION, { configUrl: 'http://127.0.0.1:1/config.json' }), 'unknown', 'no user API');
});

// The main window's session-mirror script in a real engine, on a fake clock: the mirror and the
// activity stamp, the restore after a restart (a new context on the saved local storage), the
// skip of the login page while the session is fresh, and links kept in the same window. The
// service pages are answered by a route on a loopback name, so nothing leaves the machine.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { launchBrowser, newGuardedContext, sourceDir } from './lib/browser.mjs';

const SERVICE = 'http://www.plumora.localhost';
const LOGIN = `${SERVICE}/new-web/userlogin`;
const HOME = `${SERVICE}/new-web/welcome/page`;
const FRESH_MS = 34_200_000;
const T0 = Date.UTC(2025, 0, 6, 8, 0, 0);

// The text the program builds in (the unit tests pin that the constant is this file).
const script = await readFile(path.join(sourceDir, 'shell/session_mirror.js'), 'utf8');

const PAGES = {
  '/new-web/userlogin': '<!DOCTYPE html><title>login</title><p id="page">login</p>',
  '/new-web/welcome/page': '<!DOCTYPE html><title>home</title><p id="page">home</p>',
  '/links': `<!DOCTYPE html><title>links</title>
    <a id="blank" href="/new-web/welcome/page" target="_blank"><span id="inner">open</span></a>
    <a id="top" href="/new-web/welcome/page" target="_top">top</a>
    <a id="framed" href="/new-web/welcome/page" target="side">framed</a>
    <a id="plain" href="/new-web/welcome/page">plain</a>`,
};

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// A context that serves the fake service, runs the script in every document and holds the
// clock at `time` until the test moves it.
async function openContext({ time = T0, storageState, beforeScript } = {}) {
  const context = await newGuardedContext(browser, storageState ? { storageState } : {});
  await context.route(`${SERVICE}/**`, (route) => {
    const { pathname } = new URL(route.request().url());
    return route.fulfill({
      contentType: 'text/html; charset=utf-8',
      body: PAGES[pathname] ?? `<!DOCTYPE html><title>${pathname}</title>`,
    });
  });
  await context.clock.install({ time: time - 1000 });
  await context.clock.pauseAt(time);
  if (beforeScript) await context.addInitScript(beforeScript);
  await context.addInitScript({ content: script });
  const page = await context.newPage();
  return { context, page };
}

const local = (page, key) => page.evaluate((k) => localStorage.getItem(k), key);
const session = (page) => page.evaluate(() => Object.fromEntries(
  Array.from({ length: sessionStorage.length }, (_, i) => {
    const k = sessionStorage.key(i);
    return [k, sessionStorage.getItem(k)];
  })));
const mirror = async (page) => JSON.parse(await local(page, '__qzSessionMirror'));

test('mirror: first after 3 s, then on size changes, otherwise every 10th call', async () => {
  const { context, page } = await openContext();
  await page.goto(HOME);
  assert.equal(await local(page, '__qzSessionMirror'), null);
  await page.clock.runFor(2999);
  assert.equal(await local(page, '__qzSessionMirror'), null, 'nothing before 3 s');
  await page.clock.runFor(1);
  assert.deepEqual(await mirror(page), {}, 'the empty store is mirrored at 3 s');

  const forget = () => page.evaluate(() => localStorage.removeItem('__qzSessionMirror'));
  await page.evaluate(() => sessionStorage.setItem('a', '1'));
  await forget();
  await page.clock.runFor(3000);  // call 2: the size changed
  assert.deepEqual(await mirror(page), { a: '1' });

  // Same size, other value: not written until the 11th call.
  await page.evaluate(() => sessionStorage.setItem('a', '2'));
  await forget();
  await page.clock.runFor(8 * 3000);  // calls 3 to 10
  assert.equal(await local(page, '__qzSessionMirror'), null);
  await page.clock.runFor(3000);  // call 11
  assert.deepEqual(await mirror(page), { a: '2' });
  await forget();
  await page.clock.runFor(9 * 3000);  // calls 12 to 20
  assert.equal(await local(page, '__qzSessionMirror'), null);
  await page.clock.runFor(3000);  // call 21
  assert.deepEqual(await mirror(page), { a: '2' });

  // Without a token there is no activity stamp.
  assert.equal(await local(page, '__qzLastActive'), null);
  await context.close();
});

test('activity stamp: every call while logged in, and on pagehide and on hiding', async () => {
  const { context, page } = await openContext();
  await page.goto(HOME);
  await page.evaluate(() => {
    localStorage.setItem('token', 'tok');
    sessionStorage.setItem('isLogin', '1');
  });
  await page.clock.runFor(3000);
  assert.equal(await local(page, '__qzLastActive'), String(T0 + 3000));
  await page.clock.runFor(3000);
  assert.equal(await local(page, '__qzLastActive'), String(T0 + 6000));

  await page.clock.setSystemTime(T0 + 7000);
  await page.evaluate(() => window.dispatchEvent(new Event('pagehide')));
  assert.equal(await local(page, '__qzLastActive'), String(T0 + 7000));

  await page.clock.setSystemTime(T0 + 7500);
  await page.evaluate(() => document.dispatchEvent(new Event('visibilitychange')));
  assert.equal(await local(page, '__qzLastActive'), String(T0 + 7000), 'still visible');
  await page.evaluate(() => {
    Object.defineProperty(document, 'visibilityState', { get: () => 'hidden' });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  assert.equal(await local(page, '__qzLastActive'), String(T0 + 7500));

  // "isLogin" other than "1", or no token: no stamp.
  await page.evaluate(() => sessionStorage.setItem('isLogin', 'true'));
  await page.clock.runFor(3000);
  assert.equal(await local(page, '__qzLastActive'), String(T0 + 7500));
  await page.evaluate(() => {
    sessionStorage.setItem('isLogin', '1');
    localStorage.setItem('token', '');
  });
  await page.clock.runFor(3000);
  assert.equal(await local(page, '__qzLastActive'), String(T0 + 7500));
  await context.close();
});

// Local storage of the service origin as a restart finds it.
const storageWith = (entries) => ({
  cookies: [],
  origins: [{
    origin: SERVICE,
    localStorage: Object.entries(entries).map(([name, value]) => ({ name, value })),
  }],
});

test('restore fills only missing entries and never overwrites', async () => {
  const mirrorText = JSON.stringify({ a: 'from-mirror', b: 'restored', n: null });
  const cases = [
    { why: 'token and mirror', local: { token: 'tok', __qzSessionMirror: mirrorText },
      session: { a: 'kept', b: 'restored' } },
    { why: 'no token', local: { __qzSessionMirror: mirrorText }, session: { a: 'kept' } },
    { why: 'empty token', local: { token: '', __qzSessionMirror: mirrorText },
      session: { a: 'kept' } },
    { why: 'mirror not JSON', local: { token: 'tok', __qzSessionMirror: '{not json' },
      session: { a: 'kept' } },
    { why: 'mirror null', local: { token: 'tok', __qzSessionMirror: 'null' },
      session: { a: 'kept' } },
  ];
  for (const c of cases) {
    // An entry that the session store already holds when the script starts.
    const { context, page } = await openContext({
      storageState: storageWith(c.local),
      beforeScript: () => sessionStorage.setItem('a', 'kept'),
    });
    const errors = [];
    page.on('pageerror', (e) => errors.push(e));
    await page.goto(HOME);
    assert.deepEqual(await session(page), c.session, c.why);
    assert.deepEqual(errors, [], c.why);
    await context.close();
  }
});

// Logs in at T0 in one context and gives back its local storage as a restart would find it.
async function loggedInStorage() {
  const { context, page } = await openContext();
  await page.goto(LOGIN);
  assert.equal(page.url(), LOGIN, 'a first start stays on the login page');
  await page.evaluate(() => {
    localStorage.setItem('token', 'tok');
    sessionStorage.setItem('isLogin', '1');
    sessionStorage.setItem('user', '{"name":"学生"}');
  });
  await page.clock.runFor(3000);
  const stamp = Number(await local(page, '__qzLastActive'));
  assert.equal(stamp, T0 + 3000);
  const storageState = await context.storageState();
  await context.close();
  return { storageState, stamp };
}

async function restartAt(storageState, time) {
  const { context, page } = await openContext({ time, storageState });
  await page.goto(LOGIN);
  await page.waitForLoadState();
  const result = { url: page.url(), session: await session(page) };
  await context.close();
  return result;
}

test('a restart restores the session and leaves the login page while it is fresh', async () => {
  const { storageState, stamp } = await loggedInStorage();
  const expectedSession = { isLogin: '1', user: '{"name":"学生"}' };

  const nineHours = await restartAt(storageState, stamp + 9 * 3600 * 1000);
  assert.equal(nineHours.url, HOME);
  assert.deepEqual(nineHours.session, expectedSession);

  const exactly = await restartAt(storageState, stamp + FRESH_MS);
  assert.equal(exactly.url, HOME, 'exactly 9.5 h after the stamp still skips the login page');

  const later = await restartAt(storageState, stamp + FRESH_MS + 1);
  assert.equal(later.url, LOGIN, '1 ms later the login page stays');
  assert.deepEqual(later.session, expectedSession, 'the session is restored all the same');

  const future = await restartAt(storageState, stamp - 60_000);
  assert.equal(future.url, HOME, 'a stamp in the future counts as fresh');
});

test('the login page stays without a logged-in mirror or a usable stamp', async () => {
  const { storageState, stamp } = await loggedInStorage();
  const withLocal = (changes) => ({
    ...storageState,
    origins: storageState.origins.map((origin) => ({
      ...origin,
      localStorage: Object.entries({
        ...Object.fromEntries(origin.localStorage.map(({ name, value }) => [name, value])),
        ...changes,
      }).filter(([, value]) => value !== undefined).map(([name, value]) => ({ name, value })),
    })),
  });
  const cases = [
    { why: 'isLogin not "1"', changes: { __qzSessionMirror: '{"isLogin":"true","x":"1"}' },
      session: { isLogin: 'true', x: '1' } },
    { why: 'isLogin missing', changes: { __qzSessionMirror: '{"x":"1"}' }, session: { x: '1' } },
    { why: 'no stamp', changes: { __qzLastActive: undefined } },
    { why: 'stamp not a number', changes: { __qzLastActive: 'soon' } },
    { why: 'stamp zero', changes: { __qzLastActive: '0' } },
    { why: 'empty token', changes: { token: '' }, session: {} },
  ];
  for (const c of cases) {
    const result = await restartAt(withLocal(c.changes), stamp + 1000);
    assert.equal(result.url, LOGIN, c.why);
    if (c.session) assert.deepEqual(result.session, c.session, c.why);
  }
});

test('_blank links and window.open stay in the window', async () => {
  const { context, page } = await openContext({
    beforeScript: () => { window.chrome = undefined; },
  });
  await page.goto(`${SERVICE}/links`);
  assert.deepEqual(await page.evaluate(() => window.chrome), { runtime: {} });

  // What the default action will see, recorded by the page's own (later) handler.
  await page.evaluate(() => {
    window.seen = [];
    document.addEventListener('click', (e) => {
      window.seen.push(e.target.closest('a').target);
      e.preventDefault();
    });
  });
  for (const id of ['inner', 'top', 'framed', 'plain']) await page.click(`#${id}`);
  assert.deepEqual(await page.evaluate(() => window.seen), ['_self', '_top', 'side', '']);

  // A real click on a _blank link navigates this page and opens no other.
  await page.reload();
  await page.click('#inner');
  await page.waitForURL(HOME);
  assert.equal(context.pages().length, 1);

  await page.goto(`${SERVICE}/links`);
  assert.equal(await page.evaluate(() => window.open()), null);
  assert.equal(await page.evaluate(() => window.open('')), null);
  assert.equal(page.url(), `${SERVICE}/links`);
  const opened = await page.evaluate(() => window.open('/new-web/welcome/page', '_blank', 'popup'));
  assert.equal(opened, null);
  await page.waitForURL(HOME);
  assert.equal(context.pages().length, 1);
  await context.close();
});

test('on another origin the service token is not seen', async () => {
  const { context, page } = await openContext();
  await page.goto(HOME);
  await page.evaluate(() => {
    localStorage.setItem('token', 'tok');
    localStorage.setItem('__qzSessionMirror', '{"isLogin":"1"}');
    localStorage.setItem('__qzLastActive', String(Date.now()));
  });
  await context.route('http://apphost.localhost/**', (route) => route.fulfill({
    contentType: 'text/html', body: '<!DOCTYPE html><title>error</title>',
  }));
  await page.goto('http://apphost.localhost/userlogin/error.html');
  assert.equal(page.url(), 'http://apphost.localhost/userlogin/error.html');
  assert.deepEqual(await session(page), {});
  await context.close();
});

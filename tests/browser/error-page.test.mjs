// The error page in a real engine, on a fake clock: the countdown, the one replacement with
// the login page, the button and the look. The login host is answered by a
// route, so nothing leaves the machine.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useLocalPageBrowser, newGuardedContext, loginUrl, eventually } from './lib/browser.mjs';

const shared = useLocalPageBrowser();

const LOGIN_PAGE = '<!DOCTYPE html><title>login</title><p id="login">login</p>';

// A page on the error page with the fake clock. answerLogin: false answers the login page with
// 204 No Content: the navigation goes nowhere and the error page stays on screen.
async function openErrorPage({ answerLogin = true, viewport = { width: 1024, height: 700 } } = {}) {
  const context = await newGuardedContext(shared.browser, { viewport });
  const loginRequests = [];
  await context.route(loginUrl, (route) => {
    loginRequests.push(route.request().url());
    if (answerLogin) return route.fulfill({ contentType: 'text/html', body: LOGIN_PAGE });
    return route.fulfill({ status: 204 });
  });
  const page = await context.newPage();
  // Time stands still from the start: only runFor moves it, whatever the load on the machine.
  const start = new Date('2030-01-01T00:00:00Z');
  await page.clock.install({ time: start });
  await page.clock.pauseAt(new Date(start.getTime() + 1000));
  await page.goto(`${shared.server.origin}/index.html`);
  const requests = [];
  page.on('request', (request) => requests.push(request.url()));
  await page.goto(`${shared.server.origin}/error.html`);
  return { context, page, loginRequests, requests };
}

// Read in the document as it is, without waiting for a navigation that is under way.
const countText = (page) => page.evaluate(() => document.getElementById('count').textContent);

test('counts down from 30 to 1, then replaces itself with the login page', async () => {
  const { context, page, loginRequests } = await openErrorPage();
  assert.equal(await page.locator('.auto').textContent(), '将在 30 秒后自动重试');
  const shown = [await countText(page)];
  for (let second = 1; second <= 29; second++) {
    await page.clock.runFor(1000);
    shown.push(await countText(page));
  }
  assert.deepEqual(shown, Array.from({ length: 30 }, (_, i) => String(30 - i)));
  assert.equal(loginRequests.length, 0, 'nothing is loaded before 30 s');

  await page.clock.runFor(1000);
  await page.waitForURL(loginUrl);
  assert.equal(await page.locator('#login').textContent(), 'login');
  // The error page was replaced, not left in the history: back goes to the page before it.
  await page.goBack();
  assert.equal(new URL(page.url()).pathname, '/index.html');
  assert.deepEqual(context.blocked, []);
  await context.close();
});

test('while the login page has not come, the page asks for it once and waits', async () => {
  const { context, page, loginRequests } = await openErrorPage({ answerLogin: false });
  await page.clock.runFor(29000);
  assert.equal(await countText(page), '1');
  await page.clock.runFor(1000);
  await eventually(() => loginRequests.length >= 1);
  // A minute on, tick by tick, still the one request: bringing the page back is the window's
  // load watchdog's job. (A page that asked on every tick would have sent one per round trip.)
  for (let second = 1; second <= 60; second++) await page.clock.runFor(1000);
  assert.deepEqual(loginRequests, [loginUrl]);
  assert.equal(await page.locator('.auto').textContent(), '正在重试…');
  assert.equal(new URL(page.url()).pathname, '/error.html');
  assert.equal(await page.locator('#count').count(), 0, '0 and negative numbers are never shown');
  await context.close();
});

test('the button loads the login page at once, as a new history entry', async () => {
  const { context, page, loginRequests } = await openErrorPage();
  await page.clock.runFor(5000);
  assert.equal(await countText(page), '25');
  assert.equal(await page.locator('a.btn').getAttribute('href'), loginUrl);
  await page.click('a.btn');
  await page.waitForURL(loginUrl);
  assert.equal(loginRequests.length, 1);
  await page.goBack();
  assert.equal(new URL(page.url()).pathname, '/error.html');
  await context.close();
});

test('a second load starts again at 30', async () => {
  const { context, page } = await openErrorPage();
  await page.clock.runFor(10000);
  assert.equal(await countText(page), '20');
  await page.reload();
  assert.equal(await countText(page), '30');
  await page.clock.runFor(1000);
  assert.equal(await countText(page), '29');
  await context.close();
});

test('document, texts and look', async () => {
  const { context, page, requests } = await openErrorPage();
  const facts = await page.evaluate(() => {
    const style = (sel) => getComputedStyle(document.querySelector(sel));
    const pick = (s, keys) => Object.fromEntries(keys.map((k) => [k, s[k]]));
    const paragraph = document.querySelector('p');
    return {
      compatMode: document.compatMode,
      lang: document.documentElement.lang,
      charset: document.characterSet,
      title: document.title,
      children: [...document.querySelector('.card').children].map((el) =>
        `${el.tagName.toLowerCase()}${el.className ? '.' + el.className : ''}`),
      badge: document.querySelector('.badge').textContent,
      heading: document.querySelector('h1').textContent,
      paragraph: paragraph.innerHTML,
      button: document.querySelector('.btn').textContent,
      target: document.querySelector('.btn').target,
      body: pick(style('body'), ['backgroundColor', 'userSelect', 'cursor', 'display']),
      card: pick(style('.card'), ['width', 'paddingTop', 'paddingLeft', 'paddingRight',
        'paddingBottom', 'borderTopLeftRadius', 'boxShadow', 'backgroundColor', 'textAlign']),
      badgeStyle: pick(style('.badge'), ['width', 'height', 'borderTopLeftRadius', 'marginBottom',
        'backgroundColor', 'color', 'fontSize', 'fontWeight', 'display']),
      h1: pick(style('h1'), ['marginBottom', 'color', 'fontSize']),
      p: pick(style('p'), ['marginBottom', 'color', 'fontSize', 'lineHeight']),
      btn: pick(style('.btn'), ['display', 'paddingTop', 'paddingLeft', 'borderTopLeftRadius',
        'backgroundColor', 'color', 'fontSize', 'textDecorationLine', 'cursor']),
      auto: pick(style('.auto'), ['marginTop', 'color', 'fontSize']),
    };
  });
  assert.equal(facts.compatMode, 'CSS1Compat');
  assert.equal(facts.lang, 'zh-CN');
  assert.equal(facts.charset, 'UTF-8');
  assert.equal(facts.title, '加载失败');
  assert.deepEqual(facts.children, ['div.badge', 'h1', 'p', 'a.btn', 'div.auto']);
  assert.equal(facts.badge, '!');
  assert.equal(facts.heading, '页面加载失败');
  assert.equal(facts.paragraph, '网络连接异常或服务暂时不可用。<br>请检查网络后点击重试，系统也会自动尝试恢复。');
  assert.equal(facts.button, '重新加载');
  assert.equal(facts.target, '');
  assert.deepEqual(facts.body, {
    backgroundColor: 'rgb(242, 245, 249)', userSelect: 'none', cursor: 'default', display: 'flex',
  });
  assert.deepEqual(facts.card, {
    width: '400px', paddingTop: '44px', paddingLeft: '36px', paddingRight: '36px',
    paddingBottom: '36px', borderTopLeftRadius: '14px',
    boxShadow: 'rgba(16, 60, 100, 0.1) 0px 10px 40px 0px',
    backgroundColor: 'rgb(255, 255, 255)', textAlign: 'center',
  });
  assert.deepEqual(facts.badgeStyle, {
    width: '64px', height: '64px', borderTopLeftRadius: '50%', marginBottom: '20px',
    backgroundColor: 'rgb(232, 244, 252)', color: 'rgb(0, 133, 208)', fontSize: '34px',
    fontWeight: '600', display: 'flex',
  });
  assert.deepEqual(facts.h1, { marginBottom: '10px', color: 'rgb(31, 41, 55)', fontSize: '18px' });
  assert.deepEqual(facts.p, {
    marginBottom: '26px', color: 'rgb(107, 114, 128)', fontSize: '13px', lineHeight: '22.1px',
  });
  // The page sets no cursor for the button: it keeps the engine's own for links.
  assert.deepEqual(facts.btn, {
    display: 'inline-block', paddingTop: '10px', paddingLeft: '42px', borderTopLeftRadius: '8px',
    backgroundColor: 'rgb(0, 133, 208)', color: 'rgb(255, 255, 255)', fontSize: '14px',
    textDecorationLine: 'none', cursor: 'pointer',
  });
  assert.deepEqual(facts.auto, { marginTop: '18px', color: 'rgb(156, 163, 175)', fontSize: '12px' });

  await page.hover('a.btn');
  assert.equal(await page.locator('a.btn').evaluate((el) => getComputedStyle(el).backgroundColor),
    'rgb(1, 119, 186)');

  // The page loads nothing of its own.
  assert.deepEqual(requests.filter((url) => !url.endsWith('/favicon.ico')),
    [`${shared.server.origin}/error.html`]);
  await context.close();
});

test('the card stays centred at every window size', async () => {
  for (const viewport of [{ width: 1024, height: 700 }, { width: 500, height: 420 },
    { width: 1600, height: 1000 }]) {
    const { context, page } = await openErrorPage({ viewport });
    const card = await page.locator('.card').boundingBox();
    assert.ok(Math.abs(card.width - 400) < 0.05, `card width ${card.width}`);
    assert.ok(Math.abs(card.x + card.width / 2 - viewport.width / 2) < 0.5, 'centred across');
    assert.ok(Math.abs(card.y + card.height / 2 - viewport.height / 2) < 0.5, 'centred down');
    await context.close();
  }
});

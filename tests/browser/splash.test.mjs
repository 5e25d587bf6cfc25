// The splash page in a real engine: layout figures, the logo, the moving block.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useLocalPageBrowser, newGuardedContext } from './lib/browser.mjs';

const shared = useLocalPageBrowser();

async function openSplash(width, height) {
  const context = await newGuardedContext(shared.browser, { viewport: { width, height } });
  const page = await context.newPage();
  await page.goto(`${shared.server.origin}/`);
  await page.waitForFunction(() => document.querySelector('.logo').complete);
  return { context, page };
}

function near(actual, expected, what) {
  assert.ok(Math.abs(actual - expected) < 0.05, `${what}: ${actual} is not ${expected}`);
}

test('layout in the splash window and where logo and bar stop growing', async () => {
  const cases = [
    { width: 500, height: 384, card: [436, 320], logo: [261.6, 142], track: 200.56 },
    { width: 542, height: 384, card: [478, 320], logo: [286.8, 155.67], track: 219.88 },
    { width: 564, height: 420, card: [500, 356], logo: [300, 162.83], track: 220 },
    { width: 800, height: 600, card: [736, 536], logo: [300, 162.83], track: 220 },
  ];
  for (const c of cases) {
    const { context, page } = await openSplash(c.width, c.height);
    const box = (selector) => page.locator(selector).boundingBox();
    const card = await box('.card');
    near(card.x, 32, 'card left margin');
    near(card.y, 32, 'card top margin');
    near(card.width, c.card[0], `card width at ${c.width}`);
    near(card.height, c.card[1], `card height at ${c.width}`);
    const logo = await box('.logo');
    near(logo.width, c.logo[0], `logo width at ${c.width}`);
    assert.ok(Math.abs(logo.height - c.logo[1]) < 0.5, `logo height ${logo.height} at ${c.width}`);
    const track = await box('.bar');
    near(track.width, c.track, `bar track width at ${c.width}`);
    near(track.height, 4, 'bar track height');
    // The stack sits in the middle of the card, logo above bar above text.
    const tip = await box('.tip');
    assert.ok(logo.y < track.y && track.y < tip.y);
    near(logo.x + logo.width / 2, card.x + card.width / 2, 'logo centred');
    near(tip.x + tip.width / 2, card.x + card.width / 2, 'text centred');
    await context.close();
  }
});

test('document, texts and look', async () => {
  const { context, page } = await openSplash(500, 384);
  const facts = await page.evaluate(() => {
    const style = (el) => getComputedStyle(el);
    const body = document.body;
    const card = document.querySelector('.card');
    const logo = document.querySelector('.logo');
    return {
      compatMode: document.compatMode,
      lang: document.documentElement.lang,
      charset: document.characterSet,
      title: document.title,
      scripts: document.scripts.length,
      children: [...card.children].map((el) => `${el.tagName.toLowerCase()}.${el.className}`),
      tip: document.querySelector('.tip').textContent,
      alt: logo.alt,
      natural: [logo.naturalWidth, logo.naturalHeight],
      htmlBackground: style(document.documentElement).backgroundColor,
      bodyBackground: style(body).backgroundColor,
      userSelect: style(body).userSelect,
      cursor: style(body).cursor,
      cardRadius: style(card).borderRadius,
      cardOverflow: style(card).overflow,
      cardShadow: style(card).boxShadow,
      cardImage: style(card).backgroundImage,
      gap: style(card).rowGap,
      tipColour: style(document.querySelector('.tip')).color,
      tipSize: style(document.querySelector('.tip')).fontSize,
      tipSpacing: style(document.querySelector('.tip')).letterSpacing,
      d3: style(document.querySelector('.d3')).backgroundColor,
    };
  });
  assert.deepEqual(facts.children, [
    'div.deco d1', 'div.deco d2', 'div.deco d3', 'img.logo', 'div.bar', 'div.tip',
  ]);
  assert.equal(facts.compatMode, 'CSS1Compat');
  assert.equal(facts.lang, 'zh-CN');
  assert.equal(facts.charset, 'UTF-8');
  assert.equal(facts.title, 'PlumoraOrvane');
  assert.equal(facts.scripts, 0);
  assert.equal(facts.tip, '正在加载，请稍候');
  assert.equal(facts.alt, 'Plumora');
  assert.deepEqual(facts.natural, [643, 349]);
  assert.equal(facts.htmlBackground, 'rgba(0, 0, 0, 0)');
  assert.equal(facts.bodyBackground, 'rgba(0, 0, 0, 0)');
  assert.equal(facts.userSelect, 'none');
  assert.equal(facts.cursor, 'default');
  assert.equal(facts.cardRadius, '24px');
  assert.equal(facts.cardOverflow, 'hidden');
  assert.equal(facts.cardShadow,
    'rgba(0, 44, 88, 0.36) 0px 30px 80px 0px, rgba(0, 44, 88, 0.2) 0px 6px 18px 0px, ' +
    'rgba(255, 255, 255, 0.22) 0px 1px 0px 0px inset');
  assert.equal(facts.cardImage,
    'linear-gradient(168deg, rgb(34, 165, 239) 0%, rgb(0, 133, 208) 52%, rgb(0, 111, 180) 100%)');
  assert.equal(facts.gap, '30px');
  assert.equal(facts.tipColour, 'rgba(255, 255, 255, 0.88)');
  assert.equal(facts.tipSize, '12.5px');
  assert.equal(facts.tipSpacing, '2px');
  assert.equal(facts.d3, 'rgba(255, 255, 255, 0.05)');

  // Nothing is loaded but the page and its logo, and nothing tried to leave the machine.
  const loaded = shared.server.requests.filter((p) => p !== '/favicon.ico');
  assert.ok(loaded.every((p) => p === '/' || p === '/logo-white.png'), loaded.join(' '));
  assert.deepEqual(context.blocked, []);
  await context.close();
});

test('the block sweeps left to right once every 1.3 s, never more than 40% white', async () => {
  const { context, page } = await openSplash(500, 384);
  const samples = await page.evaluate(() => {
    const block = document.querySelector('.bar i');
    const track = document.querySelector('.bar').getBoundingClientRect();
    const [animation] = block.getAnimations();
    animation.pause();
    const timing = animation.effect.getComputedTiming();
    const at = (ms) => {
      animation.currentTime = ms;
      const r = block.getBoundingClientRect();
      const white = Math.max(0, Math.min(r.right, track.right) - Math.max(r.left, track.left));
      return { ms, left: (r.left - track.left) / track.width, white: white / track.width };
    };
    return {
      name: animation.animationName,
      duration: timing.duration,
      iterations: timing.iterations,
      easing: timing.easing,
      points: [0, 200, 400, 650, 900, 1100, 1299, 1300, 1950].map(at),
    };
  });
  assert.equal(samples.name, 'slide');
  assert.equal(samples.duration, 1300);
  assert.equal(samples.iterations, Infinity);
  const [start, ...rest] = samples.points;
  near(start.left, -0.4, 'start of the cycle');
  assert.equal(start.white, 0, 'no white at the start of a cycle');
  const cycle = rest.slice(0, 6);
  for (let i = 1; i < cycle.length; i++) {
    assert.ok(cycle[i].left > cycle[i - 1].left, 'the block only moves right');
  }
  assert.ok(cycle.at(-1).left > 0.99, 'it leaves at the right');
  for (const p of samples.points) assert.ok(p.white <= 0.4 + 1e-6, `${p.white} white at ${p.ms}`);
  near(rest[6].left, -0.4, 'the next cycle starts again at the left');
  // Half a cycle into the second sweep it is where it was half into the first.
  near(rest[7].left, rest[2].left, 'each cycle is the same');
  await context.close();
});

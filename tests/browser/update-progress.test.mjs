// The update-progress page in a real engine: fmt, the three functions the updater calls, the
// initial content and the card in its 460 x 260 window.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useLocalPageBrowser, newGuardedContext } from './lib/browser.mjs';

const shared = useLocalPageBrowser();
let context;
let page;

async function openProgress() {
  await context?.close();
  context = await newGuardedContext(shared.browser, { viewport: { width: 460, height: 260 } });
  page = await context.newPage();
  await page.goto(`${shared.server.origin}/update-progress.html`);
}

// What the page shows; transitions are finished first so that widths are final.
function shown() {
  return page.evaluate(() => {
    document.getAnimations().filter((a) => a instanceof CSSTransition).forEach((a) => a.finish());
    const fill = document.getElementById('bar');
    const track = fill.parentElement.getBoundingClientRect();
    return {
      stage: document.getElementById('stage').textContent,
      pct: document.getElementById('pct').textContent,
      bytes: document.getElementById('bytes').textContent,
      fillClass: fill.className,
      fillStyleWidth: fill.style.width,
      fillShare: Math.round((fill.getBoundingClientRect().width / track.width) * 1000) / 1000,
      fillAnimation: getComputedStyle(fill).animationName,
    };
  });
}

test('fmt', async () => {
  await openProgress();
  const cases = [
    [0, '0 B'], [1023, '1023 B'], [1024, '1 KB'], [1536, '2 KB'], [2560, '3 KB'],
    [1048575, '1024 KB'], [1048576, '1.0 MB'], [1310720, '1.3 MB'], [123456789, '117.7 MB'],
    ['4096', '4 KB'], ['abc', '0 B'], [undefined, '0 B'], [NaN, '0 B'], [null, '0 B'],
  ];
  const answers = await page.evaluate((inputs) => inputs.map((n) => fmt(n)), cases.map(([n]) => n));
  assert.deepEqual(answers, cases.map(([, text]) => text));
  assert.equal(await page.evaluate(() => fmt()), '0 B');
});

test('initial content, document and look', async () => {
  await openProgress();
  assert.deepEqual(await shown(), {
    stage: '正在准备下载…', pct: '0%', bytes: '', fillClass: '', fillStyleWidth: '',
    fillShare: 0, fillAnimation: 'none',
  });
  const facts = await page.evaluate(() => {
    const style = (sel) => getComputedStyle(document.querySelector(sel));
    const card = document.querySelector('.card');
    return {
      compatMode: document.compatMode,
      lang: document.documentElement.lang,
      charset: document.characterSet,
      title: document.title,
      children: [...card.children].map((el) => `${el.tagName.toLowerCase()}.${el.className}`),
      note: document.querySelector('.note').textContent,
      card: card.getBoundingClientRect().toJSON(),
      track: document.querySelector('.bar').getBoundingClientRect().width,
      body: [style('body').userSelect, style('body').cursor, style('body').backgroundColor],
      cardShadow: style('.card').boxShadow,
      cardRadius: style('.card').borderRadius,
      gap: style('.card').rowGap,
      pctFont: [style('.pct').fontSize, style('.pct').fontWeight, style('.pct').color],
      transition: [style('.bar i').transitionProperty, style('.bar i').transitionDuration,
        style('.bar i').transitionTimingFunction],
      functions: ['setProgress', 'setProgressIndeterminate', 'setInstalling']
        .map((name) => typeof window[name]),
    };
  });
  assert.equal(facts.compatMode, 'CSS1Compat');
  assert.equal(facts.lang, 'zh-CN');
  assert.equal(facts.charset, 'UTF-8');
  assert.equal(facts.title, '软件更新');
  assert.deepEqual(facts.children, [
    'div.deco d1', 'div.deco d2', 'div.title', 'div.pct', 'div.bar', 'div.bytes', 'div.note',
  ]);
  assert.equal(facts.note, '下载完成后将自动安装并重启应用，期间可正常使用');
  assert.deepEqual([facts.card.x, facts.card.y, facts.card.width, facts.card.height],
    [28, 28, 404, 204]);
  assert.ok(Math.abs(facts.track - 404 * 0.62) < 0.05, `track ${facts.track}`);
  assert.deepEqual(facts.body, ['none', 'default', 'rgba(0, 0, 0, 0)']);
  assert.equal(facts.cardShadow,
    'rgba(0, 44, 88, 0.36) 0px 26px 70px 0px, rgba(0, 44, 88, 0.2) 0px 5px 16px 0px, ' +
    'rgba(255, 255, 255, 0.22) 0px 1px 0px 0px inset');
  assert.equal(facts.cardRadius, '22px');
  assert.equal(facts.gap, '14px');
  assert.deepEqual(facts.pctFont, ['40px', '600', 'rgb(255, 255, 255)']);
  assert.deepEqual(facts.transition, ['width', '0.15s', 'ease-out']);
  assert.deepEqual(facts.functions, ['function', 'function', 'function']);
  assert.deepEqual(context.blocked, []);
});

test('setProgress', async () => {
  await openProgress();
  const cases = [
    { args: [37.5, 1536, 4096], pct: '37%', width: '37.5%', share: 0.375, bytes: '2 KB / 4 KB' },
    { args: [99.9, 1048576, 1049625], pct: '99%', width: '99.9%', share: 0.999,
      bytes: '1.0 MB / 1.0 MB' },
    { args: [100.0, 4096, 4096], pct: '100%', width: '100%', share: 1, bytes: '4 KB / 4 KB' },
    { args: [150, 6144, 4096], pct: '150%', width: '100%', share: 1, bytes: '6 KB / 4 KB' },
    { args: [0, 0, 123456789], pct: '0%', width: '0%', share: 0, bytes: '0 B / 117.7 MB' },
  ];
  for (const c of cases) {
    await page.evaluate((args) => setProgress(...args), c.args);
    assert.deepEqual(await shown(), {
      stage: '正在下载更新', pct: c.pct, bytes: c.bytes, fillClass: '', fillStyleWidth: c.width,
      fillShare: c.share, fillAnimation: 'none',
    }, `setProgress(${c.args})`);
  }
});

test('setProgressIndeterminate, then setInstalling', async () => {
  await openProgress();
  await page.evaluate(() => setProgressIndeterminate(2560));
  const moving = await shown();
  assert.deepEqual(moving, {
    stage: '正在下载更新', pct: '···', bytes: '3 KB', fillClass: 'indeterminate',
    fillStyleWidth: '', fillShare: 1, fillAnimation: 'slide',
  });
  const highlight = await page.evaluate(() => {
    const fill = getComputedStyle(document.getElementById('bar'));
    return [fill.backgroundSize, fill.backgroundRepeat, fill.animationDuration,
      fill.animationTimingFunction, fill.animationIterationCount, fill.backgroundImage];
  });
  assert.deepEqual(highlight, ['40% 100%', 'no-repeat', '1.2s', 'linear', 'infinite',
    'linear-gradient(90deg, rgba(255, 255, 255, 0.25) 0%, rgb(255, 255, 255) 50%, ' +
    'rgba(255, 255, 255, 0.25) 100%)']);

  await page.evaluate(() => setInstalling());
  assert.deepEqual(await shown(), {
    stage: '验证完成，正在安装…', pct: '✓', bytes: '', fillClass: '', fillStyleWidth: '100%',
    fillShare: 1, fillAnimation: 'none',
  });
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('bar'))
    .backgroundColor), 'rgb(255, 255, 255)');
});

test('the highlight covers the whole track even after a determinate call', async () => {
  await openProgress();
  await page.evaluate(() => {
    setProgress(12.5, 128, 1024);
    setProgressIndeterminate('not a number');
  });
  const state = await shown();
  assert.equal(state.fillShare, 1);
  assert.equal(state.fillStyleWidth, '12.5%', 'the width is left as it was');
  assert.equal(state.bytes, '0 B');
  // A later determinate call takes the class away again.
  await page.evaluate(() => setProgress(50, 512, 1024));
  assert.deepEqual(await shown(), {
    stage: '正在下载更新', pct: '50%', bytes: '512 B / 1 KB', fillClass: '', fillStyleWidth: '50%',
    fillShare: 0.5, fillAnimation: 'none',
  });
  await context.close();
  context = undefined;
});

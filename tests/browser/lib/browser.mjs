// Shared set-up of the browser tests: Debian's chromium through playwright-core, a loopback
// server for the local pages, and a guard that keeps every request on this machine.
import { createServer } from 'node:http';
import { before, after } from 'node:test';
import { access, readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = process.env.PLUMORA_SOURCE_DIR ?? path.resolve(here, '../../..');
export const pagesDir = path.join(sourceDir, 'pages');
// The error page is written at build time; ctest passes where.
export const errorPagePath = process.env.PLUMORA_ERROR_PAGE ??
  path.join(sourceDir, 'build/demo/pages/error.html');
export const frontendOrigin = process.env.PLUMORA_FRONTEND_ORIGIN ?? 'http://www.plumora.localhost:18080';
export const loginUrl = `${frontendOrigin}/new-web/userlogin`;

export const CHROMIUM_PATH = '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run',
];

export async function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM_PATH, args: CHROMIUM_ARGS, headless: true });
}

function isLoopbackHost(hostname) {
  const host = hostname.replace(/^\[|\]$/g, '').toLowerCase();
  return host === '127.0.0.1' || host === '::1' || host === 'localhost' ||
    host.endsWith('.localhost');
}

// A context whose requests stay on loopback: anything else is aborted and recorded in
// `blocked`. Routes added later (context.route or page.route) take precedence over the guard,
// so a test can answer for a remote host itself without the request leaving the machine.
export async function newGuardedContext(browser, options = {}) {
  const context = await browser.newContext(options);
  const blocked = [];
  await context.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if ((url.protocol === 'http:' || url.protocol === 'https:') && !isLoopbackHost(url.hostname)) {
      blocked.push(url.href);
      return route.abort('blockedbyclient');
    }
    return route.fallback();
  });
  context.blocked = blocked;
  return context;
}

const CONTENT_TYPES = { '.html': 'text/html; charset=utf-8', '.png': 'image/png' };

// Serves files on 127.0.0.1 under the given paths: { '/index.html': '/abs/file', ... }.
// "/" is the splash page, as on the local origin. Every request is recorded in `requests`.
export async function startPageServer(files) {
  for (const file of Object.values(files)) {
    await access(file).catch(() => {
      throw new Error(`missing ${file}: build first, or set PLUMORA_ERROR_PAGE to the built error page`);
    });
  }
  const requests = [];
  const server = createServer(async (req, res) => {
    const { pathname } = new URL(req.url, 'http://127.0.0.1');
    requests.push(pathname);
    const file = files[pathname === '/' ? '/index.html' : pathname];
    if (!file) {
      res.writeHead(404, { 'content-type': 'text/plain' }).end('not found');
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, {
        'content-type': CONTENT_TYPES[path.extname(file)] ?? 'application/octet-stream',
        'cache-control': 'no-store',
      }).end(body);
    } catch (err) {
      res.writeHead(500, { 'content-type': 'text/plain' }).end(String(err));
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// The four local files, as the store embeds them.
export const localPages = {
  '/index.html': path.join(pagesDir, 'index.html'),
  '/logo-white.png': path.join(pagesDir, 'logo-white.png'),
  '/update-progress.html': path.join(pagesDir, 'update-progress.html'),
  '/error.html': errorPagePath,
};

// The set-up of a test file about the local pages: one browser and one server of the four local
// files for the whole file, closed after its tests. Their fields are set once the file's own
// `before` hooks run: shared.browser, shared.server.
export function useLocalPageBrowser() {
  const shared = {};
  before(async () => {
    shared.browser = await launchBrowser();
    shared.server = await startPageServer(localPages);
  });
  after(async () => {
    await shared.browser?.close();
    await shared.server?.close();
  });
  return shared;
}

// Polls until check() returns a truthy value; for things that follow asynchronously from an
// action (a routed request, a navigation), with a generous limit rather than a tight timing.
export async function eventually(check, { timeout = 15000, interval = 20 } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error('condition not met in time');
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}

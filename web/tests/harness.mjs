// Starts what the browser tests need: a private MariaDB (or the one scripts/test started), the
// real server binary in a temporary working folder with the example groups and the freshly
// built console, and Debian's chromium driven by playwright-core.
import assert from 'node:assert/strict';
import { afterEach } from 'node:test';
import { spawn, execFileSync } from 'node:child_process';
import { cpSync, mkdtempSync, mkdirSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { createServer, connect } from 'node:net';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const root = resolve(here, '../..');
export const ADMIN_PASSWORD = 'admin-password-1';

export function freePort() {
  return new Promise((ok, fail) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
    s.on('error', fail);
  });
}

async function waitForPort(port, child, ms = 30000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (child.exitCode !== null) throw new Error(`server exited with status ${child.exitCode}`);
    const up = await new Promise((ok) => {
      const c = connect(port, '127.0.0.1', () => { c.end(); ok(true); });
      c.on('error', () => ok(false));
    });
    if (up) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`server did not listen on ${port} within ${ms} ms`);
}

function database() {
  if (process.env.DASHBOARD_TEST_DB_HOST) {
    return {
      host: process.env.DASHBOARD_TEST_DB_HOST,
      port: process.env.DASHBOARD_TEST_DB_PORT,
      user: process.env.DASHBOARD_TEST_DB_USER,
      password: process.env.DASHBOARD_TEST_DB_PASSWORD,
      stop() {},
    };
  }
  const dir = mkdtempSync(join(tmpdir(), 'console-db-'));
  const out = execFileSync(join(root, 'scripts/mariadb-local'), ['start', dir, '0'], { encoding: 'utf8' });
  const get = (k) => out.match(new RegExp(`^${k}=(.*)$`, 'm'))[1];
  return {
    host: get('MARIADB_HOSTNAME'), port: get('MARIADB_PORT'), user: get('MARIADB_USERNAME'), password: get('MARIADB_PASSWORD'),
    stop() {
      execFileSync(join(root, 'scripts/mariadb-local'), ['stop', dir]);
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

export function chromiumPath() {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH;
  for (const dir of (process.env.PATH || '').split(':')) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = join(dir, name);
      if (existsSync(p)) return p;
    }
  }
  throw new Error('chromium was not found on PATH (scripts/install-deps installs it); or set CHROMIUM_PATH');
}

// One server with its own database and folders; stop() removes everything again.
export async function startServer({ extraGroups = [], env = {} } = {}) {
  const db = database();
  const name = `console_${process.pid}_${Date.now()}`;
  execFileSync('mariadb', ['--no-defaults', '-h', db.host, '-P', String(db.port), '-u', db.user, `-p${db.password}`,
    '-e', `CREATE DATABASE \`${name}\` CHARACTER SET utf8mb4`]);
  const dir = mkdtempSync(join(tmpdir(), 'console-server-'));
  const groups = join(dir, 'groupTasks/groups');
  mkdirSync(groups, { recursive: true });
  cpSync(join(root, 'web/examples/groups'), groups, { recursive: true });
  for (const g of extraGroups) cpSync(g, join(groups, g.split('/').pop()), { recursive: true });
  // Installed as scripts/serve installs it, so that the public folder lists the console's files
  // and the server sends them with the console's policy.
  execFileSync(join(root, 'scripts/build-web'), [join(dir, 'dist')], { stdio: ['ignore', 'ignore', 'inherit'] });
  execFileSync(join(root, 'web/install.sh'), ['console', join(dir, 'public'), join(dir, 'dist')], { stdio: ['ignore', 'ignore', 'inherit'] });
  const port = await freePort();
  writeFileSync(join(dir, '.env'), [
    'DEBUG=false', 'COLORIZED_OUTPUT=false', 'HOST=127.0.0.1', `PORT=${port}`,
    'FOLDER_GROUPTASKS_GROUPS=./groupTasks/groups/', 'FOLDER_GROUPTASKS_RUNNINGTASKS=./groupTasks/runningTasks/',
    'FOLDER_PUBLIC_STATIC=./public/', `MARIADB_HOSTNAME=${db.host}`, `MARIADB_PORT=${db.port}`,
    `MARIADB_USERNAME=${db.user}`, `MARIADB_PASSWORD=${db.password}`, `MARIADB_DATABASE_NAME=${name}`,
    `INITIAL_ADMIN_PASSWORD=${ADMIN_PASSWORD}`, '',
  ].join('\n'));
  const binary = resolve(process.env.DASHBOARD_SERVER_BINARY || join(root, 'build/dashboard-server'));
  const log = [];
  let child;
  const launch = async () => {
    child = spawn(binary, [], { cwd: dir, env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    child.stdout.on('data', (d) => log.push(String(d)));
    child.stderr.on('data', (d) => log.push(String(d)));
    try {
      await waitForPort(port, child);
    } catch (e) {
      throw new Error(`${e.message}\n${log.join('')}`);
    }
  };
  const kill = async () => {
    if (child.exitCode !== null || child.signalCode) return;
    const gone = new Promise((r) => child.once('exit', r));
    child.kill('SIGKILL');
    await gone;
  };
  await launch();
  return {
    url: `http://127.0.0.1:${port}`,
    dir,
    log,
    // Kills the server and starts it again on the same port, folder and database.
    async restart(pauseMs = 0) {
      await kill();
      await new Promise((r) => setTimeout(r, pauseMs));
      await launch();
    },
    async stop() {
      await kill();
      try {
        execFileSync('mariadb', ['--no-defaults', '-h', db.host, '-P', String(db.port), '-u', db.user, `-p${db.password}`,
          '-e', `DROP DATABASE \`${name}\``]);
      } catch {}
      db.stop();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Signs in on the console's start page as a person does (the administrator by default).
export async function signIn(page, baseUrl, user = 'admin', password = ADMIN_PASSWORD) {
  await page.goto(baseUrl + '/');
  await page.getByLabel('User name').fill(user);
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Sign in' }).click();
}

// Pages of the console's own origin that are content from scripts and users: sandboxed by the
// server, so what they try is not the console breaking its policy.
const userContent = /^\/(grouptasks|avatars|equipmentdocumentation|sounds)\//;

// Chromium with a watch on the console's content security policy: every context reports each
// violation (the page's securitypolicyviolation event and the browser's own console line), and
// closing the browser fails when a console page had one. `browser.cspViolations` lists them.
export async function launchBrowser() {
  const browser = await chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  const violations = [];
  browser.cspViolations = violations;
  watched.add(browser);
  browser.on('disconnected', () => watched.delete(browser));
  const watch = async (context) => {
    await context.addInitScript(() => {
      addEventListener('securitypolicyviolation', (e) =>
        console.error(`CSP violation: ${e.effectiveDirective} blocked ${e.blockedURI || 'inline'} (${e.sourceFile}:${e.lineNumber})`));
    });
    context.on('console', (msg) => {
      const text = msg.text();
      if (msg.type() !== 'error' || !/CSP violation|Content Security Policy/.test(text)) return;
      let path = '';
      try { path = new URL(msg.page()?.url() || msg.location().url).pathname; } catch {}
      if (userContent.test(path)) return;
      violations.push(`${path}: ${text}`);
      console.error('content security policy:', path, text);
    });
    return context;
  };
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (options) => watch(await newContext(options));
  browser.newPage = async (options) => (await browser.newContext(options)).newPage();
  const close = browser.close.bind(browser);
  browser.close = async (...args) => {
    await close(...args);
    assert.deepEqual(violations, [], 'the console broke its content security policy');
  };
  return browser;
}

export const screenshotDir = resolve(process.env.WEB_SCREENSHOT_DIR || join(root, 'build/web-screenshots'));
mkdirSync(screenshotDir, { recursive: true });

// When a test fails, every page still open in a browser of this file (launchBrowser's, and any
// puppeteer browser handed to watchBrowser) is photographed as it is, named after the test:
// failed-<file>-<test>-<n>.png in the screenshot folder. A flake then leaves its evidence.
const watched = new Set();
export function watchBrowser(browser) {
  const entry = { pages: () => browser.pages() };
  watched.add(entry);
  return () => watched.delete(entry);
}
const fileName = (process.argv[1] || '').split('/').pop().replace(/\.test\.mjs$/, '');
afterEach(async (t) => {
  if (t.passed !== false) return;
  const base = `failed-${fileName}-${t.fullName || t.name}`.replace(/[^A-Za-z0-9._-]+/g, '-').slice(0, 150);
  let n = 0;
  for (const b of watched) {
    let pages = [];
    try {
      pages = b.pages ? await b.pages() : b.contexts().flatMap((c) => c.pages());
    } catch {}
    for (const page of pages) {
      try {
        if (page.isClosed?.()) continue;
        await page.screenshot({ path: join(screenshotDir, `${base}-${++n}.png`), fullPage: true, timeout: 5000 });
        console.error(`screenshot of the failed test: ${join(screenshotDir, `${base}-${n}.png`)} (${page.url()})`);
      } catch (e) {
        console.error(`no screenshot of a page of the failed test: ${e.message}`);
      }
    }
  }
});
export async function shot(page, name) {
  await page.screenshot({ path: join(screenshotDir, name + '.png'), fullPage: true });
}

// Waits for a condition that no locator can wait for (a field's current value).
export async function until(check, timeout = 20000) {
  for (const end = Date.now() + timeout; Date.now() < end; await new Promise((r) => setTimeout(r, 100))) if (await check()) return;
  assert.fail('condition not met in time');
}

// 8x8 red PNG, for thumbnails and note images.
export const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAgAAAAICAIAAABLbSncAAAAEklEQVR4nGP4z8CAFWEXHbQSACj/P8Fu7N9hAAAAAElFTkSuQmCC',
  'base64',
);

// A stand-in for the inventory service: one location (5) with two machines, stock item 42.
export async function fakeInventory() {
  const { createServer: createHttp } = await import('node:http');
  const server = createHttp((req, res) => {
    const url = new URL(req.url, 'http://x');
    const json = (status, body) => { res.writeHead(status, { 'Content-Type': 'application/json' }); res.end(JSON.stringify(body)); };
    if (req.headers.authorization !== 'Token inventory-token') return json(401, {});
    if (url.pathname === '/api/stock/') {
      if (url.searchParams.get('location') !== '5') return json(200, { results: [] });
      return json(200, { results: [
        { notes: 'Hall 1', status: 10, part: 7, part_detail: { name: 'Lathe', thumbnail: 'media/lathe.png' } },
        { notes: null, status: 10, part: 8, part_detail: { name: 'Drill press', thumbnail: 'media/drill.png' } },
      ] });
    }
    if (url.pathname === '/api/stock/42/') return json(200, { pk: 42, part: 7, part_detail: { name: 'Lathe', thumbnail: 'media/lathe.png' } });
    if (url.pathname.startsWith('/media/')) { res.writeHead(200, { 'Content-Type': 'image/png' }); return res.end(PNG); }
    json(404, { detail: 'Not found.' });
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return { url: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((ok) => server.close(ok)) };
}

// Runs axe-core in the page and fails on any violation. The source goes in through evaluate:
// the console's policy would block an injected script tag.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
export async function checkAxe(page, what) {
  if (!(await page.evaluate(() => !!window.axe))) await page.evaluate(axeSource);
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations.map((v) => `${v.id} (${v.impact}): ${v.help}\n    ${v.nodes.slice(0, 5).map((n) => n.target.join(' ') + ' ' + (n.failureSummary || '').replace(/\s+/g, ' ')).join('\n    ')}`);
  });
  assert.deepEqual(violations, [], `axe found violations on ${what}:\n${violations.join('\n')}`);
}

// Content from scripts and users shares the console's origin but never runs as the console: a
// published report page renders, its inline script does not run and cannot reach the session.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { startServer, launchBrowser, shot, ADMIN_PASSWORD, root } from './harness.mjs';

let server;
let browser;
const T = 20000;

describe('published content', () => {
  before(async () => {
    server = await startServer({ extraGroups: [join(root, 'web/tests/fixtures/groups/report-page')] });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  it('renders a published report page without running its script', async () => {
    const page = await (await browser.newContext({ viewport: { width: 1000, height: 700 } })).newPage();
    const blocked = [];
    page.on('console', (m) => m.type() === 'error' && blocked.push(m.text()));
    await page.goto(server.url + '/');
    await page.getByLabel('User name').fill('admin');
    await page.getByLabel('Password').fill(ADMIN_PASSWORD);
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Reports' }).click();
    await page.getByRole('button', { name: 'Start Report page with a script' }).click();
    const form = page.getByRole('form', { name: 'Start Report page with a script' });
    await form.getByLabel('Description').fill('report page');
    await form.getByRole('button', { name: 'Start group task' }).click();
    await page.locator('dl.facts').getByText('Finished').waitFor({ timeout: T });
    const href = await page.getByRole('link', { name: 'report.html' }).getAttribute('href');
    assert.match(href, /^\/grouptasks\/[0-9a-f-]{36}\/[0-9a-f-]{36}\.html$/);
    // The tab holds a session that a script of this origin could read.
    const token = await page.evaluate(() => sessionStorage.getItem('dashboard.session'));
    assert.equal(token?.length, 36);

    // Opened in the same tab, where sessionStorage still holds the token.
    const res = await page.goto(server.url + href);
    assert.equal(res.headers()['content-security-policy'], 'sandbox');
    assert.equal(res.headers()['x-content-type-options'], 'nosniff');
    await page.getByRole('heading', { name: 'Quarterly report' }).waitFor({ timeout: T });
    assert.ok(await page.getByRole('cell', { name: '42' }).isVisible());
    assert.equal(await page.locator('#marker').innerText(), "The report's script did not run.");
    assert.equal(await page.title(), 'Quarterly report');
    assert.equal(await page.evaluate(() => document.body.dataset.token ?? null), null);
    // The page's origin is opaque: even code that did run there finds no storage of the console.
    assert.match(await page.evaluate(() => { try { return String(sessionStorage.length); } catch (e) { return e.name; } }), /SecurityError/);
    assert.equal(await page.evaluate(() => origin), 'null');
    assert.ok(blocked.some((t) => /Blocked script execution/.test(t)), blocked.join('\n'));
    await shot(page, 'sandboxed-report');

    // Back in the console, the session is still there and the console works as before.
    await page.goto(server.url + '/');
    await page.getByRole('status', { name: 'Connection state' }).filter({ hasText: /^Connected$/ }).waitFor({ timeout: T });
  });

  it('refuses inline script in the console itself, and the watch reports it', async () => {
    const page = await (await browser.newContext()).newPage();
    await page.goto(server.url + '/');
    await page.getByLabel('User name').waitFor({ timeout: T });
    const ran = await page.evaluate(() => {
      const s = document.createElement('script');
      s.textContent = 'window.__inline = 1';
      document.head.append(s);
      return window.__inline === 1;
    });
    assert.equal(ran, false);
    await new Promise((r) => setTimeout(r, 300));
    const seen = browser.cspViolations.splice(0);
    assert.ok(seen.some((v) => /script-src/.test(v)), seen.join('\n'));
  });

  it('keeps files of scripts from loading as the console\'s script', async () => {
    const page = await (await browser.newContext()).newPage();
    await page.goto(server.url + '/');
    await page.getByLabel('User name').waitFor({ timeout: T });
    // A published .js file, as a script of a console page, is refused: plain text under nosniff.
    const path = '/grouptasks/00000000-0000-4000-8000-000000000000/x.js';
    const { mkdirSync, writeFileSync } = await import('node:fs');
    mkdirSync(join(server.dir, 'public', dirnameOf(path)), { recursive: true });
    writeFileSync(join(server.dir, 'public', path), 'window.__published = 1;');
    const ran = await page.evaluate((src) => new Promise((ok) => {
      const s = document.createElement('script');
      s.src = src;
      s.onload = () => ok(window.__published === 1 ? 'ran' : 'loaded');
      s.onerror = () => ok('refused');
      document.head.append(s);
    }), path);
    assert.equal(ran, 'refused');
  });
});

function dirnameOf(p) { return p.slice(0, p.lastIndexOf('/')); }

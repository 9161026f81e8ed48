// A first run in Firefox (Debian's firefox-esr over WebDriver BiDi): sign in, start a group with a
// global input, follow it to the end, and see server text as text.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import puppeteer from 'puppeteer-core';
import { startServer, ADMIN_PASSWORD } from './harness.mjs';

function firefoxPath() {
  if (process.env.FIREFOX_PATH) return process.env.FIREFOX_PATH;
  for (const dir of (process.env.PATH || '').split(':'))
    for (const name of ['firefox-esr', 'firefox']) if (existsSync(join(dir, name))) return join(dir, name);
  throw new Error('firefox was not found on PATH (scripts/install-deps installs firefox-esr); or set FIREFOX_PATH');
}

const aria = (name, role) => `::-p-aria([name="${name}"]${role ? `[role="${role}"]` : ''})`;
// Puppeteer's locators time out on ARIA matches under Firefox's BiDi, so wait for the element by
// its role and name and act on its handle.
const find = (page, selector) => page.waitForSelector(selector, { timeout: 20000 });
const fill = async (page, selector, text) => (await find(page, selector)).type(text);
const click = async (page, selector) => (await find(page, selector)).click();
let server;
let browser;
let profile;

describe('firefox', () => {
  before(async () => {
    server = await startServer();
    profile = mkdtempSync(join(tmpdir(), 'console-firefox-'));
    browser = await puppeteer.launch({ browser: 'firefox', executablePath: firefoxPath(), headless: true, userDataDir: profile });
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
    if (profile) rmSync(profile, { recursive: true, force: true });
  });

  it('runs a group task from sign-in to its end', async () => {
    const page = await browser.newPage();
    // The console under its content security policy: any violation is a failure.
    const violations = [];
    await page.evaluateOnNewDocument(() => {
      addEventListener('securitypolicyviolation', (e) => console.error(`CSP violation: ${e.effectiveDirective} blocked ${e.blockedURI || 'inline'}`));
    });
    page.on('console', (m) => /CSP violation|Content[- ]Security[- ]Policy/i.test(m.text()) && violations.push(m.text()));
    await page.goto(server.url + '/');
    await fill(page, aria('User name'), 'admin');
    await fill(page, aria('Password'), ADMIN_PASSWORD);
    await click(page, aria('Sign in', 'button'));
    await click(page, aria('Examples', 'link'));
    await click(page, aria('Start Greeting with a global input', 'button'));
    await fill(page, aria('Description'), '<i>from firefox</i>');
    await fill(page, aria('Whom to greet'), 'Grace');
    await click(page, aria('Start group task', 'button'));
    await page.waitForFunction(() => document.querySelector('dl.facts')?.textContent.includes('Finished'), { timeout: 20000 });
    const heading = await page.$eval('h1', (h) => h.textContent);
    assert.match(heading, /<i>from firefox<\/i>/);
    assert.equal(await page.$$eval('main i', (l) => l.length), 0);
    const logs = await page.$$eval('pre', (l) => l.map((p) => p.textContent).join('\n'));
    assert.match(logs, /Goodbye from step 2/);
    assert.deepEqual(violations, []);
    // A blocked inline script shows that the watch sees violations at all.
    await page.evaluate(() => { const s = document.createElement('script'); s.textContent = 'window.__inline = 1'; document.head.append(s); });
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await page.evaluate(() => window.__inline), undefined);
    assert.ok(violations.length >= 1 && violations.every((v) => /script-src/.test(v)), violations.join('\n'));
  });
});

// The console in Firefox (Debian's firefox-esr over WebDriver BiDi): a first run from sign-in to
// its end with server text shown as text, then the main flow of staff: the home page, a step
// form, the live log, a confirmation dialog, finding a run with the list's filters, signing out.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import puppeteer from 'puppeteer-core';
import { startServer, watchBrowser, ADMIN_PASSWORD } from './harness.mjs';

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
    watchBrowser(browser);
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
    await page.close();
  });

  it('covers the main flow: home page, step form, live log, a confirmation, filters, signing out', async () => {
    // A context of its own: no other tab hands it a session.
    const context = await browser.createBrowserContext();
    const page = await context.newPage();
    const violations = [];
    await page.evaluateOnNewDocument(() => {
      addEventListener('securitypolicyviolation', (e) => console.error(`CSP violation: ${e.effectiveDirective} blocked ${e.blockedURI || 'inline'}`));
    });
    page.on('console', (m) => /CSP violation|Content[- ]Security[- ]Policy/i.test(m.text()) && violations.push(m.text()));
    const text = (selector) => page.$eval(selector, (el) => el.textContent);
    const waitText = (selector, re) => page.waitForFunction((sel, src) => new RegExp(src).test(document.querySelector(sel)?.textContent || ''),
      { timeout: 20000 }, selector, re.source);
    const startRun = async (group, description) => {
      await click(page, aria('Examples', 'link'));
      await click(page, aria(`Start ${group}`, 'button'));
      await fill(page, aria('Description'), description);
      await click(page, aria('Start group task', 'button'));
      await waitText('main h1', new RegExp(description));
    };

    // Sign-in: the user name field has the focus.
    await page.goto(server.url + '/');
    await find(page, aria('User name'));
    assert.equal(await page.evaluate(() => document.activeElement?.name), 'username');
    await page.keyboard.type('admin');
    await fill(page, aria('Password'), ADMIN_PASSWORD);
    await page.keyboard.press('Enter');
    // The home page: what runs, waits and failed.
    await find(page, aria('Welcome, admin', 'heading'));
    for (const region of ['Running now (', 'Waiting for input or paused (', 'Failed in the last 7 days (']) {
      await page.waitForFunction((r) => [...document.querySelectorAll('main h2')].some((h) => h.textContent.startsWith(r)), { timeout: 20000 }, region);
    }
    assert.equal(await page.title(), 'Overview – Dashboard');

    // A step form: fill it in and continue; the step's log shows what it got.
    await startRun('Approval with step inputs', 'fx order');
    const form = await find(page, aria('Inputs of step 1', 'form'));
    await (await form.waitForSelector(aria('Item'))).type('Gears');
    await (await form.waitForSelector(aria('Quantity'))).type('3');
    await (await form.waitForSelector(aria('Priority', 'combobox'))).select('high');
    await (await form.waitForSelector(aria('Continue', 'button'))).click();
    await waitText('dl.facts', /Paused/);
    await waitText('ol.steps pre', /Order: 3 x Gears \(high priority\)/);

    // The live log of a long step, and a cancel that asks first: "Keep it" leaves the step running.
    await startRun('Long run to watch and cancel', 'fx long');
    await waitText('pre[aria-label="Live output of step 1"]', /tick 2 of 120/);
    await click(page, aria('Cancel step', 'button'));
    let dialog = await find(page, aria('Cancel step 1: Count slowly?', 'alertdialog'));
    await (await dialog.waitForSelector(aria('Keep it', 'button'))).click();
    await page.waitForFunction(() => !document.querySelector('dialog[open]'), { timeout: 20000 });
    await waitText('pre[aria-label="Live output of step 1"]', /tick 4 of 120/);
    assert.match(await text('dl.facts'), /Running/);
    await click(page, aria('Cancel step', 'button'));
    dialog = await find(page, aria('Cancel step 1: Count slowly?', 'alertdialog'));
    await (await dialog.waitForSelector(aria('Cancel the step', 'button'))).click();
    await waitText('dl.facts', /Failed/);
    await waitText('ol.steps pre', /Canceled by admin/);

    // Finding a run: the paused runs whose description holds "fx"; the filters go into the URL.
    await click(page, aria('Examples', 'link'));
    const filters = await find(page, aria('Filter group tasks', 'form'));
    await (await filters.waitForSelector(aria('Paused', 'checkbox'))).click();
    await (await filters.waitForSelector(aria('Description contains'))).type('fx');
    await (await filters.waitForSelector(aria('Apply filters', 'button'))).click();
    await page.waitForFunction(() => /status=6&q=fx$/.test(location.hash), { timeout: 20000 });
    await page.waitForFunction(() => {
      const rows = [...document.querySelectorAll('main table tbody tr')];
      return rows.length === 1 && rows[0].textContent.includes('fx order');
    }, { timeout: 20000 });
    await click(page, aria('Approval with step inputs', 'link'));
    await waitText('main h1', /Approval with step inputs: fx order/);
    await page.waitForFunction(() => /^Approval with step inputs: fx order/.test(document.title), { timeout: 20000 });

    // Back home, both runs are where they belong; then sign out.
    await click(page, aria('Overview', 'link'));
    await page.waitForFunction(() => {
      const section = (start) => [...document.querySelectorAll('main section')].find((s) => s.querySelector('h2')?.textContent.startsWith(start))?.textContent || '';
      return section('Waiting for input or paused').includes('fx order') && section('Failed in the last 7 days').includes('fx long');
    }, { timeout: 20000 });
    await click(page, aria('Sign out', 'button'));
    await find(page, aria('Sign in', 'button'));
    await waitText('main', /You are signed out\./);
    assert.equal(await page.evaluate(() => sessionStorage.getItem('dashboard.session')), null);
    assert.deepEqual(violations, []);
    await context.close();
  });
});

// One sign-in per browser: a tab opened from another console tab is signed in too, signing out
// in one signs out the others, and the profile names each session's browser and system.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, shot, ADMIN_PASSWORD } from './harness.mjs';

let server;
let browser;
const T = 20000;

const connected = (page) =>
  page.getByRole('status', { name: 'Connection state' }).filter({ hasText: /^Connected$/ }).waitFor({ timeout: T });

describe('console tabs', () => {
  before(async () => {
    server = await startServer();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  it('opens a run\'s link signed in, names the sessions\' browsers, and signs out every tab at once', async () => {
    // A second browser that signed in as Firefox on Windows, for the sessions list.
    const firefox = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:115.0) Gecko/20100101 Firefox/115.0';
    await fetch(server.url + '/v1/user/auth/login', {
      method: 'POST', headers: { 'Content-Type': 'application/json', 'User-Agent': firefox },
      body: JSON.stringify({ Username: 'admin', Password: Buffer.from(ADMIN_PASSWORD).toString('base64') }),
    });

    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const first = await context.newPage();
    await first.goto(server.url + '/');
    await first.getByLabel('User name').fill('admin');
    await first.getByLabel('Password').fill(ADMIN_PASSWORD);
    await first.getByRole('button', { name: 'Sign in' }).click();
    await connected(first);
    await first.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Examples' }).click();
    await first.getByRole('button', { name: 'Start Greeting with a global input' }).click();
    const form = first.getByRole('form', { name: 'Start Greeting with a global input' });
    await form.getByLabel('Description').fill('shared link');
    await form.getByLabel('Whom to greet').fill('Ada');
    await form.getByRole('button', { name: 'Start group task' }).click();
    await first.waitForURL(/\/task\//, { timeout: T });
    const runUrl = first.url();

    // A new tab of the same browser with the run's link: signed in without a sign-in form.
    const second = await context.newPage();
    await second.goto(runUrl);
    await second.getByRole('heading', { level: 1, name: /Greeting with a global input/ }).waitFor({ timeout: T });
    await connected(second);
    assert.equal(await second.getByLabel('Password').count(), 0);
    const tokens = await Promise.all([first, second].map((p) => p.evaluate(() => sessionStorage.getItem('dashboard.session'))));
    assert.ok(tokens[0] && tokens[0] === tokens[1]);
    for (const p of [first, second]) {
      assert.deepEqual(await p.evaluate(() => ({ local: localStorage.length, cookie: document.cookie })), { local: 0, cookie: '' });
    }
    assert.deepEqual(await context.cookies(), []);

    // Another browser (a fresh context) gets nothing: it has no console tab open.
    const stranger = await (await browser.newContext()).newPage();
    await stranger.goto(runUrl);
    await stranger.getByRole('heading', { name: 'Dashboard sign-in' }).waitFor({ timeout: T });
    await stranger.waitForTimeout(500);
    assert.ok(await stranger.getByLabel('Password').isVisible());
    await stranger.context().close();

    // The profile names the browser and system; the raw user agent is the cell's tooltip.
    await second.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Profile' }).click();
    const sessions = second.getByRole('region', { name: 'Sessions' });
    const ff = sessions.getByRole('cell', { name: 'Firefox 115 on Windows', exact: true });
    await ff.waitFor({ timeout: T });
    assert.equal(await ff.getAttribute('title'), firefox);
    const chrome = sessions.getByRole('cell', { name: /^Chrome \d+ on Linux$/ });
    assert.ok((await chrome.count()) >= 1);
    assert.match(await chrome.first().getAttribute('title'), /Chrome\/\d+/);
    await shot(second, 'tabs-sessions');

    // Signing out in one tab signs out the other.
    await first.getByRole('button', { name: 'Sign out' }).click();
    await first.getByRole('heading', { name: 'Dashboard sign-in' }).waitFor({ timeout: T });
    await second.getByRole('heading', { name: 'Dashboard sign-in' }).waitFor({ timeout: T });
    assert.match(await second.getByRole('status').first().innerText(), /signed out/);
    assert.equal(await second.evaluate(() => sessionStorage.getItem('dashboard.session')), null);
    // A tab opened now is not signed in with the ended session.
    const third = await context.newPage();
    await third.goto(runUrl);
    await third.getByRole('heading', { name: 'Dashboard sign-in' }).waitFor({ timeout: T });
    await third.waitForTimeout(500);
    assert.ok(await third.getByLabel('Password').isVisible());
    await context.close();
  });
});

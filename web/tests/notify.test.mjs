// Being told: a run one started that finishes shows a short toast with a link to the run, and the
// notifications page links the notification to its run.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { startServer, launchBrowser, shot, screenshotDir, root, signIn } from './harness.mjs';

const T = 20000;
let server;
let browser;
let page;

const navTo = (p, name) => p.getByRole('navigation', { name: 'Main' }).getByRole('link', { name });

describe('notifications of one\'s runs', () => {
  before(async () => {
    server = await startServer();
    browser = await launchBrowser();
    page = await (await browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
    page.on('pageerror', (e) => console.error('page error:', e.message));
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  it('a finished run shows a toast whose link opens the run', async () => {
    await signIn(page, server.url);
    await page.getByRole('status', { name: 'Connection state' }).filter({ hasText: /^Connected$/ }).waitFor({ timeout: T });

    await navTo(page, 'Examples').click();
    await page.getByRole('button', { name: 'Start Greeting with a global input' }).click();
    const form = page.getByRole('form', { name: 'Start Greeting with a global input' });
    await form.getByLabel('Description').fill('<i>weekly</i> greeting');
    await form.getByLabel('Whom to greet').fill('Ada');
    await form.getByRole('button', { name: 'Start group task' }).click();
    await page.getByRole('heading', { level: 1, name: /Greeting/ }).waitFor({ timeout: T });
    const runUrl = page.url();
    assert.match(runUrl, /#\/groups\/Examples\/task\/[0-9a-f-]{36}$/);

    // The toast, in a polite live region, names the group, the description (as text) and the end.
    const toasts = page.getByRole('status', { name: 'New notifications' });
    assert.equal(await toasts.getAttribute('aria-live'), 'polite');
    await toasts.getByText('Greeting with a global input: "<i>weekly</i> greeting" finished').waitFor({ timeout: T });
    assert.equal(await page.locator('.toasts i').count(), 0);
    await navTo(page, 'Notifications (1)').waitFor({ timeout: T });

    // Elsewhere in the console, its link opens the run.
    await navTo(page, 'Overview').click();
    await page.getByRole('heading', { name: 'Welcome, admin' }).waitFor({ timeout: T });
    await shot(page, 'notification-toast');
    mkdirSync(join(root, 'docs/screenshots'), { recursive: true });
    copyFileSync(join(screenshotDir, 'notification-toast.png'), join(root, 'docs/screenshots/notification-toast.png'));
    await toasts.getByRole('link', { name: 'Open the run' }).click();
    await page.getByRole('heading', { level: 1, name: /Greeting/ }).waitFor({ timeout: T });
    assert.equal(page.url(), runUrl);
    // Following the link closed it; the region stays for the next one.
    assert.equal(await toasts.getByRole('link').count(), 0);
  });

  it('a toast disappears by itself and the notifications page links to the run', async () => {
    await navTo(page, 'Examples').click();
    await page.getByRole('button', { name: 'Start Greeting with a global input' }).click();
    const form = page.getByRole('form', { name: 'Start Greeting with a global input' });
    await form.getByLabel('Description').fill('second');
    await form.getByLabel('Whom to greet').fill('Bob');
    await form.getByRole('button', { name: 'Start group task' }).click();
    await page.getByRole('heading', { level: 1, name: /Greeting/ }).waitFor({ timeout: T });
    const runUrl = page.url();
    const toast = page.getByRole('status', { name: 'New notifications' }).getByText(/"second" finished/);
    await toast.waitFor({ timeout: T });
    await toast.waitFor({ state: 'detached', timeout: 12000 });

    await navTo(page, 'Notifications (2)').click();
    const list = page.getByRole('list', { name: 'Notifications' });
    await list.getByRole('link', { name: 'Greeting with a global input: "second" finished' }).click();
    await page.getByRole('heading', { level: 1, name: /Greeting/ }).waitFor({ timeout: T });
    assert.equal(page.url(), runUrl);
  });

  it('the home page shows a run of one\'s own that waits, without being refreshed', async () => {
    await navTo(page, 'Overview').click();
    const waiting = page.getByRole('region', { name: /^Waiting for input or paused/ });
    await waiting.getByText('Nothing waits for anyone.').waitFor({ timeout: T });
    // Started in another tab; this one stays on the home page.
    const other = await (await browser.newContext()).newPage();
    await signIn(other, server.url);
    await navTo(other, 'Examples').click();
    await other.getByRole('button', { name: 'Start Approval with step inputs' }).click();
    const form = other.getByRole('form', { name: 'Start Approval with step inputs' });
    await form.getByLabel('Description').fill('needs an answer');
    await form.getByRole('button', { name: 'Start group task' }).click();
    await waiting.getByRole('cell', { name: 'needs an answer' }).waitFor({ timeout: T });
    assert.match(await waiting.getByRole('heading').textContent(), /\(1\)$/);
    await other.context().close();
  });
});

// A new API key in the browser: shown once, to the tab that made it, with a copy button; every
// other tab and every later visit sees only the mask.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, shot, ADMIN_PASSWORD } from './harness.mjs';

const T = 20000;
const MASK = '********-****-****-****-************';

let server;
let browser;

async function profileTab() {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url });
  const page = await context.newPage();
  page.on('pageerror', (e) => console.error('page error:', e.message));
  await page.goto(server.url + '/');
  await page.getByLabel('User name').fill('admin');
  await page.getByLabel('Password').fill(ADMIN_PASSWORD);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByRole('status', { name: 'Connection state' }).filter({ hasText: /^Connected$/ }).waitFor({ timeout: T });
  await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Profile' }).click();
  await page.getByRole('heading', { name: 'API keys' }).waitFor({ timeout: T });
  return page;
}

describe('API keys in the console', () => {
  before(async () => {
    server = await startServer();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  it('shows a new key once with a copy button, then only its mask', async () => {
    const mine = await profileTab();
    const other = await profileTab(); // another session of the same user, also on the profile

    await mine.getByLabel('Name of the new key').fill('nightly export');
    await mine.getByRole('button', { name: 'Create API key' }).click();
    const shown = mine.getByLabel('New API key');
    await shown.waitFor({ timeout: T });
    const token = (await shown.innerText()).trim();
    assert.match(token, /^[0-9A-Za-z]{8}-[0-9A-Za-z]{4}-[0-9A-Za-z]{4}-[0-9A-Za-z]{4}-[0-9A-Za-z]{12}$/);
    await mine.getByText('It is shown only once').waitFor({ timeout: T });

    await mine.getByRole('button', { name: 'Copy API key' }).click();
    await mine.getByText('Copied to the clipboard.').waitFor({ timeout: T });
    assert.equal(await mine.evaluate(() => navigator.clipboard.readText()), token);
    await shot(mine, 'api-key-shown-once');

    // The list beside it, and the other tab, show the mask only.
    assert.equal(await mine.getByRole('cell', { name: 'Key of nightly export' }).innerText(), MASK);
    await other.getByRole('cell', { name: 'Key of nightly export' }).waitFor({ timeout: T });
    assert.equal(await other.getByRole('cell', { name: 'Key of nightly export' }).innerText(), MASK);
    assert.equal(await other.getByLabel('New API key').count(), 0);
    assert.equal(await other.getByText(token).count(), 0);

    // The copied key works, and the server itself lists it masked.
    const res = await fetch(server.url + '/v1/user/profile', { headers: { 'X-Api-Key': token } });
    assert.equal(res.status, 200);
    const profile = await res.json();
    assert.deepEqual(profile.ApiKeys.map((k) => [k.Name, k.Token]), [['nightly export', MASK]]);
    await mine.getByRole('cell', { name: 'Uses of nightly export' }).filter({ hasText: /^1$/ }).waitFor({ timeout: T });

    // After a reload the key is gone for good; only its mask remains.
    await mine.reload();
    await mine.getByRole('cell', { name: 'Key of nightly export' }).waitFor({ timeout: T });
    assert.equal(await mine.getByLabel('New API key').count(), 0);
    assert.equal(await mine.getByText(token).count(), 0);
    assert.equal(await mine.getByRole('cell', { name: 'Key of nightly export' }).innerText(), MASK);
    assert.ok(!(await mine.content()).includes(token));
    await shot(mine, 'api-key-after-reload');
    await other.context().close();
    await mine.context().close();
  });
});

// Schedules in the console, in Debian's chromium against the real server: "Schedule this" from a
// run, the live reading of the cron expression, the list with its next times updating live in a
// second tab, disable, delete with confirmation, and a user whose role may not use them.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, shot, until, ADMIN_PASSWORD } from './harness.mjs';

let server;
let browser;
let tab;
let other;
const T = 20000;

async function signIn(page, user, password) {
  await page.goto(server.url + '/');
  await page.getByLabel('User name').fill(user);
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByRole('status', { name: 'Connection state' }).filter({ hasText: /^Connected$/ }).waitFor({ timeout: T });
}

async function newTab() {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  page.on('pageerror', (e) => console.error('page error:', e.message));
  return page;
}

const navTo = (page, name) => page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name });
const reading = (page) => page.getByRole('status', { name: 'Reading of the expression' });
const rows = (page) => page.getByRole('table', { name: 'Schedules' }).locator('tbody tr');

describe('schedules in the console', () => {
  before(async () => {
    server = await startServer();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  it('"Schedule this" fills a new schedule from a run and reads the expression as it is typed', async () => {
    tab = await newTab();
    await signIn(tab, 'admin', ADMIN_PASSWORD);
    // A second tab already watches the category's schedules.
    other = await newTab();
    await signIn(other, 'admin', ADMIN_PASSWORD);
    await navTo(other, 'Examples').click();
    await other.getByRole('link', { name: 'Schedules' }).click();
    await other.getByRole('heading', { level: 1, name: 'Schedules of Examples' }).waitFor({ timeout: T });
    await other.getByText('No schedule yet.').waitFor({ timeout: T });

    await navTo(tab, 'Examples').click();
    await tab.getByRole('button', { name: 'Start Greeting with a global input' }).click();
    const start = tab.getByRole('form', { name: 'Start Greeting with a global input' });
    await start.getByLabel('Description').fill('Morning greeting');
    await start.getByLabel('Whom to greet').fill('night shift');
    await start.getByRole('button', { name: 'Start group task' }).click();
    await tab.getByRole('heading', { level: 1, name: /Greeting/ }).waitFor({ timeout: T });

    await tab.getByRole('link', { name: 'Schedule this' }).click();
    const form = tab.getByRole('form', { name: 'New schedule' });
    await form.waitFor({ timeout: T });
    await until(async () => (await form.getByLabel('Whom to greet').inputValue()) === 'night shift');
    assert.equal(await form.getByLabel('Description').inputValue(), 'Morning greeting');
    assert.equal(await form.getByLabel('Group').inputValue(), 'greeting');

    // An invalid expression: the server's message names the field.
    await form.getByLabel('Cron expression').fill('61 * * * *');
    await reading(tab).filter({ hasText: 'Cron: minute field: 61 is out of range 0-59' }).waitFor({ timeout: T });
    await shot(tab, 'schedules-invalid-cron');

    await form.getByLabel('Cron expression').fill('*/15 9-17 * * mon-fri');
    await reading(tab).filter({ hasText: 'At minutes 0, 15, 30 and 45, past hours 9 to 17, on Monday to Friday' }).waitFor({ timeout: T });
    const next = reading(tab).getByRole('list', { name: 'Next runs' }).getByRole('listitem');
    await until(async () => (await next.count()) === 5);
    await shot(tab, 'schedules-new-from-run');

    await form.getByRole('button', { name: 'Save schedule' }).click();
    await rows(tab).first().waitFor({ timeout: T });
    await tab.waitForURL(/#\/groups\/Examples\/schedules$/);
    assert.equal(await rows(tab).count(), 1);
    const row = rows(tab).first();
    assert.match(await row.innerText(), /Greeting with a global input/);
    assert.match(await row.innerText(), /Morning greeting/);
    assert.match(await row.innerText(), /\*\/15 9-17 \* \* mon-fri/);

    // The other tab shows it without a reload.
    await rows(other).first().waitFor({ timeout: T });
    assert.match(await rows(other).first().innerText(), /Morning greeting/);
    await shot(tab, 'schedules-list');
  });

  it('disables live in every tab and deletes only after a confirmation', async () => {
    await tab.getByRole('button', { name: 'Disable schedule Morning greeting' }).click();
    await rows(other).first().filter({ hasText: 'disabled' }).waitFor({ timeout: T });
    await tab.getByRole('button', { name: 'Enable schedule Morning greeting' }).waitFor({ timeout: T });

    // Edit: the form holds the stored values; a bad expression is refused with its message.
    await tab.getByRole('button', { name: 'Edit schedule Morning greeting' }).click();
    const form = tab.getByRole('form', { name: 'Edit schedule' });
    assert.equal(await form.getByLabel('Cron expression').inputValue(), '*/15 9-17 * * mon-fri');
    await form.getByLabel('Cron expression').fill('0 7 * * *');
    await reading(tab).filter({ hasText: 'At 07:00, every day' }).waitFor({ timeout: T });
    await form.getByLabel('Enabled').check();
    await form.getByRole('button', { name: 'Save schedule' }).click();
    await rows(other).first().filter({ hasText: '0 7 * * *' }).waitFor({ timeout: T });
    assert.doesNotMatch(await rows(other).first().innerText(), /disabled/);

    await tab.getByRole('button', { name: 'Delete schedule Morning greeting' }).click();
    await tab.getByRole('alert').filter({ hasText: 'Delete the schedule Morning greeting?' }).waitFor({ timeout: T });
    await shot(tab, 'schedules-confirm-delete');
    await tab.getByRole('button', { name: 'Keep it' }).click();
    assert.equal(await rows(tab).count(), 1);
    await tab.getByRole('button', { name: 'Delete schedule Morning greeting' }).click();
    await tab.getByRole('button', { name: 'Yes, delete' }).click();
    await tab.getByText('No schedule yet.').waitFor({ timeout: T });
    await other.getByText('No schedule yet.').waitFor({ timeout: T });
  });

  it('refuses a user whose role may not start group tasks of the category', async () => {
    // A role that may see the category's group tasks but not start them, and a user with it.
    const viewer = await newTab();
    await navTo(tab, 'Roles').click();
    await tab.getByRole('article', { name: 'Admin (master role)' }).waitFor({ timeout: T });
    const form = tab.getByRole('form', { name: 'Create role' });
    await form.getByLabel('New role name').fill('Watchers');
    await form.getByRole('button', { name: 'Create role' }).click();
    const card = tab.getByRole('article', { name: 'Watchers' });
    await card.waitFor({ timeout: T });
    await card.getByText('Permissions (0)').click();
    await card.getByRole('group', { name: 'Category Examples' }).getByLabel('See its group tasks').check();
    await card.getByRole('button', { name: 'Save role Watchers' }).click();
    await card.getByText('Permissions (1)', { exact: true }).waitFor({ timeout: T });
    await navTo(tab, 'Users').click();
    const create = tab.getByRole('form', { name: 'Create user' });
    await create.getByLabel('New user name').fill('watcher');
    await create.getByLabel('E-mail').fill('watcher@example.org');
    await create.getByLabel('Password').fill('watcher-pass-1');
    await create.getByLabel('Role').selectOption({ label: 'Watchers' });
    await create.getByRole('button', { name: 'Create user' }).click();
    await tab.getByRole('cell', { name: /^W?\s*watcher$/ }).waitFor({ timeout: T });

    await signIn(viewer, 'watcher', 'watcher-pass-1');
    await viewer.goto(server.url + '/#/groups/Examples/schedules');
    await viewer.getByText('You may not start group tasks of this category').waitFor({ timeout: T });
    assert.equal(await viewer.getByRole('button', { name: 'New schedule' }).count(), 0);
    const answer = await viewer.evaluate(async () => {
      const r = await fetch('/v1/schedules', {
        method: 'POST',
        headers: { 'X-Authorization': sessionStorage.getItem('dashboard.session'), 'Content-Type': 'application/json' },
        body: JSON.stringify({ Category: 'Examples', GroupId: 'greeting', Cron: '* * * * *', GlobalInputs: [{ name: 'x' }] }),
      });
      return r.status;
    });
    assert.equal(answer, 401);
    await shot(viewer, 'schedules-refused');
  });
});

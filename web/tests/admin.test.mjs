// Administration in the browser: users, roles and their permissions, notifications.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { startServer, launchBrowser, shot, until, ADMIN_PASSWORD, root } from './harness.mjs';

let server;
let browser;
let admin;
const T = 20000;

async function newTab(viewport = { width: 1280, height: 900 }) {
  const page = await (await browser.newContext({ viewport })).newPage();
  page.on('pageerror', (e) => console.error('page error:', e.message));
  return page;
}
async function signIn(page, user, password) {
  await page.goto(server.url + '/');
  await page.getByLabel('User name').fill(user);
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByRole('status', { name: 'Connection state' }).filter({ hasText: /^Connected$/ }).waitFor({ timeout: T });
}
const nav = (page) => page.getByRole('navigation', { name: 'Main' });
const roleCard = (page, name) => page.getByRole('article', { name });

describe('administration', () => {
  before(async () => {
    server = await startServer({ extraGroups: [join(root, 'web/tests/fixtures/groups/second')] });
    browser = await launchBrowser();
    admin = await newTab();
    await signIn(admin, 'admin', ADMIN_PASSWORD);
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  let clerk; // the second user's tab

  it('creates a role and grants it one category', async () => {
    await nav(admin).getByRole('link', { name: 'Roles' }).click();
    await roleCard(admin, 'Admin (master role)').waitFor({ timeout: T });
    await admin.getByRole('button', { name: 'Create role' }).click();
    const fresh = admin.getByRole('article', { name: /^New Role / });
    await fresh.waitFor({ timeout: T });
    await fresh.getByLabel('Role name').fill('Clerks');
    await fresh.getByLabel('Description').fill('Front office');
    await fresh.getByRole('button', { name: 'Save role' }).click();
    const card = roleCard(admin, 'Clerks');
    await card.waitFor({ timeout: T });
    await card.getByText('Permissions (0)').click();
    const examples = card.getByRole('group', { name: 'Category Examples' });
    for (const p of ['See its group tasks', 'Start group tasks']) await examples.getByLabel(p).check();
    await card.getByText('Permissions (2)').waitFor({ timeout: T });
    await shot(admin, 'roles');
  });

  it('creates a user who sees only the granted category', async () => {
    await nav(admin).getByRole('link', { name: 'Users' }).click();
    const form = admin.getByRole('form', { name: 'Create user' });
    await form.getByLabel('New user name').fill('clerk');
    await form.getByLabel('E-mail').fill('clerk@example.org');
    await form.getByLabel('Password').fill('clerk-password');
    await form.getByLabel('Role').selectOption({ label: 'Clerks' });
    await form.getByRole('button', { name: 'Create user' }).click();
    await admin.getByRole('cell', { name: /^C?\s*clerk$/ }).waitFor({ timeout: T });

    clerk = await newTab();
    await signIn(clerk, 'clerk', 'clerk-password');
    await nav(clerk).getByRole('link', { name: 'Examples' }).waitFor({ timeout: T });
    assert.equal(await nav(clerk).getByRole('link', { name: 'Second' }).count(), 0);
    assert.equal(await nav(clerk).getByRole('link', { name: 'Roles' }).count(), 0);
    // The admin sees the clerk come online.
    await admin.getByRole('row', { name: /clerk/ }).getByText('Online').waitFor({ timeout: T });
    await shot(admin, 'users');
  });

  it('revoking a permission takes its page away live', async () => {
    await nav(clerk).getByRole('link', { name: 'Examples' }).click();
    await clerk.getByRole('heading', { name: 'Groups' }).waitFor({ timeout: T });
    await nav(admin).getByRole('link', { name: 'Roles' }).click();
    const card = roleCard(admin, 'Clerks');
    await card.getByText('Permissions (2)').click();
    await card.getByRole('group', { name: 'Category Examples' }).getByLabel('See its group tasks').uncheck();
    await clerk.getByRole('alert').filter({ hasText: 'You may not see the group tasks of this category' }).waitFor({ timeout: T });
    assert.equal(await nav(clerk).getByRole('link', { name: 'Examples' }).count(), 0);
  });

  it('a notification sent to a role reaches its members live', async () => {
    await nav(clerk).getByRole('link', { name: 'Notifications (0)' }).click();
    const roles = await (await fetch(server.url + '/v1/adminarea/roles', { headers: { 'X-Authorization': await token(admin) } })).json();
    const clerks = roles.Roles.find((r) => r.DisplayName === 'Clerks');
    const res = await fetch(server.url + '/v1/notifications/', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Authorization': await token(admin) },
      body: JSON.stringify({ Type: 1, Title: 'Stock count <at> 3 pm', RoleIds: [clerks.Id] }),
    });
    assert.equal(res.status, 200);
    await clerk.getByText('Stock count <at> 3 pm').waitFor({ timeout: T });
    await nav(clerk).getByRole('link', { name: 'Notifications (1)' }).waitFor({ timeout: T });
    await shot(clerk, 'notifications');
    await clerk.getByRole('button', { name: 'Delete notification Stock count <at> 3 pm' }).click();
    await nav(clerk).getByRole('link', { name: 'Notifications (0)' }).waitFor({ timeout: T });
  });

  it('names each role\'s buttons after the role', async () => {
    await nav(admin).getByRole('link', { name: 'Roles' }).click();
    await roleCard(admin, 'Clerks').waitFor({ timeout: T });
    const names = await admin.getByRole('main').getByRole('button').evaluateAll((l) => l.map((b) => b.getAttribute('aria-label') || b.textContent.trim()));
    assert.deepEqual(names.filter((n, i) => names.indexOf(n) !== i), [], 'buttons that share a name');
    for (const role of ['Admin', 'Clerks']) assert.equal(await roleCard(admin, new RegExp(`^${role}`)).getByRole('button', { name: `Save role ${role}`, exact: true }).count(), 1);
  });

  it('moves a role up and down', async () => {
    await nav(admin).getByRole('link', { name: 'Roles' }).click();
    const order = () => admin.getByRole('article').evaluateAll((l) => l.map((a) => a.querySelector('h2').textContent));
    assert.deepEqual(await order(), ['Admin (master role)', 'Clerks']);
    await admin.getByRole('button', { name: 'Move Clerks up' }).click();
    await admin.getByRole('button', { name: 'Move Clerks up' }).and(admin.locator(':disabled')).waitFor({ timeout: T });
    assert.deepEqual(await order(), ['Clerks', 'Admin (master role)']);
    await admin.getByRole('button', { name: 'Move Clerks down' }).click();
    await admin.getByRole('button', { name: 'Move Clerks down' }).and(admin.locator(':disabled')).waitFor({ timeout: T });
    assert.deepEqual(await order(), ['Admin (master role)', 'Clerks']);
  });

  it('deactivates a user, whose tab returns to sign-in and who cannot sign in, and reactivates them', async () => {
    await nav(admin).getByRole('link', { name: 'Users' }).click();
    await admin.getByRole('button', { name: 'Deactivate clerk' }).click();
    await clerk.getByRole('button', { name: 'Sign in' }).waitFor({ timeout: T });
    await admin.getByRole('row', { name: /clerk/ }).getByText('Deactivated').waitFor({ timeout: T });
    await clerk.getByLabel('User name').fill('clerk');
    await clerk.getByLabel('Password').fill('clerk-password');
    await clerk.getByRole('button', { name: 'Sign in' }).click();
    await clerk.getByRole('alert').filter({ hasText: 'this account is deactivated' }).waitFor({ timeout: T });
    await admin.getByRole('button', { name: 'Reactivate clerk' }).click();
    await admin.getByRole('button', { name: 'Deactivate clerk' }).waitFor({ timeout: T });
    await signIn(clerk, 'clerk', 'clerk-password');
  });

  it('changing a user\'s role changes their permissions at once', async () => {
    await admin.getByRole('combobox', { name: 'Role of clerk' }).selectOption({ label: 'Admin' });
    await nav(clerk).getByRole('link', { name: 'Roles' }).waitFor({ timeout: T });
    await nav(clerk).getByRole('link', { name: 'Second' }).waitFor({ timeout: T });
    await admin.getByRole('combobox', { name: 'Role of clerk' }).selectOption({ label: 'Clerks' });
    await nav(clerk).getByRole('link', { name: 'Roles' }).waitFor({ state: 'detached', timeout: T });
  });

  it('manages log manager connections and re-scans the categories', async () => {
    await nav(admin).getByRole('link', { name: 'Management' }).click();
    const form = admin.getByRole('form', { name: 'Add log manager connection' });
    await form.getByLabel('Display name').fill('Hall 2 logs');
    await form.getByLabel('Address').fill('http://logs.example:4000');
    await form.getByRole('button', { name: 'Add connection' }).click();
    await admin.getByRole('cell', { name: 'http://logs.example:4000' }).waitFor({ timeout: T });
    await admin.getByRole('button', { name: 'Re-scan categories' }).click();
    const results = admin.getByRole('list', { name: 'Re-scan results' });
    await results.getByText('Re-scan finished.').waitFor({ timeout: T });
    await results.getByText('Available categories: Examples, Second').waitFor({ timeout: T });
    await results.getByText(/^Master role permissions: \d+$/).waitFor({ timeout: T });
    await shot(admin, 'management');
    await admin.getByRole('button', { name: 'Remove connection Hall 2 logs' }).click();
    await admin.getByRole('cell', { name: 'http://logs.example:4000' }).waitFor({ state: 'detached', timeout: T });
    await nav(admin).getByRole('link', { name: 'Users' }).click();
  });

  it('keeps what was typed when the server refuses a new user, and clears it once created', async () => {
    await nav(admin).getByRole('link', { name: 'Users' }).click();
    const form = admin.getByRole('form', { name: 'Create user' });
    const typed = { 'New user name': 'clerk', 'E-mail': 'other@example.org', Password: 'other-password' };
    for (const [label, value] of Object.entries(typed)) await form.getByLabel(label).fill(value);
    await form.getByLabel('Role').selectOption({ label: 'Clerks' });
    await form.getByRole('button', { name: 'Create user' }).click();
    await admin.getByRole('alert').filter({ hasText: 'The user was not created: the user name is taken.' }).waitFor({ timeout: T });
    for (const [label, value] of Object.entries(typed)) assert.equal(await form.getByLabel(label).inputValue(), value, label);
    await form.getByLabel('New user name').fill('storekeeper');
    await form.getByRole('button', { name: 'Create user' }).click();
    await admin.getByRole('cell', { name: 'storekeeper', exact: true }).waitFor({ timeout: T });
    await until(async () => (await form.getByLabel('New user name').inputValue()) === '');
    assert.equal(await form.getByLabel('Password').inputValue(), '');
    admin.once('dialog', (d) => d.accept());
    await admin.getByRole('button', { name: 'Delete storekeeper' }).click();
    await admin.getByRole('cell', { name: 'storekeeper', exact: true }).waitFor({ state: 'detached', timeout: T });
  });

  it('deleting the user returns their tab to sign-in', async () => {
    await nav(admin).getByRole('link', { name: 'Users' }).click();
    admin.once('dialog', (d) => d.accept());
    await admin.getByRole('button', { name: 'Delete clerk' }).click();
    await clerk.getByRole('button', { name: 'Sign in' }).waitFor({ timeout: T });
    await clerk.getByRole('status').filter({ hasText: /session was ended/ }).waitFor({ timeout: T });
    await admin.getByRole('button', { name: 'Delete clerk' }).waitFor({ state: 'detached', timeout: T });
  });
});

async function token(page) {
  return page.evaluate(() => sessionStorage.getItem('dashboard.session'));
}

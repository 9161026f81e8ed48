// Administration in the browser: users, roles and their permissions, notifications, log managers.
// Every test makes the roles and users it needs (over the console's own WebSocket protocol, from
// the admin's page), so one failure stays one.
import { describe, it, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startServer, launchBrowser, shot, until, ADMIN_PASSWORD, root } from './harness.mjs';

let server;
let browser;
let admin;
const T = 20000;
const tabs = [];

async function newTab(viewport = { width: 1280, height: 900 }) {
  const page = await (await browser.newContext({ viewport })).newPage();
  page.on('pageerror', (e) => console.error('page error:', e.message));
  tabs.push(page);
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
// The users table's row of one user (the avatar letter may lead the name).
const userRow = (page, name) =>
  page.getByRole('row').filter({ has: page.getByRole('cell', { name: new RegExp(`^(?:\\S\\s*)?${name}( \\(you\\))?$`) }) });
async function open(page, link) {
  await nav(page).getByRole('link', { name: link }).click();
  await page.getByRole('heading', { level: 1, name: link.replace(/ \(\d+\)$/, '') }).waitFor({ timeout: T });
}

// One command on a WebSocket of its own in the admin's session; resolves with the first message
// `reply` whose body has the values of `match` (a value ending in "*" matches as a prefix).
function command(cmd, body, reply, match = {}, topic = '/admin-area/roles') {
  return admin.evaluate(async ({ cmd, body, reply, match, topic }) => {
    const token = sessionStorage.getItem('dashboard.session');
    const ws = new WebSocket(`ws://${location.host}/ws?auth=${encodeURIComponent(token)}`);
    await new Promise((ok, fail) => { ws.onopen = ok; ws.onerror = () => fail(new Error('no WebSocket')); });
    const fits = (b) => Object.entries(match).every(([k, v]) => (String(v).endsWith('*') ? String(b?.[k]).startsWith(v.slice(0, -1)) : b?.[k] === v));
    const answer = new Promise((ok, fail) => {
      const t = setTimeout(() => fail(new Error(`no message ${reply} after command ${cmd}`)), 10000);
      ws.onmessage = (ev) => {
        const m = JSON.parse(ev.data);
        if (m.Cmd === reply && fits(m.Body)) { clearTimeout(t); ok(m.Body); }
      };
    });
    ws.send(JSON.stringify({ Cmd: 23, Body: { topic } }));
    await new Promise((r) => setTimeout(r, 100));
    ws.send(JSON.stringify({ Cmd: cmd, Body: body }));
    try { return await answer; } finally { ws.close(); }
  }, { cmd, body, reply, match, topic });
}
async function makeRole(name, permissions = []) {
  const role = await command(7, {}, 19, { DisplayName: 'New Role *' });
  const Changes = { DisplayName: name, ...(permissions.length ? { AddedPermissions: permissions } : {}) };
  await command(8, { RoleId: role.Id, Changes }, 20, { RoleId: role.Id });
  return role.Id;
}
async function makeUser(name, roleId, password = `${name}-password`) {
  const Password = Buffer.from(password).toString('base64');
  const u = await command(12, { Username: name, Email: `${name}@example.org`, Password, RoleId: roleId }, 26, { Username: name }, '/users');
  return u.Id;
}
const examples = (...actions) => actions.map((a) => `group_tasks.overview.examples.${a}`);
async function token(page) {
  return page.evaluate(() => sessionStorage.getItem('dashboard.session'));
}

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
  // Each test starts from a fresh load of the console (no dialog or notice of the one before).
  beforeEach(async () => {
    await admin.goto(server.url + '/#/users');
    await admin.getByRole('status', { name: 'Connection state' }).filter({ hasText: /^Connected$/ }).waitFor({ timeout: T });
  });

  afterEach(async () => {
    for (const t of tabs.splice(1)) await t.context().close();
  });

  it('creates a role under the name typed, and refuses names that cannot be', async () => {
    await open(admin, 'Roles');
    await roleCard(admin, 'Admin (master role)').waitFor({ timeout: T });
    const form = admin.getByRole('form', { name: 'Create role' });
    for (const [typed, message] of [
      ['', 'Enter a name for the role.'],
      ['ab', 'The role name “ab” is too short: it needs 3 to 30 bytes'],
      ['x'.repeat(31), 'is too long: it needs 3 to 30 bytes'],
      ['Admin', 'Another role is already named “Admin”.'],
    ]) {
      await form.getByLabel('New role name').fill(typed);
      await form.getByRole('button', { name: 'Create role' }).click();
      await form.getByRole('alert').filter({ hasText: message }).waitFor({ timeout: T });
    }
    await shot(admin, 'roles-validation');
    assert.equal(await admin.getByRole('article').count(), 1, 'a refused name creates no role');
    await form.getByLabel('New role name').fill('Clerks');
    await form.getByRole('button', { name: 'Create role' }).click();
    await form.getByRole('status').filter({ hasText: 'The role Clerks was created.' }).waitFor({ timeout: T });
    await roleCard(admin, 'Clerks').waitFor({ timeout: T });
    assert.equal(await form.getByLabel('New role name').inputValue(), '');
    assert.equal(await admin.getByRole('article', { name: /^New Role / }).count(), 0);
  });

  it('keeps a role form being edited when another admin renames the role meanwhile', async () => {
    const id = await makeRole('Drafts');
    await open(admin, 'Roles');
    const card = roleCard(admin, 'Drafts');
    await card.getByLabel('Role name').fill('Drafts typed here');
    await command(8, { RoleId: id, Changes: { DisplayName: 'Drafts renamed', Description: 'elsewhere' } }, 20, { RoleId: id });
    const renamed = roleCard(admin, 'Drafts renamed');
    await renamed.getByText('Renamed meanwhile to “Drafts renamed”').waitFor({ timeout: T });
    assert.equal(await renamed.getByLabel('Role name').inputValue(), 'Drafts typed here');
    // The description was not being edited, so it follows the other admin's change.
    assert.equal(await renamed.getByLabel('Description').inputValue(), 'elsewhere');
    await renamed.getByRole('button', { name: 'Save role' }).click();
    await roleCard(admin, 'Drafts typed here').getByRole('status').filter({ hasText: 'The role was saved.' }).waitFor({ timeout: T });
  });

  it('saves permissions with the role form and explains those no page uses', async () => {
    await makeRole('Packers');
    await open(admin, 'Roles');
    const card = roleCard(admin, 'Packers');
    await card.getByText('Permissions (0)').click();
    const group = card.getByRole('group', { name: 'Category Examples' });
    for (const p of ['See its group tasks', 'Start group tasks']) await group.getByLabel(p).check();
    await card.getByText('Permissions (0) · 2 not saved').waitFor({ timeout: T });
    const logs = card.getByRole('checkbox', { name: 'Read the logs' });
    const note = await logs.evaluate((el) => document.getElementById(el.getAttribute('aria-describedby'))?.textContent);
    assert.match(note || '', /No page of this console shows logs/);
    await card.getByRole('button', { name: 'Save role Packers' }).click();
    await card.getByText('Permissions (2)', { exact: true }).waitFor({ timeout: T });
    await card.getByRole('status').filter({ hasText: 'The role was saved.' }).waitFor({ timeout: T });
    // What was saved is what the server holds.
    const roles = await (await fetch(server.url + '/v1/adminarea/roles', { headers: { 'X-Authorization': await token(admin) } })).json();
    const packers = roles.Roles.find((r) => r.DisplayName === 'Packers');
    assert.deepEqual(roles.RolesPermissions.find((rp) => rp.RoleId === packers.Id).Permissions.sort(), examples('new_task', 'view'));
    await shot(admin, 'roles');
  });

  it('lists roles made by the server under the names the HTTP document allows', async () => {
    await command(7, {}, 19, { DisplayName: 'New Role *' });
    const res = await fetch(server.url + '/v1/adminarea/roles', { headers: { 'X-Authorization': await token(admin) } });
    const { Roles } = await res.json();
    const schema = JSON.parse(readFileSync(join(root, 'swagger/openapi.json'), 'utf8')).components.schemas.Role.properties.DisplayName;
    assert.ok(Roles.some((r) => r.DisplayName.length === 45), 'a generated name is "New Role " and a UUID');
    for (const r of Roles) {
      assert.ok(r.DisplayName.length >= (schema.minLength ?? 0), r.DisplayName);
      assert.ok(r.DisplayName.length <= (schema.maxLength ?? Infinity), r.DisplayName);
    }
  });

  it('creates a user who sees only the granted category', async () => {
    await makeRole('Clerks B', examples('view', 'new_task'));
    await open(admin, 'Users');
    const form = admin.getByRole('form', { name: 'Create user' });
    await form.getByLabel('New user name').fill('clerkb');
    await form.getByLabel('E-mail').fill('clerkb@example.org');
    await form.getByLabel('Password').fill('clerkb-password');
    await form.getByLabel('Role').selectOption({ label: 'Clerks B' });
    await form.getByRole('button', { name: 'Create user' }).click();
    await form.getByRole('status').filter({ hasText: 'The user clerkb was created.' }).waitFor({ timeout: T });
    await admin.getByRole('cell', { name: /^C?\s*clerkb$/ }).waitFor({ timeout: T });

    const clerk = await newTab();
    await signIn(clerk, 'clerkb', 'clerkb-password');
    await nav(clerk).getByRole('link', { name: 'Examples' }).waitFor({ timeout: T });
    assert.equal(await nav(clerk).getByRole('link', { name: 'Second' }).count(), 0);
    assert.equal(await nav(clerk).getByRole('link', { name: 'Roles' }).count(), 0);
    // The admin sees the clerk come online.
    await userRow(admin, 'clerkb').getByText('Online').waitFor({ timeout: T });
    await shot(admin, 'users');
  });

  it('says what is wrong with a new user, keeps what was typed, and clears it once created', async () => {
    const role = await makeRole('Typists');
    await makeUser('taken', role);
    await open(admin, 'Users');
    const form = admin.getByRole('form', { name: 'Create user' });
    const fill = async (f) => {
      for (const [label, value] of Object.entries(f)) {
        if (label === 'Role') await form.getByLabel('Role').selectOption(value ? { label: value } : '');
        else await form.getByLabel(label).fill(value);
      }
    };
    const ok = { 'New user name': 'typist', 'E-mail': 'typist@example.org', Password: 'typist-password', Role: 'Typists' };
    for (const [change, message] of [
      [{ 'New user name': '', 'E-mail': '', Password: '', Role: '' }, 'Enter a user name.'],
      [{ 'New user name': 'typist' }, 'Enter an e-mail address for the new user.'],
      [{ 'E-mail': 'typist at example' }, '“typist at example” is not an e-mail address'],
      [{ 'E-mail': 'typist@example.org' }, 'Enter a password for the new user.'],
      [{ Password: 'abc' }, 'The password is too short: it needs at least 6 characters.'],
      [{ Password: 'typist-password' }, 'Choose a role for the new user.'],
      // Two bytes, but one letter: signing in would refuse it.
      [{ 'New user name': 'é' }, 'The user name “é” is too short: it needs at least 2 characters.'],
      // Eleven letters, but 22 bytes.
      [{ 'New user name': 'é'.repeat(11) }, 'is too long: it has 22 bytes, at most 20 are allowed'],
      [{ ...ok, 'New user name': 'taken' }, 'The user was not created: the user name “taken” is taken.'],
      [{ ...ok, 'E-mail': 'taken@example.org' }, 'The user was not created: the e-mail address “taken@example.org” belongs to another user.'],
    ]) {
      await fill(change);
      await form.getByRole('button', { name: 'Create user' }).click();
      await form.getByRole('alert').filter({ hasText: message }).waitFor({ timeout: T });
    }
    await shot(admin, 'users-validation');
    // The refusal kept every field.
    for (const [label, value] of Object.entries({ ...ok, 'E-mail': 'taken@example.org' })) {
      if (label !== 'Role') assert.equal(await form.getByLabel(label).inputValue(), value, label);
    }
    await fill({ 'E-mail': 'typist@example.org' });
    await form.getByRole('button', { name: 'Create user' }).click();
    // The later success replaces the refusal.
    await form.getByRole('status').filter({ hasText: 'The user typist was created.' }).waitFor({ timeout: T });
    assert.equal(await form.getByRole('alert').filter({ hasText: /./ }).count(), 0);
    await admin.getByRole('cell', { name: 'typist', exact: true }).waitFor({ timeout: T });
    await until(async () => (await form.getByLabel('New user name').inputValue()) === '');
    assert.equal(await form.getByLabel('Password').inputValue(), '');
    // A notice belongs to its page: it is gone after a visit elsewhere.
    await fill({ 'New user name': '' });
    await form.getByRole('button', { name: 'Create user' }).click();
    await form.getByRole('alert').filter({ hasText: 'Enter a user name.' }).waitFor({ timeout: T });
    await open(admin, 'Roles');
    await open(admin, 'Users');
    assert.equal(await admin.getByText('Enter a user name.').count(), 0);
    assert.equal(await admin.getByText('The user typist was created.').count(), 0);
  });

  it('revoking a permission takes its page away live', async () => {
    await makeUser('reader', await makeRole('Readers', examples('view')));
    const clerk = await newTab();
    await signIn(clerk, 'reader', 'reader-password');
    await nav(clerk).getByRole('link', { name: 'Examples' }).click();
    await clerk.getByRole('heading', { name: 'Groups' }).waitFor({ timeout: T });
    await open(admin, 'Roles');
    const card = roleCard(admin, 'Readers');
    await card.getByText('Permissions (1)').click();
    await card.getByRole('group', { name: 'Category Examples' }).getByLabel('See its group tasks').uncheck();
    await card.getByRole('button', { name: 'Save role Readers' }).click();
    await clerk.getByRole('alert').filter({ hasText: 'You may not see the group tasks of this category' }).waitFor({ timeout: T });
    assert.equal(await nav(clerk).getByRole('link', { name: 'Examples' }).count(), 0);
  });

  it('a notification sent to a role reaches its members live, and deleting it asks first', async () => {
    const role = await makeRole('Listeners');
    await makeUser('listener', role);
    const clerk = await newTab();
    await signIn(clerk, 'listener', 'listener-password');
    await open(clerk, 'Notifications (0)');
    const res = await fetch(server.url + '/v1/notifications/', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Authorization': await token(admin) },
      body: JSON.stringify({ Type: 1, Title: 'Stock count <at> 3 pm', RoleIds: [role] }),
    });
    assert.equal(res.status, 200);
    await clerk.getByText('Stock count <at> 3 pm').waitFor({ timeout: T });
    await nav(clerk).getByRole('link', { name: 'Notifications (1)' }).waitFor({ timeout: T });
    await shot(clerk, 'notifications');
    await clerk.getByRole('button', { name: 'Delete notification Stock count <at> 3 pm' }).click();
    const dialog = clerk.getByRole('alertdialog', { name: 'Delete this notification?' });
    await dialog.getByRole('button', { name: 'Delete notification' }).click();
    await nav(clerk).getByRole('link', { name: 'Notifications (0)' }).waitFor({ timeout: T });
    await clerk.getByRole('status').filter({ hasText: 'The notification “Stock count <at> 3 pm” was deleted.' }).waitFor({ timeout: T });
    // One that arrives while the list is being loaded, after the server read it, is shown too.
    let fetched;
    const read = new Promise((ok) => { fetched = ok; });
    let release;
    const gate = new Promise((ok) => { release = ok; });
    await clerk.route('**/v1/notifications/?page=1', async (route) => {
      const response = await route.fetch();
      fetched();
      await gate;
      await route.fulfill({ response });
    });
    await open(clerk, 'Profile');
    await open(clerk, 'Notifications (0)');
    await read;
    const late = await fetch(server.url + '/v1/notifications/', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Authorization': await token(admin) },
      body: JSON.stringify({ Type: 1, Title: 'Sent while loading', RoleIds: [role] }),
    });
    assert.equal(late.status, 200);
    await nav(clerk).getByRole('link', { name: 'Notifications (1)' }).waitFor({ timeout: T });
    release();
    await clerk.getByRole('list', { name: 'Notifications' }).getByText('Sent while loading').waitFor({ timeout: T });
  });

  it('gives every button a name that holds its visible text, each role its own', async () => {
    await makeRole('Named');
    for (const page of ['Roles', 'Users', 'Management']) {
      await open(admin, page);
      await admin.getByRole('main').getByRole('button').first().waitFor({ timeout: T });
      const buttons = await admin.getByRole('main').getByRole('button').evaluateAll((l) =>
        l.map((b) => ({ text: b.textContent.trim(), name: b.getAttribute('aria-label') || b.textContent.trim() })));
      for (const b of buttons) assert.ok(b.name.toLowerCase().includes(b.text.toLowerCase()), `${page}: “${b.name}” lacks “${b.text}”`);
      const names = buttons.map((b) => b.name);
      assert.deepEqual(names.filter((n, i) => names.indexOf(n) !== i), [], `${page}: buttons that share a name`);
    }
    await open(admin, 'Roles');
    await roleCard(admin, 'Named').waitFor({ timeout: T });
    for (const role of ['Admin', 'Named']) assert.equal(await roleCard(admin, new RegExp(`^${role}`)).getByRole('button', { name: `Save role ${role}`, exact: true }).count(), 1);
  });

  it('moves a role up and down', async () => {
    await makeRole('Movers');
    await open(admin, 'Roles');
    const order = async () => (await admin.getByRole('article').evaluateAll((l) => l.map((a) => a.querySelector('h2').textContent)));
    await roleCard(admin, 'Movers').waitFor({ timeout: T });
    const before = await order();
    const at = before.indexOf('Movers');
    assert.equal(at, before.length - 1, 'a new role comes last');
    await admin.getByRole('button', { name: 'Move up Movers' }).click();
    await until(async () => (await order()).indexOf('Movers') === at - 1);
    await admin.getByRole('button', { name: 'Move down Movers' }).click();
    await admin.getByRole('button', { name: 'Move down Movers' }).and(admin.locator(':disabled')).waitFor({ timeout: T });
    assert.deepEqual(await order(), before);
  });

  it('deactivating asks first, Escape keeps the user, and the deactivated user cannot sign in', async () => {
    await makeUser('sleeper', await makeRole('Sleepers', examples('view')));
    const clerk = await newTab();
    await signIn(clerk, 'sleeper', 'sleeper-password');
    await open(admin, 'Users');
    const button = admin.getByRole('button', { name: 'Deactivate sleeper' });
    await button.click();
    const dialog = admin.getByRole('alertdialog', { name: 'Deactivate sleeper?' });
    await dialog.waitFor({ timeout: T });
    // The focus moves into the dialog, onto the button that keeps the user.
    await until(() => dialog.getByRole('button', { name: 'Keep it' }).evaluate((b) => b === document.activeElement));
    await shot(admin, 'confirm-deactivate');
    await admin.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached', timeout: T });
    await until(() => button.evaluate((b) => b === document.activeElement));
    assert.equal(await userRow(admin, 'sleeper').getByText('Deactivated', { exact: true }).count(), 0);
    await nav(clerk).getByRole('link', { name: 'Examples' }).waitFor({ timeout: T });

    await button.click();
    await dialog.getByRole('button', { name: 'Deactivate sleeper' }).click();
    await admin.getByRole('status').filter({ hasText: 'sleeper was deactivated and signed out.' }).waitFor({ timeout: T });
    await clerk.getByRole('button', { name: 'Sign in' }).waitFor({ timeout: T });
    await userRow(admin, 'sleeper').getByText('Deactivated', { exact: true }).waitFor({ timeout: T });
    await clerk.getByLabel('User name').fill('sleeper');
    await clerk.getByLabel('Password').fill('sleeper-password');
    await clerk.getByRole('button', { name: 'Sign in' }).click();
    await clerk.getByRole('alert').filter({ hasText: 'this account is deactivated' }).waitFor({ timeout: T });
    await admin.getByRole('button', { name: 'Reactivate sleeper' }).click();
    await admin.getByRole('status').filter({ hasText: 'sleeper was reactivated and may sign in again.' }).waitFor({ timeout: T });
    await signIn(clerk, 'sleeper', 'sleeper-password');
  });

  it('offers no deactivation, deletion or role change of one\'s own account', async () => {
    await makeUser('other', await makeRole('Others'));
    await open(admin, 'Users');
    const own = userRow(admin, 'admin');
    await own.getByText('Your own account: another administrator changes it.').waitFor({ timeout: T });
    assert.equal(await own.getByRole('button').count(), 0);
    assert.equal(await own.getByRole('combobox').count(), 0);
    const other = userRow(admin, 'other');
    for (const name of ['Deactivate other', 'Delete other']) await other.getByRole('button', { name }).waitFor({ timeout: T });
    await other.getByRole('combobox', { name: 'Role of other' }).waitFor({ timeout: T });
  });

  it('changing a user\'s role changes their permissions at once', async () => {
    await makeUser('mover', await makeRole('Shifters', examples('view')));
    const clerk = await newTab();
    await signIn(clerk, 'mover', 'mover-password');
    await open(admin, 'Users');
    await admin.getByRole('combobox', { name: 'Role of mover' }).selectOption({ label: 'Admin' });
    await admin.getByRole('status').filter({ hasText: 'mover now has the role Admin.' }).waitFor({ timeout: T });
    await nav(clerk).getByRole('link', { name: 'Roles' }).waitFor({ timeout: T });
    await nav(clerk).getByRole('link', { name: 'Second' }).waitFor({ timeout: T });
    await admin.getByRole('combobox', { name: 'Role of mover' }).selectOption({ label: 'Shifters' });
    await nav(clerk).getByRole('link', { name: 'Roles' }).waitFor({ state: 'detached', timeout: T });
  });

  it('manages log manager connections, refusing addresses that are not web addresses', async () => {
    await open(admin, 'Management');
    const form = admin.getByRole('form', { name: 'Add log manager connection' });
    for (const [name, address, message] of [
      ['', 'http://logs.example:4000', 'Give the connection a display name.'],
      ['Hall 2 logs', '', 'Enter the address of the log manager'],
      ['Hall 2 logs', 'logs.example:4000', '“logs.example:4000” is not a web address'],
      ['Hall 2 logs', 'hall two', '“hall two” is not a web address'],
      ['Hall 2 logs', 'ftp://logs.example', '“ftp://logs.example” is a ftp address: a log manager is reached over http:// or https://.'],
      ['Hall 2 logs', 'javascript:alert(1)', 'is a javascript address'],
    ]) {
      await form.getByLabel('Display name').fill(name);
      await form.getByLabel('Address').fill(address);
      await form.getByRole('button', { name: 'Add connection' }).click();
      await form.getByRole('alert').filter({ hasText: message }).waitFor({ timeout: T });
    }
    await shot(admin, 'management-validation');
    assert.deepEqual(await (await fetch(server.url + '/v1/lmsc/', { headers: { 'X-Authorization': await token(admin) } })).json(), []);
    await form.getByLabel('Address').fill('http://logs.example:4000');
    await form.getByRole('button', { name: 'Add connection' }).click();
    await form.getByRole('status').filter({ hasText: 'The connection Hall 2 logs was added.' }).waitFor({ timeout: T });
    await admin.getByRole('cell', { name: 'http://logs.example:4000' }).waitFor({ timeout: T });
    await admin.getByRole('button', { name: 'Re-scan categories' }).click();
    const results = admin.getByRole('list', { name: 'Re-scan results' });
    await results.getByText('Re-scan finished.').waitFor({ timeout: T });
    await results.getByText('Available categories: Examples, Second').waitFor({ timeout: T });
    await results.getByText(/^Master role permissions: \d+$/).waitFor({ timeout: T });
    await shot(admin, 'management');
    await admin.getByRole('button', { name: 'Remove connection Hall 2 logs' }).click();
    await admin.getByRole('alertdialog', { name: 'Remove the connection Hall 2 logs?' }).getByRole('button', { name: 'Remove Hall 2 logs' }).click();
    await admin.getByRole('cell', { name: 'http://logs.example:4000' }).waitFor({ state: 'detached', timeout: T });
    await admin.getByRole('status').filter({ hasText: 'The connection Hall 2 logs was removed.' }).waitFor({ timeout: T });
  });

  // A browser's autofill (or a password manager) fills several fields in one go, with no page
  // update between their input events; live messages and a reconnect re-render the page too.
  // None of them may lose what was typed.
  it('keeps every field of a form filled at once, through live changes and a reconnect', async () => {
    const fillAtOnce = (form, fields) => form.evaluate((el, fields) => {
      for (const [label, value] of fields) {
        const field = [...el.querySelectorAll('label')].find((l) => l.textContent.trim() === label).control;
        field.value = value;
        field.dispatchEvent(new Event('input', { bubbles: true }));
      }
    }, fields);
    const values = async (form, labels) => Promise.all(labels.map((l) => form.getByLabel(l, { exact: true }).inputValue()));
    const role = await makeRole('Autofilled');
    for (const [page, formName, fields] of [
      ['Management', 'Add log manager connection', [['Display name', 'Hall 3 logs'], ['Address', 'https://logs3.example']]],
      ['Users', 'Create user', [['New user name', 'filled'], ['E-mail', 'filled@example.org'], ['Password', 'filled-password']]],
    ]) {
      await open(admin, page);
      const form = admin.getByRole('form', { name: formName });
      await fillAtOnce(form, fields);
      const typed = fields.map(([, v]) => v);
      await until(async () => JSON.stringify(await values(form, fields.map(([l]) => l))) === JSON.stringify(typed));
      // Another admin's change arrives live, and the connection drops and comes back.
      if (page === 'Management') await command(27, { DisplayName: 'Elsewhere', Address: 'https://elsewhere.example' }, 45, { DisplayName: 'Elsewhere' }, '/admin-area/manage');
      else await makeUser('elsewhere', role);
      await admin.getByRole('cell', { name: page === 'Management' ? 'https://elsewhere.example' : /^E?\s*elsewhere$/ }).waitFor({ timeout: T });
      await server.restart(200);
      await admin.getByRole('status', { name: 'Connection state' }).filter({ hasText: /^Connected$/ }).waitFor({ timeout: 30000 });
      await admin.waitForLoadState('networkidle');
      assert.deepEqual(await values(form, fields.map(([l]) => l)), typed, `${formName} lost what was typed`);
    }
    // What was typed is what gets saved.
    const form = admin.getByRole('form', { name: 'Create user' });
    await form.getByLabel('Role').selectOption({ label: 'Autofilled' });
    await form.getByRole('button', { name: 'Create user' }).click();
    await form.getByRole('status').filter({ hasText: 'The user filled was created.' }).waitFor({ timeout: T });
  });

  it('deleting a role asks first and says what becomes of its users', async () => {
    await makeUser('orphan', await makeRole('Leavers'));
    await open(admin, 'Roles');
    await roleCard(admin, 'Leavers').getByRole('button', { name: 'Delete role Leavers' }).click();
    const dialog = admin.getByRole('alertdialog', { name: 'Delete the role Leavers?' });
    await dialog.getByText('Its 1 user keeps no permission until given another role.').waitFor({ timeout: T });
    await dialog.getByRole('button', { name: 'Keep it' }).click();
    await dialog.waitFor({ state: 'detached', timeout: T });
    assert.equal(await roleCard(admin, 'Leavers').count(), 1);
    await roleCard(admin, 'Leavers').getByRole('button', { name: 'Delete role Leavers' }).click();
    await dialog.getByRole('button', { name: 'Delete role Leavers' }).click();
    await roleCard(admin, 'Leavers').waitFor({ state: 'detached', timeout: T });
    await admin.getByRole('status').filter({ hasText: 'The role Leavers was deleted.' }).waitFor({ timeout: T });
  });

  it('deleting the user asks first and returns their tab to sign-in', async () => {
    await makeUser('leaver', await makeRole('Goners', examples('view')));
    const clerk = await newTab();
    await signIn(clerk, 'leaver', 'leaver-password');
    await open(admin, 'Users');
    await admin.getByRole('button', { name: 'Delete leaver' }).click();
    const dialog = admin.getByRole('alertdialog', { name: 'Delete leaver?' });
    await dialog.getByText('this cannot be undone').waitFor({ timeout: T });
    await dialog.getByRole('button', { name: 'Delete leaver' }).click();
    await clerk.getByRole('button', { name: 'Sign in' }).waitFor({ timeout: T });
    await clerk.getByRole('status').filter({ hasText: /session was ended/ }).waitFor({ timeout: T });
    await admin.getByRole('button', { name: 'Delete leaver' }).waitFor({ state: 'detached', timeout: T });
    await admin.getByRole('status').filter({ hasText: 'The user leaver was deleted.' }).waitFor({ timeout: T });
  });
});

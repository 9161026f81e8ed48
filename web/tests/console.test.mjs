// The console as staff use it, in Debian's chromium against the real server.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startServer, launchBrowser, shot, until, ADMIN_PASSWORD, PNG } from './harness.mjs';


let server;
let browser;
let tab; // the admin's main tab
const T = 20000;

async function signIn(page, user, password) {
  await page.goto(server.url + '/');
  await page.getByLabel('User name').fill(user);
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Sign in' }).click();
}

async function newTab(options = {}) {
  const context = await browser.newContext(options);
  const page = await context.newPage();
  page.on('pageerror', (e) => console.error('page error:', e.message));
  return page;
}

async function connected(page) {
  await page.getByRole('status', { name: 'Connection state' }).filter({ hasText: /^Connected$/ }).waitFor({ timeout: T });
}

async function startGroup(page, groupName, description, inputs = {}) {
  await navTo(page, 'Examples').click();
  await page.getByRole('button', { name: `Start ${groupName}` }).click();
  const form = page.getByRole('form', { name: `Start ${groupName}` });
  await form.getByLabel('Description').fill(description);
  for (const [label, value] of Object.entries(inputs)) await form.getByLabel(label).fill(value);
  await form.getByRole('button', { name: 'Start group task' }).click();
  await page.getByRole('heading', { level: 1, name: new RegExp(groupName) }).waitFor({ timeout: T });
}

const navTo = (page, name) => page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name });
const facts = (page) => page.locator('dl.facts');
const step = (page, n) => page.getByRole('listitem').filter({ has: page.getByRole('heading', { name: new RegExp(`^Step ${n}:`) }) });

describe('web console', () => {
  before(async () => {
    server = await startServer();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  it('shows a failed sign-in in words', async () => {
    tab = await newTab({ viewport: { width: 1280, height: 800 } });
    await signIn(tab, 'admin', 'not-the-password');
    const alert = tab.getByRole('alert');
    await alert.waitFor({ timeout: T });
    assert.match(await alert.innerText(), /wrong user name or password/);
    await shot(tab, 'sign-in');
  });

  it('signs in with the keyboard alone and shows the connection state', async () => {
    await tab.getByLabel('User name').fill('');
    await tab.getByLabel('User name').focus();
    await tab.keyboard.type('admin');
    await tab.keyboard.press('Tab');
    await tab.keyboard.press('Control+A');
    await tab.keyboard.type(ADMIN_PASSWORD);
    await tab.keyboard.press('Enter');
    await connected(tab);
    await tab.getByText(/\d+ open connections?/).waitFor({ timeout: T });
    assert.ok(await navTo(tab, 'Examples').isVisible());
  });

  it('starts a group with a global input, shows server text as text', async () => {
    await navTo(tab, 'Examples').click();
    await tab.getByRole('button', { name: 'Start Greeting with a global input' }).click();
    const form = tab.getByRole('form', { name: 'Start Greeting with a global input' });
    await form.getByRole('button', { name: 'Start group task' }).click();
    assert.match(await form.getByRole('alert').innerText(), /Please fill in: Whom to greet/);
    const hostile = '<b>bold</b><img src=x onerror="window.__injected=1">';
    await form.getByLabel('Description').fill(hostile);
    await form.getByLabel('Whom to greet').fill('Ada');
    await form.getByRole('button', { name: 'Start group task' }).click();
    await facts(tab).getByText('Finished').waitFor({ timeout: T });
    assert.ok(await facts(tab).getByText('Ada').isVisible());
    // The script got the global input it was started with.
    assert.match(await step(tab, 1).locator('pre').innerText(), /Hello, Ada!/);
    assert.match(await step(tab, 2).locator('pre').innerText(), /Goodbye from step 2/);
    assert.match(await tab.getByRole('heading', { level: 1 }).innerText(), /<b>bold<\/b>/);
    assert.equal(await tab.locator('main b, main img').count(), 0);
    assert.equal(await tab.evaluate(() => window.__injected), undefined);
    // The list page shows it too, live status included.
    await tab.getByRole('link', { name: '← Examples' }).click();
    await tab.getByRole('cell', { name: hostile }).waitFor({ timeout: T });
  });

  it('keeps the live changes that arrive while a group task loads', async () => {
    // The page's first answer is held back until the group task has finished, so it is older than
    // every message the tab receives meanwhile.
    const token = await tab.evaluate(() => sessionStorage.getItem('dashboard.session'));
    let held = false;
    await tab.route('**/v1/grouptasks/*/steps/*', async (route) => {
      if (held) return route.continue();
      held = true;
      const answer = await route.fetch();
      const url = route.request().url();
      for (let i = 0; i < 200; i++) {
        const now = await (await fetch(url, { headers: { 'X-Authorization': token } })).json();
        if (now.GroupTask.Status === 1) break;
        await new Promise((r) => setTimeout(r, 100));
      }
      await route.fulfill({ response: answer });
    });
    const answered = tab.waitForResponse('**/v1/grouptasks/*/steps/*');
    await startGroup(tab, 'Greeting with a global input', 'held back', { 'Whom to greet': 'Lin' });
    await answered;
    await tab.unroute('**/v1/grouptasks/*/steps/*');
    await facts(tab).getByText('Finished').waitFor({ timeout: T });
    assert.match(await step(tab, 2).locator('pre').innerText(), /Goodbye from step 2/);
  });

  it('links the files a step published', async () => {
    await startGroup(tab, 'Report that writes files', 'monthly');
    await facts(tab).getByText('Finished').waitFor({ timeout: T });
    const link = step(tab, 1).getByRole('link', { name: 'report.csv' });
    const res = await tab.request.get(new URL(await link.getAttribute('href'), server.url).href);
    assert.equal(res.status(), 200);
    assert.match(await res.text(), /^line,value/);
  });

  it('installs Python packages and shows how it went', async () => {
    await navTo(tab, 'Examples').click();
    await tab.getByRole('button', { name: 'Install global Python packages' }).click();
    // pip3 may succeed or be refused by the system Python; either way the outcome is in words.
    await tab.getByRole('status').filter({ hasText: /^(Global Python packages installed\.|Global installation failed\.)$/ }).waitFor({ timeout: 60000 });
    // The greeting group has no requirements.txt, so its installation fails, and says so.
    await tab.getByRole('button', { name: 'Install Python packages of Greeting with a global input' }).click();
    await tab.getByRole('alert').filter({ hasText: 'Installing the Python packages of greeting failed' }).waitFor({ timeout: T });
    await tab.getByRole('article', { name: 'Greeting with a global input' }).getByText('Installing the Python packages failed.').waitFor({ timeout: T });
  });

  it('shows a running group task', async () => {
    await startGroup(tab, 'Long run to watch and cancel', 'watch me');
    await facts(tab).getByText('Running').waitFor({ timeout: T });
    await step(tab, 1).getByText('Running').waitFor({ timeout: T });
    await step(tab, 1).getByText(/tick 2 of 120/).waitFor({ timeout: T });
    await shot(tab, 'group-task-running');
  });

  it('shows live output and catches up after a reload', async () => {
    await step(tab, 1).getByText(/tick 3 of 120/).waitFor({ timeout: T });
    await tab.reload();
    // Command 30 brings the output so far; it must start at the first line.
    await step(tab, 1).getByText(/tick 1 of 120/).waitFor({ timeout: T });
  });

  it('cancels a long step only once confirmed; Escape and "Keep it" leave it running', async () => {
    const cancelButton = step(tab, 1).getByRole('button', { name: 'Cancel step' });
    const dialog = tab.getByRole('alertdialog', { name: 'Cancel step 1: Count slowly?' });
    const ticks = async () => Number((await step(tab, 1).locator('pre').innerText()).match(/tick (\d+) of 120\s*$/)?.[1] || 0);
    for (const dismiss of [() => tab.keyboard.press('Escape'), () => dialog.getByRole('button', { name: 'Keep it' }).click()]) {
      await cancelButton.click();
      await dialog.waitFor({ timeout: T });
      await until(() => dialog.getByRole('button', { name: 'Keep it' }).evaluate((b) => b === document.activeElement));
      await dismiss();
      await dialog.waitFor({ state: 'detached', timeout: T });
      await until(() => cancelButton.evaluate((b) => b === document.activeElement));
      // Nothing was sent: the step goes on ticking and nothing says it is being canceled.
      const now = await ticks();
      await until(async () => (await ticks()) > now);
      assert.equal(await facts(tab).getByText('Running').count(), 1);
      assert.equal(await step(tab, 1).getByText('Canceling the step…').count(), 0);
    }
    await cancelButton.click();
    await shot(tab, 'confirm-cancel');
    await dialog.getByRole('button', { name: 'Cancel the step' }).click();
    await facts(tab).getByText('Failed').waitFor({ timeout: T });
    assert.match(await step(tab, 1).locator('pre').innerText(), /Canceled by admin/);
    await step(tab, 1).getByRole('button', { name: 'Retry step' }).click();
    // The new run's output starts afresh: the old run's goes as the step runs again, the new
    // first line arrives within a second, its third only after two, so the old run's ticks must
    // not be there.
    await step(tab, 1).getByText(/Canceled by admin/).waitFor({ state: 'detached', timeout: T });
    await step(tab, 1).getByText(/tick 1 of 120/).waitFor({ timeout: T });
    assert.doesNotMatch(await step(tab, 1).locator('pre').innerText(), /tick 3 of 120/);
    await step(tab, 1).getByRole('button', { name: 'Cancel step' }).click();
    await dialog.getByRole('button', { name: 'Cancel the step' }).click();
    await facts(tab).getByText('Failed').waitFor({ timeout: T });
  });

  it('two tabs fill the same step form, see each other typing and locking, then continue', async () => {
    const other = await newTab({ viewport: { width: 1000, height: 800 } });
    await signIn(other, 'admin', ADMIN_PASSWORD);
    await connected(other);
    await startGroup(tab, 'Approval with step inputs', 'order 1');
    const form = tab.getByRole('form', { name: 'Inputs of step 1' });
    await form.waitFor({ timeout: T });
    await other.goto(tab.url());
    const otherForm = other.getByRole('form', { name: 'Inputs of step 1' });
    await otherForm.waitFor({ timeout: T });

    await form.getByLabel('Item').pressSequentially('Bolts');
    await otherForm.getByText('admin is typing').waitFor({ timeout: T });
    // The lock shows with the first key; the whole word follows as the keys arrive.
    await until(async () => (await otherForm.getByLabel('Item').inputValue()) === 'Bolts');
    assert.equal(await otherForm.getByLabel('Item').getAttribute('readonly'), '');
    assert.ok(await otherForm.getByRole('button', { name: 'Continue' }).isDisabled());
    await shot(other, 'step-form-locked');
    // A tab that opens the run while someone types (a shared link, loaded afresh) sees the lock
    // and what was typed, whether the typing reached it in the answer or live.
    const third = await newTab();
    await signIn(third, 'admin', ADMIN_PASSWORD);
    await connected(third);
    await third.goto(tab.url());
    const typing = form.getByLabel('Item').pressSequentially(' and nuts', { delay: 150 });
    await third.reload();
    const thirdForm = third.getByRole('form', { name: 'Inputs of step 1' });
    await thirdForm.getByText('admin is typing').waitFor({ timeout: T });
    await typing;
    await until(async () => (await thirdForm.getByLabel('Item').inputValue()) === 'Bolts and nuts');
    await until(async () => (await otherForm.getByLabel('Item').inputValue()) === 'Bolts and nuts');
    await third.context().close();
    // The lock ends a few seconds after the last key.
    await otherForm.getByText('admin is typing').waitFor({ state: 'detached', timeout: T });

    await otherForm.getByLabel('Quantity').fill('12');
    await form.getByText('admin is typing').waitFor({ timeout: T });
    await until(async () => (await form.getByLabel('Quantity').inputValue()) === '12');
    await form.getByText('admin is typing').waitFor({ state: 'detached', timeout: T });
    await form.getByLabel('Priority').selectOption('high');
    await shot(tab, 'step-form');
    await form.getByRole('button', { name: 'Continue' }).click();

    // What came of it, next to the form's place.
    await step(tab, 1).getByRole('status').filter({ hasText: /^The run with the inputs ended: / }).waitFor({ timeout: T });
    for (const page of [tab, other]) {
      await facts(page).getByText('Paused').waitFor({ timeout: T });
      assert.match(await step(page, 1).locator('pre').innerText(), /Order: 12 x Bolts and nuts \(high priority\); quantity type: int/);
    }
    await other.context().close();
  });

  it('undoes a paused step only once confirmed, then resumes to the end', async () => {
    const dialog = tab.getByRole('alertdialog', { name: 'Undo step 1: Enter the order?' });
    for (const dismiss of [() => tab.keyboard.press('Escape'), () => dialog.getByRole('button', { name: 'Keep it' }).click()]) {
      await step(tab, 1).getByRole('button', { name: 'Undo' }).click();
      await dialog.waitFor({ timeout: T });
      await dismiss();
      await dialog.waitFor({ state: 'detached', timeout: T });
    }
    // Had an undo been sent, the step would be undone within a second or two.
    await tab.waitForTimeout(1500);
    await facts(tab).getByText('Paused').waitFor({ timeout: T });
    assert.equal(await step(tab, 1).getByText('Undoing the step…').count(), 0);
    assert.doesNotMatch(await step(tab, 1).locator('pre').innerText(), /Order withdrawn/);
    await step(tab, 1).getByRole('button', { name: 'Undo' }).click();
    await shot(tab, 'confirm-undo');
    await dialog.getByRole('button', { name: 'Undo the step' }).click();
    await facts(tab).getByText('Undo ended').waitFor({ timeout: T });
    assert.match(await step(tab, 1).locator('pre').innerText(), /Order withdrawn: Bolts/);
    await step(tab, 1).getByRole('button', { name: 'Resume' }).click();
    // Under way, then what came of it, next to the button it came from.
    await step(tab, 1).getByRole('status').filter({ hasText: /^(Resuming the group task…|Resumed: the group task goes on\.)$/ }).waitFor({ timeout: T });
    await step(tab, 1).getByRole('status').filter({ hasText: 'Resumed: the group task goes on.' }).waitFor({ timeout: T });
    await facts(tab).getByText('Finished').waitFor({ timeout: T });
    assert.match(await step(tab, 2).locator('pre').innerText(), /Order confirmed/);
  });

  it('creates an API key, shows it once, counts its use live and deletes it', async () => {
    await navTo(tab, 'Profile').click();
    await tab.getByLabel('Name of the new key').fill('ci job');
    await tab.getByRole('button', { name: 'Create API key' }).click();
    const key = tab.getByLabel('New API key');
    await key.waitFor({ timeout: T });
    const token = (await key.innerText()).trim();
    assert.equal(token.length, 36);
    await shot(tab, 'profile');
    await tab.getByRole('button', { name: 'I have copied it' }).click();
    assert.equal(await tab.getByText(token).count(), 0);
    const uses = tab.getByRole('cell', { name: 'Uses of ci job' });
    assert.equal(await uses.innerText(), '0');
    const res = await fetch(server.url + '/v1/user/profile', { headers: { 'X-Api-Key': token } });
    assert.equal(res.status, 200);
    await tab.getByRole('cell', { name: 'Uses of ci job' }).filter({ hasText: /^1$/ }).waitFor({ timeout: T });
    tab.once('dialog', (d) => d.accept());
    await tab.getByRole('button', { name: 'Delete API key ci job' }).click();
    await uses.waitFor({ state: 'detached', timeout: T });
    assert.equal((await fetch(server.url + '/v1/user/profile', { headers: { 'X-Api-Key': token } })).status, 401);
  });

  it('reconnects after the connection is lost and subscribes again', async () => {
    await navTo(tab, 'Examples').click();
    await tab.getByRole('heading', { name: 'Group tasks' }).waitFor({ timeout: T });
    await server.restart(1500);
    await tab.getByRole('status', { name: 'Connection state' }).filter({ hasText: 'reconnecting' }).waitFor({ timeout: T });
    await connected(tab);
    // A group task started elsewhere reaches this tab only if it subscribed again.
    const other = await newTab();
    await signIn(other, 'admin', ADMIN_PASSWORD);
    await connected(other);
    await startGroup(other, 'Report that writes files', 'after the restart');
    await tab.getByRole('cell', { name: 'after the restart' }).waitFor({ timeout: T });
    await other.context().close();
  });

  it('says in words when the inventory service is not configured', async () => {
    await navTo(tab, 'Equipment').click();
    await tab.getByLabel('Location').fill('1');
    await tab.getByRole('button', { name: 'Show machines' }).click();
    const alert = tab.getByRole('main').getByRole('alert');
    await alert.waitFor({ timeout: T });
    assert.match(await alert.innerText(), /inventory service is not configured, or it does not answer/);
  });

  it('works in a phone-sized window', async () => {
    const phone = await newTab({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
    await signIn(phone, 'admin', ADMIN_PASSWORD);
    await connected(phone);
    await phone.getByRole('button', { name: 'Menu' }).click(); // the phone header folds its links into a menu
    await navTo(phone, 'Examples').click();
    await phone.getByRole('heading', { name: 'Group tasks' }).waitFor({ timeout: T });
    const overflow = await phone.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 1, `page is ${overflow}px wider than the window`);
    await shot(phone, 'phone-group-tasks');
    await phone.context().close();
  });

  it('keeps a user\'s avatar and name together in a phone-sized window', async () => {
    const phone = await newTab({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
    await signIn(phone, 'admin', ADMIN_PASSWORD);
    await connected(phone);
    await phone.getByRole('button', { name: 'Menu' }).click(); // the phone header folds its links into a menu
    await navTo(phone, 'Users').click();
    const cell = phone.getByRole('cell', { name: 'admin (you)' });
    await cell.waitFor({ timeout: T });
    // The name must sit beside its avatar in the value column, not wrap under the column's label.
    const { avatar, name } = await cell.evaluate((td) => {
      const walker = document.createTreeWalker(td, NodeFilter.SHOW_TEXT, { acceptNode: (n) => (/admin/.test(n.data) ? NodeFilter.FILTER_ACCEPT : NodeFilter.FILTER_SKIP) });
      const range = document.createRange();
      range.selectNodeContents(walker.nextNode());
      const box = (r) => ({ left: r.left, top: r.top, bottom: r.bottom });
      return { avatar: box(td.querySelector('.avatar').getBoundingClientRect()), name: box(range.getBoundingClientRect()) };
    });
    assert.ok(name.left > avatar.left, `name starts at ${name.left}px, left of its avatar at ${avatar.left}px`);
    assert.ok(name.top < avatar.bottom, `name at ${name.top}px is below its avatar (ends at ${avatar.bottom}px)`);
    await shot(phone, 'phone-users');
    await phone.context().close();
  });

  it('signs in and shows the pages without errors in the browser console', async () => {
    // A browser of its own: one that asked for the icon before would not ask again.
    const fresh = await launchBrowser();
    const page = await (await fresh.newContext()).newPage();
    const errors = [];
    page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
    await signIn(page, 'admin', ADMIN_PASSWORD);
    await connected(page);
    for (const [link, heading] of [['Examples', 'Groups'], ['Users', 'Users'], ['Roles', 'Roles'], ['Management', 'Management'], [/^Notifications/, 'Notifications'], ['Profile', 'Sessions']]) {
      await navTo(page, link).click();
      await page.getByRole('heading', { name: heading, exact: true }).waitFor({ timeout: T });
    }
    await page.waitForTimeout(500);
    await fresh.close();
    assert.deepEqual(errors, []);
  });

  it('changes the own e-mail address, keeping what is typed the moment the form appears', async () => {
    // Typed as soon as the field exists, before the page's effects have run (a fast typist, or
    // a test under load): nothing may put the stored address back over it.
    await navTo(tab, 'Examples').click();
    await tab.getByRole('heading', { level: 1, name: 'Examples' }).waitFor({ timeout: T });
    await tab.evaluate(() => new MutationObserver((_, watch) => {
      const field = [...document.querySelectorAll('label')].find((l) => l.textContent.trim() === 'E-mail')?.control;
      if (!field) return;
      watch.disconnect();
      field.value = 'early@example.org';
      field.dispatchEvent(new Event('input', { bubbles: true }));
    }).observe(document.body, { childList: true, subtree: true }));
    await navTo(tab, 'Profile').click();
    await tab.getByLabel('E-mail').waitFor({ timeout: T });
    await tab.waitForTimeout(500);
    assert.equal(await tab.getByLabel('E-mail').inputValue(), 'early@example.org');
    await tab.getByLabel('E-mail').fill('admin@example.org');
    await tab.getByRole('button', { name: 'Save account' }).click();
    await tab.getByRole('status').filter({ hasText: 'Your account was saved.' }).waitFor({ timeout: T });
    await tab.reload();
    await until(async () => (await tab.getByLabel('E-mail').inputValue()) === 'admin@example.org');
  });

  it('shows a user name changed in another tab, so saving there does not change it back', async () => {
    const other = await newTab();
    await signIn(other, 'admin', ADMIN_PASSWORD);
    await connected(other);
    await navTo(other, 'Profile').click();
    await navTo(tab, 'Profile').click();
    const nameIn = (page) => page.getByRole('form', { name: 'Account' }).getByLabel('User name');
    await until(async () => (await nameIn(other).inputValue()) === 'admin');
    await nameIn(tab).fill('chief');
    await tab.getByRole('button', { name: 'Save account' }).click();
    await until(async () => (await nameIn(other).inputValue()) === 'chief');
    // Saving the e-mail address in the other tab keeps the new name.
    await other.getByLabel('E-mail').fill('chief@example.org');
    await other.getByRole('button', { name: 'Save account' }).click();
    await until(async () => (await tab.getByLabel('E-mail').inputValue()) === 'chief@example.org');
    assert.equal(await nameIn(tab).inputValue(), 'chief');
    assert.match(await tab.getByRole('banner').innerText(), /chief/);
    await nameIn(tab).fill('admin');
    await tab.getByRole('button', { name: 'Save account' }).click();
    await until(async () => (await nameIn(other).inputValue()) === 'admin');
    await other.context().close();
  });

  it('uploads an avatar that every page then shows', async () => {
    await navTo(tab, 'Profile').click();
    const file = join(server.dir, 'avatar.png');
    writeFileSync(file, PNG);
    await tab.getByLabel(/^Avatar image/).setInputFiles(file);
    await tab.getByRole('button', { name: 'Upload avatar' }).click();
    const img = tab.getByRole('banner').getByRole('img', { name: 'Avatar of admin' });
    await img.waitFor({ timeout: T });
    assert.ok(await img.evaluate((i) => new Promise((ok) => (i.complete ? ok(i.naturalWidth === 8) : (i.onload = () => ok(i.naturalWidth === 8))))));
  });

  it('signs out another session from the profile, which ends its tab', async () => {
    const other = await newTab({ userAgent: 'Second browser' });
    await signIn(other, 'admin', ADMIN_PASSWORD);
    await connected(other);
    await navTo(tab, 'Profile').click();
    const row = tab.getByRole('row').filter({ hasText: 'Second browser' });
    await row.waitFor({ timeout: T });
    await row.getByRole('button', { name: /^Sign out session/ }).click();
    await other.getByRole('button', { name: 'Sign in' }).waitFor({ timeout: T });
    await row.waitFor({ state: 'detached', timeout: T });
    await other.context().close();
  });

  it('returns every tab to sign-in with a message after a password change (4002)', async () => {
    const other = await newTab();
    await signIn(other, 'admin', ADMIN_PASSWORD);
    await connected(other);
    await navTo(tab, 'Profile').click();
    await tab.getByLabel('Current password').fill(ADMIN_PASSWORD);
    await tab.getByLabel('New password', { exact: true }).fill('a-new-password-2');
    await tab.getByLabel('Repeat new password').fill('a-new-password-2');
    await tab.getByRole('button', { name: 'Change password' }).click();
    for (const page of [tab, other]) {
      await page.getByRole('button', { name: 'Sign in' }).waitFor({ timeout: T });
      await page.getByRole('status').filter({ hasText: /session was ended/ }).waitFor({ timeout: T });
    }
    await signIn(tab, 'admin', 'a-new-password-2');
    await connected(tab);
  });
});

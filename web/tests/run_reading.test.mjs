// Reading a run as it happens and after: the live log follows the end until the reader scrolls
// up, lines show their times, a search counts and marks matching lines, the reason a step ended
// is under its title, the inputs a step got are listed, and a run can be started again with its
// inputs filled in.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startServer, launchBrowser, shot, screenshotDir, root, until, ADMIN_PASSWORD } from './harness.mjs';

let server;
let browser;
let page;
const T = 20000;

const navTo = (name) => page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name, exact: true });
const facts = () => page.locator('dl.facts');
const step = (n) => page.getByRole('listitem').filter({ has: page.getByRole('heading', { name: new RegExp(`^Step ${n}:`) }) });
const atEnd = (log) => log.evaluate((el) => el.scrollTop + el.clientHeight >= el.scrollHeight - 8);

async function start(category, group, description, inputs = {}) {
  await navTo(category).click();
  await page.getByRole('button', { name: `Start ${group}` }).click();
  const form = page.getByRole('form', { name: `Start ${group}` });
  await form.getByLabel('Description').fill(description);
  for (const [label, value] of Object.entries(inputs)) await form.getByLabel(label).fill(value);
  await form.getByRole('button', { name: 'Start group task' }).click();
  await page.getByRole('heading', { level: 1, name: new RegExp(description) }).waitFor({ timeout: T });
}

describe('reading a run', () => {
  before(async () => {
    server = await startServer({ extraGroups: [join(root, 'web/tests/fixtures/groups/many-lines')] });
    browser = await launchBrowser();
    page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    page.on('pageerror', (e) => console.error('page error:', e.message));
    await page.goto(server.url + '/');
    await page.getByLabel('User name').fill('admin');
    await page.getByLabel('Password').fill(ADMIN_PASSWORD);
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.getByRole('status', { name: 'Connection state' }).filter({ hasText: /^Connected$/ }).waitFor({ timeout: T });
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  it('follows the live log only at its end, shows line times, searches, and says how the step ended', async () => {
    // The step runs on after its 20 s of lines until the live part below is done, however slow
    // the machine (see the fixture).
    const hold = join(server.dir, 'hold-many-lines');
    writeFileSync(hold, '');
    await start('Reading', 'Many lines', 'long read', { 'Number of lines': '200', Word: 'fail' });
    const s = step(1);
    const live = s.getByLabel('Live output of step 1');
    await live.getByText(/fail 30 of 200/).waitFor({ timeout: T });
    await until(() => atEnd(live));

    // Scrolling up pauses the following: new lines arrive, the view stays where the reader is.
    await live.hover();
    await page.mouse.wheel(0, -5000);
    const follow = s.getByRole('button', { name: 'Follow the log' });
    await follow.waitFor({ timeout: T });
    // Where the reader stopped, once the wheel's scrolling has come to rest.
    let top = -1;
    await until(async () => {
      const now = await live.evaluate((el) => el.scrollTop);
      const rested = now === top;
      top = now;
      if (!rested) await page.waitForTimeout(300);
      return rested;
    });
    await live.getByText(/fail 50 of 200/).waitFor({ timeout: T });
    assert.equal(await live.evaluate((el) => el.scrollTop), top);
    assert.equal(await atEnd(live), false);

    // Live lines carry the time they arrived; the search counts and marks matching lines.
    await s.getByLabel('Show times').check();
    const search = s.getByLabel('Search the log');
    await search.fill('fail 4');
    await s.getByRole('status').filter({ hasText: /lines? match/ }).waitFor({ timeout: T });
    assert.deepEqual(await live.locator('mark').allInnerTexts(), ['fail 4 of 200', ...Array.from({ length: 10 }, (_, i) => `fail ${40 + i} of 200`)]);
    assert.equal(await s.getByRole('status').filter({ hasText: /lines? match/ }).innerText(), '11 lines match');
    for (const line of (await live.innerText()).trimEnd().split('\n')) assert.match(line, /^\d\d:\d\d:\d\d fail \d+ of 200$/);
    await shot(page, 'run-reading-paused');

    await follow.click();
    await until(() => atEnd(live));
    await follow.waitFor({ state: 'detached', timeout: T });
    await live.getByText(/fail 80 of 200/).waitFor({ timeout: T });
    assert.equal(await atEnd(live), true);
    rmSync(hold);

    // The end: why it ended is under the title; the log keeps its search; times come from the server.
    await facts().getByText('Failed', { exact: true }).waitFor({ timeout: 30000 });
    assert.equal(await s.locator('.step-ended').innerText(), 'Ended: Exit code: 3');
    // 200 lines 0.1 s apart, and then the time the test held it open (two minutes at most).
    const took = Number((await s.getByText(/· took \d+ s ·/).innerText()).match(/took (\d+) s/)[1]);
    assert.ok(took >= 20 && took < 150, `took ${took} s`);
    const log = s.getByLabel('Log of step 1');
    await log.locator('.log-time').first().waitFor({ timeout: T });
    const lines = (await log.innerText()).trimEnd().split('\n');
    assert.equal(lines.length, 201);
    assert.match(lines[200], /^\d\d:\d\d:\d\d Exit code: 3$/);
    assert.equal(await log.locator('mark').count(), 11);
    await search.fill('');

    // A retry is a second run in the table, newest first, with its log and times.
    await s.getByRole('button', { name: 'Retry step' }).click();
    await s.getByRole('table', { name: 'Runs of step 1' }).getByRole('row').filter({ hasText: 'Retry' }).getByText('Failed', { exact: true }).waitFor({ timeout: 30000 });
    await s.getByRole('button', { name: 'Open log of run 1' }).click();
    await s.getByLabel('Show the time of each line').check();
    await s.getByLabel('Log of run 1 of step 1').getByText(/^\d{4}-\d\d-\d\dT.* fail 1 of 200$/m).waitFor({ timeout: T });
    await s.getByRole('table', { name: 'Runs of step 1' }).scrollIntoViewIfNeeded();
    await shot(page, 'run-attempts');
    mkdirSync(join(root, 'docs/screenshots'), { recursive: true });
    copyFileSync(join(screenshotDir, 'run-attempts.png'), join(root, 'docs/screenshots/run-attempts.png'));
  });

  it('starts a failed run again with its inputs filled in, to change first', async () => {
    await page.getByRole('link', { name: 'Run again' }).click();
    const form = page.getByRole('form', { name: 'Start Many lines' });
    await form.waitFor({ timeout: T });
    assert.equal(await form.getByLabel('Number of lines').inputValue(), '200');
    assert.equal(await form.getByLabel('Word').inputValue(), 'fail');
    assert.equal(await form.getByLabel('Description').inputValue(), 'long read');
    await shot(page, 'run-again-form');
    await form.getByLabel('Number of lines').fill('3');
    await form.getByLabel('Word').fill('done');
    await form.getByLabel('Description').fill('short read');
    await form.getByRole('button', { name: 'Start group task' }).click();
    await page.getByRole('heading', { level: 1, name: /short read/ }).waitFor({ timeout: T });
    await facts().getByText('Finished', { exact: true }).waitFor({ timeout: T });
    assert.equal(await step(1).locator('.step-ended').innerText(), 'Ended: done 3 of 3');
    assert.equal(await step(1).getByLabel('Log of step 1').innerText(), 'done 1 of 3\ndone 2 of 3\ndone 3 of 3\n');
    // A finished run can be started again too.
    await page.getByRole('link', { name: 'Run again' }).waitFor({ timeout: T });
  });

  it('lists the inputs a step got, says what came of an undo and who canceled a step', async () => {
    await start('Examples', 'Approval with step inputs', 'order 7');
    const form = page.getByRole('form', { name: 'Inputs of step 1' });
    await form.getByLabel('Item').fill('Nuts & <b>bolts</b>');
    await form.getByLabel('Quantity').fill('7');
    await form.getByLabel('Priority').selectOption('low');
    await form.getByRole('button', { name: 'Continue' }).click();
    await facts().getByText('Paused', { exact: true }).waitFor({ timeout: T });
    const shown = step(1).getByRole('list', { name: 'Inputs of step 1 as submitted' });
    await shown.waitFor({ timeout: T });
    assert.deepEqual((await shown.getByRole('listitem').allInnerTexts()).sort(), ['item: Nuts & <b>bolts</b>', 'priority: low', 'quantity: 7']);
    await shot(page, 'run-step-inputs');

    // An undo says next to its buttons what came of it.
    await step(1).getByRole('button', { name: 'Undo' }).click();
    await page.getByRole('alertdialog', { name: /^Undo step 1/ }).getByRole('button', { name: 'Undo the step' }).click();
    await facts().getByText('Undo ended', { exact: true }).waitFor({ timeout: T });
    await step(1).getByRole('status').filter({ hasText: 'The step was undone: Order withdrawn: Nuts & <b>bolts</b>.' }).waitFor({ timeout: T });
    assert.equal(await step(1).locator('.step-ended').innerText(), 'Ended: Order withdrawn: Nuts & <b>bolts</b>');

    await start('Examples', 'Long run to watch and cancel', 'to cancel');
    await step(1).getByLabel('Live output of step 1').getByText(/tick 1 of/).waitFor({ timeout: T });
    await step(1).getByRole('button', { name: 'Cancel step' }).click();
    await page.getByRole('alertdialog', { name: /^Cancel step 1/ }).getByRole('button', { name: 'Cancel the step' }).click();
    await facts().getByText('Failed', { exact: true }).waitFor({ timeout: T });
    assert.equal(await step(1).locator('.step-ended').innerText(), 'Ended: Canceled by admin');
    await step(1).getByRole('status').filter({ hasText: 'The step ended: Canceled by admin.' }).waitFor({ timeout: T });
    await shot(page, 'run-canceled');
  });
});

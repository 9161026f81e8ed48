// Every run of a step in the group task view: who started it and how it ended, its whole log to
// open (with each line's time on request) and to download, kept up to date as runs happen.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startServer, launchBrowser, shot, root, ADMIN_PASSWORD } from './harness.mjs';

let server;
let browser;
const T = 20000;

const stamp = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d /;

describe('runs of a step', () => {
  before(async () => {
    server = await startServer({ extraGroups: [join(root, 'web/tests/fixtures/groups/flaky-once')] });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  it('lists a failed run and its retry, opens and downloads each whole log', async () => {
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 }, acceptDownloads: true });
    page.on('pageerror', (e) => console.error('page error:', e.message));
    await page.goto(server.url + '/');
    await page.getByLabel('User name').fill('admin');
    await page.getByLabel('Password').fill(ADMIN_PASSWORD);
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.getByRole('status', { name: 'Connection state' }).filter({ hasText: /^Connected$/ }).waitFor({ timeout: T });

    await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Runs' }).click();
    await page.getByRole('button', { name: 'Start Fails once' }).click();
    const form = page.getByRole('form', { name: 'Start Fails once' });
    await form.getByLabel('Description').fill('try twice');
    await form.getByRole('button', { name: 'Start group task' }).click();
    await page.getByRole('heading', { level: 1, name: /Fails once/ }).waitFor({ timeout: T });

    const step = page.getByRole('listitem').filter({ has: page.getByRole('heading', { name: /^Step 1:/ }) });
    await step.getByRole('button', { name: 'Retry step' }).waitFor({ timeout: T });
    const runs = step.getByRole('table', { name: 'Runs of step 1' });
    // The first run arrives live (command 50), with how it ended.
    await page.getByText('Runs of step 1 (1)').click();
    await runs.getByRole('row').filter({ hasText: 'First run' }).getByText('Failed', { exact: true }).waitFor({ timeout: T });

    await step.getByRole('button', { name: 'Retry step' }).click();
    await runs.getByRole('row').filter({ hasText: 'Retry' }).getByText('Finished', { exact: true }).waitFor({ timeout: T });
    const rows = runs.getByRole('row');
    assert.equal(await rows.count(), 3); // header, run 2, run 1: newest first
    assert.match(await rows.nth(1).innerText(), /^2\s+Retry\s+admin/);
    assert.match(await rows.nth(2).innerText(), /^1\s+First run\s+admin/);

    // The failed run's whole log, then with the time of each line.
    await runs.getByRole('button', { name: 'Open log of run 1' }).click();
    const log = step.getByLabel('Log of run 1 of step 1');
    await log.getByText(/Exit code: 3/).waitFor({ timeout: T });
    assert.equal(await log.innerText(), 'first try\nsomething broke\nExit code: 3\n');
    await step.getByLabel('Show the time of each line').check();
    await log.getByText(stamp).first().waitFor({ timeout: T });
    const lines = (await log.innerText()).trimEnd().split('\n');
    assert.equal(lines.length, 3);
    for (const line of lines) assert.match(line, stamp);
    assert.equal(lines.map((l) => l.slice(30)).join('\n'), 'first try\nsomething broke\nExit code: 3');
    await shot(page, 'step-runs');

    // Downloads as shown (with times), and the newest run's plain log.
    const [withTimes] = await Promise.all([
      page.waitForEvent('download'),
      runs.getByRole('button', { name: 'Download log of run 1' }).click(),
    ]);
    assert.match(withTimes.suggestedFilename(), /step-1-run-1\.log$/);
    const saved = readFileSync(await withTimes.path(), 'utf8');
    assert.equal(saved.split('\n').filter(Boolean).map((l) => l.slice(30)).join('\n'), 'first try\nsomething broke\nExit code: 3');
    const [plain] = await Promise.all([
      page.waitForEvent('download'),
      runs.getByRole('button', { name: 'Download log of run 2' }).click(),
    ]);
    assert.equal(readFileSync(await plain.path(), 'utf8'), 'second try\nall good\n');

    // A reload shows the same runs, loaded over HTTP.
    await page.reload();
    await page.getByRole('table', { name: 'Runs of step 1' }).getByRole('row').nth(2).waitFor({ timeout: T });
    assert.equal(await page.getByRole('table', { name: 'Runs of step 1' }).getByRole('row').count(), 3);
  });
});

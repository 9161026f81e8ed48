// Finding a run: the run list's filters live in the URL (reload and Back keep them), and the
// start page shows what runs, waits and failed across the categories one may see.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startServer, launchBrowser, shot, ADMIN_PASSWORD } from './harness.mjs';

const T = 20000;
let server;
let browser;
let page;

// SQL against the server's own database, with the settings of its .env.
function sql(statement) {
  const env = Object.fromEntries(
    readFileSync(join(server.dir, '.env'), 'utf8').split('\n').filter((l) => l.includes('=')).map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]),
  );
  return execFileSync('mariadb', ['--no-defaults', '-N', '-h', env.MARIADB_HOSTNAME, '-P', env.MARIADB_PORT, '-u', env.MARIADB_USERNAME,
    `-p${env.MARIADB_PASSWORD}`, env.MARIADB_DATABASE_NAME, '-e', statement], { encoding: 'utf8' }).trim();
}

const pad = (n) => String(n).padStart(2, '0');
const localSql = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}.000`;

// 40 runs of the Examples category an hour apart: every 4th failed, the others finished in
// 90 s, plus two that run and one paused; "nightly" is in the description of every 3rd.
function fillRuns(adminId) {
  const rows = [];
  const now = Date.now();
  for (let i = 0; i < 40; i++) {
    const started = new Date(now - (i + 1) * 3600e3);
    const status = i % 4 === 0 ? 4 : 1;
    const ended = status === 1 ? `'${localSql(new Date(started.getTime() + 90e3))}'` : "'0000-00-00 00:00:00'";
    const desc = (i % 3 === 0 ? 'nightly backup ' : 'manual report ') + i;
    rows.push(`(UUID(), '${adminId}', 'Examples', 'report', 'Report that writes files', '${desc}', 2, 2, ${status}, '[]', '${localSql(started)}', ${ended})`);
  }
  for (const [status, desc] of [[2, 'deploy in progress'], [2, 'second deploy'], [6, 'waiting for approval']]) {
    rows.push(`(UUID(), '${adminId}', 'Examples', 'approval', 'Approval with step inputs', '${desc}', 1, 2, ${status}, '[]', '${localSql(new Date(now - 60e3))}', '0000-00-00 00:00:00')`);
  }
  sql(`SET SESSION sql_mode = ''; INSERT INTO group_tasks (id, creator_user_id, category, group_id, group_name, description, current_tasks_step, number_of_steps, status, global_inputs, started_at, ended_at) VALUES ${rows.join(', ')}`);
}

const rowsOf = (p) => p.getByRole('table').first().locator('tbody tr');

describe('finding a run', () => {
  before(async () => {
    server = await startServer();
    browser = await launchBrowser();
    fillRuns(sql("SELECT id FROM users WHERE username = 'admin'"));
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    page = await context.newPage();
    page.on('pageerror', (e) => console.error('page error:', e.message));
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  it('opens on the overview of what runs, waits and failed', async () => {
    await page.goto(server.url + '/');
    await page.getByLabel('User name').fill('admin');
    await page.getByLabel('Password').fill(ADMIN_PASSWORD);
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.getByRole('heading', { name: 'Welcome, admin' }).waitFor({ timeout: T });
    const running = page.getByRole('region', { name: /^Running now/ });
    await running.getByRole('link', { name: 'Approval with step inputs' }).first().waitFor({ timeout: T });
    assert.equal(await running.getByRole('heading').textContent(), 'Running now (2)');
    const waiting = page.getByRole('region', { name: /^Waiting for input or paused/ });
    assert.equal(await waiting.getByRole('cell', { name: 'waiting for approval' }).count(), 1);
    // 40 hours of runs, every 4th failed: those of the last 7 days, newest first.
    const failed = page.getByRole('region', { name: /^Failed in the last 7 days/ });
    assert.equal(await failed.getByRole('heading').textContent(), 'Failed in the last 7 days (10)');
    assert.equal(await failed.locator('tbody tr').first().getByRole('cell', { name: 'nightly backup 0' }).count(), 1);
    assert.equal(await page.title(), 'Overview – Dashboard');
    await shot(page, 'home-overview');
  });

  it('filters the list, keeps the filters in the URL across reload and Back', async () => {
    await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Examples' }).click();
    await page.getByRole('heading', { name: 'Group tasks' }).waitFor({ timeout: T });
    await rowsOf(page).nth(4).waitFor({ timeout: T });
    assert.equal(await rowsOf(page).count(), 5);
    assert.match(await page.title(), /^Examples: group tasks/);
    // Ended time and duration of a finished run.
    const headers = await page.getByRole('table').first().getByRole('columnheader').allTextContents();
    assert.ok(headers.includes('Ended') && headers.includes('Duration'), headers.join());
    const finished = rowsOf(page).filter({ hasText: 'manual report 1' });
    await finished.waitFor({ timeout: T });
    assert.equal(await finished.getByRole('cell', { name: '1 min 30 s' }).count(), 1);

    const form = page.getByRole('form', { name: 'Filter group tasks' });
    await form.getByRole('checkbox', { name: 'Failed' }).check();
    await form.getByRole('checkbox', { name: 'Finished' }).check();
    await form.getByLabel('Description contains').fill('nightly');
    await form.getByLabel('Runs per page').selectOption('5');
    await form.getByRole('button', { name: 'Apply filters' }).click();
    // nightly: i = 0, 3, ..., 39 -> 14 runs, all failed or finished: 3 pages of 5.
    await page.getByText('Page 1 of 3').waitFor({ timeout: T });
    assert.match(page.url(), /#\/groups\/Examples\?status=1%2C4&q=nightly$/);
    for (const text of await rowsOf(page).allTextContents()) assert.match(text, /nightly backup/);

    await page.getByRole('button', { name: 'Next page' }).click();
    await page.getByText('Page 2 of 3').waitFor({ timeout: T });
    assert.match(page.url(), /page=2/);
    await shot(page, 'run-list-filters');

    await page.reload();
    await page.getByText('Page 2 of 3').waitFor({ timeout: T });
    const again = page.getByRole('form', { name: 'Filter group tasks' });
    assert.equal(await again.getByLabel('Description contains').inputValue(), 'nightly');
    assert.ok(await again.getByRole('checkbox', { name: 'Failed' }).isChecked());
    assert.ok(!(await again.getByRole('checkbox', { name: 'Running' }).isChecked()));

    await page.goBack();
    await page.getByText('Page 1 of 3').waitFor({ timeout: T });
    assert.equal(await page.getByRole('form', { name: 'Filter group tasks' }).getByLabel('Description contains').inputValue(), 'nightly');
    await page.goBack();
    // The plain list again: 43 runs, 9 pages, no filter set.
    await page.getByText('Page 1 of 9').waitFor({ timeout: T });
    assert.equal(await page.getByRole('form', { name: 'Filter group tasks' }).getByLabel('Description contains').inputValue(), '');

    // A run's page names the run in the tab title.
    await rowsOf(page).first().getByRole('link').click();
    await page.getByRole('heading', { level: 1, name: /Approval with step inputs/ }).waitFor({ timeout: T });
    await page.waitForFunction(() => document.title.includes('Approval with step inputs'), null, { timeout: T });
    assert.match(await page.title(), /^Approval with step inputs: .* – Examples – Dashboard$/);
  });
});

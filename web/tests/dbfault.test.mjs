// The console when the server cannot ask its database: a tab that reconnects while the sessions
// table is locked (a lock wait past the statement time limit) is told to try again later (close
// 1013) and keeps its user signed in, reconnecting with back-off until the database answers.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startServer, launchBrowser, shot, ADMIN_PASSWORD } from './harness.mjs';

const T = 20000;
let server;
let browser;

// Holds a write lock on the server's sessions table until release() (a session of its own).
function lockSessions() {
  const env = Object.fromEntries(
    readFileSync(join(server.dir, '.env'), 'utf8').split('\n').filter((l) => l.includes('=')).map((l) => l.split(/=(.*)/s).slice(0, 2)),
  );
  const client = spawn('mariadb', ['--no-defaults', '--unbuffered', '-h', env.MARIADB_HOSTNAME, '-P', env.MARIADB_PORT, '-u', env.MARIADB_USERNAME,
    `-p${env.MARIADB_PASSWORD}`, env.MARIADB_DATABASE_NAME], { stdio: ['pipe', 'pipe', 'inherit'] });
  client.stdin.write("LOCK TABLES user_sessions WRITE; SELECT 'locked';\n");
  const locked = new Promise((ok) => client.stdout.on('data', (d) => String(d).includes('locked') && ok()));
  return {
    locked,
    release: () => new Promise((ok) => { client.once('exit', ok); client.stdin.end('UNLOCK TABLES;\n'); }),
  };
}

describe('console with an unavailable database', () => {
  before(async () => {
    server = await startServer({ env: { MARIADB_STATEMENT_TIMEOUT_MS: '1000' } });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  it('reconnects instead of signing the user out, and recovers', async () => {
    const page = await (await browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
    page.on('pageerror', (e) => console.error('page error:', e.message));
    await page.goto(server.url + '/');
    await page.getByLabel('User name').fill('admin');
    await page.getByLabel('Password').fill(ADMIN_PASSWORD);
    await page.getByRole('button', { name: 'Sign in' }).click();
    const state = page.getByRole('status', { name: 'Connection state' });
    await state.filter({ hasText: /^Connected$/ }).waitFor({ timeout: T });

    const lock = lockSessions();
    await lock.locked;
    // The tab loses its connection (the server restarts) and comes back to a server whose
    // session lookups wait on the lock.
    await server.restart();
    await page.getByRole('alert').filter({ hasText: 'cannot reach its database' }).waitFor({ timeout: T });
    await state.filter({ hasText: 'reconnecting' }).waitFor({ timeout: T });
    // Several refused attempts later: still signed in, told once, and waiting longer each time.
    await page.waitForTimeout(4000);
    assert.equal(await page.getByRole('button', { name: 'Sign in' }).count(), 0);
    assert.equal(await page.getByRole('alert').filter({ hasText: 'cannot reach its database' }).count(), 1);
    await shot(page, 'dbfault-reconnecting');

    await lock.release();
    await state.filter({ hasText: /^Connected$/ }).waitFor({ timeout: 40000 });
    assert.equal(await page.getByRole('button', { name: 'Sign in' }).count(), 0);
    await shot(page, 'dbfault-recovered');
  });
});

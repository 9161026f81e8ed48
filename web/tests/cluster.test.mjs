// The console of a server that runs as one of several processes (REDIS_URL): while Redis is
// unavailable the header says the connection reaches this server only, and says "Connected"
// again once Redis is back.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startServer, launchBrowser, shot, freePort, signIn } from './harness.mjs';

const T = 20000;

// A private redis-server without persistence; start() again on the same port after stop().
function redis(port) {
  const dir = mkdtempSync(join(tmpdir(), 'console-redis-'));
  let child = null;
  return {
    url: `redis://127.0.0.1:${port}/0`,
    async start() {
      child = spawn('redis-server', ['--port', String(port), '--bind', '127.0.0.1', '--save', '', '--appendonly', 'no',
        '--dir', dir], { stdio: 'ignore' });
      await new Promise((r) => setTimeout(r, 300));
      assert.equal(child.exitCode, null, 'redis-server did not start');
    },
    async stop() {
      if (!child || child.exitCode !== null) return;
      const exited = new Promise((ok) => child.once('exit', ok));
      child.kill('SIGTERM');
      await exited;
    },
    async remove() {
      await this.stop();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

describe('console of one of several server processes', () => {
  let server;
  let browser;
  let store;
  before(async () => {
    store = redis(await freePort());
    await store.start();
    server = await startServer({ env: { REDIS_URL: store.url } });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
    await store?.remove();
  });

  it('says when the connection reaches this server only, and when it is shared again', async () => {
    const page = await (await browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
    page.on('pageerror', (e) => console.error('page error:', e.message));
    await signIn(page, server.url);
    const state = page.getByRole('status', { name: 'Connection state' });
    await state.filter({ hasText: /^Connected$/ }).waitFor({ timeout: T });

    await store.stop();
    await state.filter({ hasText: 'Connected (this server only)' }).waitFor({ timeout: T });
    assert.match(await state.getAttribute('title'), /cannot reach the other servers/);
    // Still signed in, and the page works on.
    assert.equal(await page.getByRole('button', { name: 'Sign in' }).count(), 0);
    await page.getByRole('link', { name: 'Users' }).click();
    await page.getByRole('heading', { name: 'Users' }).first().waitFor({ timeout: T });
    await shot(page, 'cluster-this-server-only');

    await store.start();
    await state.filter({ hasText: /^Connected$/ }).waitFor({ timeout: 30000 });
    assert.ok(!(await state.getAttribute('title')));
    await shot(page, 'cluster-shared-again');
  });
});

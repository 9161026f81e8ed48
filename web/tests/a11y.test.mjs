// The console for keyboard, screen-reader and phone users: axe-core on every page at desktop and
// phone width and in dark mode, focus on navigation, the skip link, Escape, the phone menu, and
// each page fetching its data once.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { startServer, launchBrowser, shot, checkAxe, root, ADMIN_PASSWORD } from './harness.mjs';

let server;
let browser;
let token;
let runUrl;
const T = 20000;
const desktop = { width: 1280, height: 800 };
const phone = { width: 390, height: 844 };

const pages = {
  overview: '#/',
  category: '#/groups/Examples',
  run: null, // set once a run exists
  users: '#/users',
  roles: '#/roles',
  management: '#/manage',
  notifications: '#/notifications',
  equipment: '#/equipment',
  profile: '#/profile',
  schedules: '#/groups/Examples/schedules',
};

async function signedInTab(viewport, colorScheme = 'light') {
  const context = await browser.newContext({ viewport, colorScheme });
  await context.addInitScript((t) => sessionStorage.setItem('dashboard.session', t), token);
  const page = await context.newPage();
  page.on('pageerror', (e) => console.error('page error:', e.message));
  return page;
}

// A page has loaded when its heading is there and nothing says "Loading…" any more.
async function settled(page) {
  await page.getByRole('heading', { level: 1 }).first().waitFor({ timeout: T });
  await page.getByRole('main').getByText(/^Loading…$/).waitFor({ state: 'detached', timeout: T }).catch(() => {});
  await page.getByRole('status', { name: 'Connection state' }).filter({ hasText: /^Connected$/ }).waitFor({ timeout: T });
  await page.waitForLoadState('networkidle');
}

async function open(page, hash) {
  await page.goto(server.url + '/' + hash);
  await settled(page);
}

const activeText = (page) => page.evaluate(() => `${document.activeElement.tagName}:${document.activeElement.textContent.trim()}`);

describe('accessibility', () => {
  before(async () => {
    server = await startServer();
    browser = await launchBrowser();
    const login = await fetch(server.url + '/v1/user/auth/login', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ Username: 'admin', Password: Buffer.from(ADMIN_PASSWORD).toString('base64') }),
    });
    token = (await login.json()).Session;
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  it('focuses the user name on the sign-in page, which axe finds clean in every mode', async () => {
    for (const [viewport, colorScheme] of [[desktop, 'light'], [phone, 'light'], [desktop, 'dark']]) {
      const page = await (await browser.newContext({ viewport, colorScheme })).newPage();
      await page.goto(server.url + '/');
      await page.getByRole('heading', { name: 'Dashboard sign-in' }).waitFor({ timeout: T });
      assert.equal(await page.evaluate(() => document.activeElement.name), 'username');
      await checkAxe(page, `sign-in (${viewport.width}px, ${colorScheme})`);
      if (colorScheme === 'dark') await shot(page, 'a11y-sign-in-dark');
      await page.context().close();
    }
  });

  it('moves focus to the heading on navigation; the skip link jumps to it; Escape closes a form', async () => {
    const page = await signedInTab(desktop);
    await open(page, '#/');
    await page.keyboard.press('Tab');
    assert.equal(await activeText(page), 'A:Skip to content');
    await page.keyboard.press('Enter');
    assert.match(await activeText(page), /^H1:Welcome, admin$/);
    assert.match(page.url(), /#\/$/);

    await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Users' }).click();
    await page.getByRole('heading', { level: 1, name: 'Users' }).waitFor({ timeout: T });
    await page.waitForFunction(() => document.activeElement?.tagName === 'H1', null, { timeout: T });
    assert.equal(await activeText(page), 'H1:Users');

    // Someone quicker than the page keeps their place: a field they went into as the page
    // appeared (before its effects ran) keeps the focus, and what they type lands there.
    await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Profile' }).click();
    await page.getByRole('heading', { level: 1, name: 'Profile' }).waitFor({ timeout: T });
    await page.evaluate(() => new MutationObserver((_, watch) => {
      const field = [...document.querySelectorAll('label')].find((l) => l.textContent.trim() === 'New user name')?.control;
      if (!field) return;
      watch.disconnect();
      field.focus();
    }).observe(document.body, { childList: true, subtree: true }));
    await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Users' }).click();
    await page.getByRole('heading', { level: 1, name: 'Users' }).waitFor({ timeout: T });
    await page.waitForTimeout(1200); // past every try to move the focus to the heading
    await page.keyboard.type('quick');
    assert.equal(await page.getByLabel('New user name').inputValue(), 'quick');
    await page.getByLabel('New user name').fill('');

    await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Examples' }).click();
    await page.waitForFunction(() => document.activeElement?.tagName === 'H1', null, { timeout: T });
    await page.getByRole('button', { name: 'Start Greeting with a global input' }).click();
    const form = page.getByRole('form', { name: 'Start Greeting with a global input' });
    await form.getByLabel('Description').fill('half typed');
    await page.keyboard.press('Escape');
    await form.waitFor({ state: 'detached', timeout: T });
    await page.context().close();
  });

  it('finds no axe violation on any page, at desktop and phone width and in dark mode', async () => {
    // A finished run for the run's page.
    const page = await signedInTab(desktop);
    await open(page, '#/groups/Examples');
    await page.getByRole('button', { name: 'Start Greeting with a global input' }).click();
    const form = page.getByRole('form', { name: 'Start Greeting with a global input' });
    await form.getByLabel('Description').fill('checked by axe');
    await form.getByLabel('Whom to greet').fill('Ada');
    await form.getByRole('button', { name: 'Start group task' }).click();
    await page.waitForURL(/\/task\//, { timeout: T });
    runUrl = '#' + page.url().split('#')[1];
    pages.run = runUrl;
    await page.locator('dl.facts').getByText('Finished').waitFor({ timeout: T });
    await page.context().close();

    for (const [viewport, colorScheme] of [[desktop, 'light'], [phone, 'light'], [desktop, 'dark']]) {
      const tab = await signedInTab(viewport, colorScheme);
      for (const [name, hash] of Object.entries(pages)) {
        await open(tab, hash);
        await checkAxe(tab, `${name} (${viewport.width}px, ${colorScheme})`);
        if (colorScheme === 'dark' && (name === 'run' || name === 'overview')) await shot(tab, `a11y-${name}-dark`);
      }
      await tab.context().close();
    }
  });

  it('folds the header into a menu at phone width', async () => {
    const page = await signedInTab(phone);
    await open(page, '#/');
    const menu = page.getByRole('button', { name: 'Menu' });
    const nav = page.getByRole('navigation', { name: 'Main' });
    assert.equal(await menu.getAttribute('aria-expanded'), 'false');
    assert.equal(await nav.isVisible(), false);
    await menu.click();
    assert.equal(await menu.getAttribute('aria-expanded'), 'true');
    await nav.getByRole('link', { name: 'Profile' }).waitFor({ timeout: T });
    assert.ok(await page.getByRole('button', { name: 'Sign out' }).isVisible());
    await checkAxe(page, 'the open phone menu');
    await page.screenshot({ path: join(root, 'docs/screenshots/phone-menu.png') });
    await shot(page, 'a11y-phone-menu');
    await nav.getByRole('link', { name: 'Profile' }).click();
    await page.getByRole('heading', { level: 1, name: 'Profile' }).waitFor({ timeout: T });
    // The menu folds once the new page is there (a render after the heading's).
    await page.waitForFunction(() => document.querySelector('button[aria-expanded]')?.getAttribute('aria-expanded') === 'false',
      null, { timeout: T });
    await nav.waitFor({ state: 'hidden', timeout: T });
    // Desktop width has no menu button: the navigation is always there.
    await page.setViewportSize(desktop);
    assert.equal(await menu.isVisible(), false);
    assert.ok(await nav.isVisible());
    await page.context().close();
  });

  it('fetches each page\'s data once when it loads, and again after a reconnect', async () => {
    const page = await signedInTab(desktop);
    const seen = [];
    page.on('request', (r) => {
      const u = new URL(r.url());
      if (u.pathname.startsWith('/v1/')) seen.push(r.method() + ' ' + u.pathname + u.search);
    });
    for (const [name, hash] of Object.entries(pages)) {
      seen.length = 0;
      await open(page, hash);
      await page.waitForTimeout(300);
      const twice = seen.filter((x, i) => seen.indexOf(x) !== i);
      assert.deepEqual(twice, [], `${name} fetched twice: ${seen.join(', ')}`);
    }
    // A lost connection still reloads the page's data once it is back.
    await open(page, '#/');
    seen.length = 0;
    await server.restart(200);
    await page.getByRole('status', { name: 'Connection state' }).filter({ hasText: /^Connected$/ }).waitFor({ timeout: 30000 });
    await page.waitForLoadState('networkidle');
    assert.ok(seen.includes('GET /v1/runs/overview'), `no reload after the reconnect: ${seen.join(', ')}`);
    await page.context().close();
  });
});

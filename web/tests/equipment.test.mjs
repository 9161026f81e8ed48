// Machines and equipment documentation against a fake inventory service.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startServer, launchBrowser, shot, ADMIN_PASSWORD, fakeInventory, PNG } from './harness.mjs';

let inventory;
let server;
let browser;
let page;
const T = 20000;

describe('equipment', () => {
  before(async () => {
    inventory = await fakeInventory();
    server = await startServer({ env: { OSTREL_API_BASE: inventory.url, OSTREL_API_TOKEN: 'inventory-token' } });
    browser = await launchBrowser();
    page = await (await browser.newContext({ viewport: { width: 1280, height: 900 } })).newPage();
    page.on('pageerror', (e) => console.error('page error:', e.message));
    await page.goto(server.url + '/');
    await page.getByLabel('User name').fill('admin');
    await page.getByLabel('Password').fill(ADMIN_PASSWORD);
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Equipment' }).click();
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
    await inventory?.close();
  });

  it('lists the machines of a location with its filters', async () => {
    await page.getByLabel('Location').fill('5');
    await page.getByRole('button', { name: 'Show machines' }).click();
    await page.getByRole('cell', { name: 'Drill press' }).waitFor({ timeout: T });
    assert.ok(await page.getByRole('cell', { name: 'Lathe' }).isVisible());
    await page.getByLabel('Without parts (ids, comma-separated)').fill('8');
    await page.getByRole('button', { name: 'Show machines' }).click();
    await page.getByRole('cell', { name: 'Drill press' }).waitFor({ state: 'detached', timeout: T });
    assert.ok(await page.getByRole('cell', { name: 'Lathe' }).isVisible());
  });

  it('creates a documentation entry with an image, lists and shows it, edits it', async () => {
    await page.getByLabel('Stock item id').fill('42');
    await page.getByRole('button', { name: 'Open documentation' }).click();
    await page.getByText('This stock item has no documentation yet.').waitFor({ timeout: T });
    assert.ok(await page.getByRole('img', { name: 'Thumbnail of stock item 42' }).evaluate((img) => img.complete && img.naturalWidth === 8));
    await page.getByRole('button', { name: 'New documentation' }).click();
    const form = page.getByRole('form', { name: 'New documentation' });
    await form.getByLabel('Title').fill('Oil change');
    await form.getByLabel('Type').fill('2');
    await form.getByLabel('Description of note 1').fill('Drain the old oil first.');
    const file = join(server.dir, 'note.png');
    writeFileSync(file, PNG);
    await form.getByLabel('Image of note 1').setInputFiles(file);
    await form.getByRole('button', { name: 'Create documentation' }).click();
    const entry = page.getByRole('article', { name: 'Oil change' });
    await entry.waitFor({ timeout: T });
    assert.ok(await entry.getByText('Drain the old oil first.').isVisible());
    const img = entry.getByRole('img', { name: 'Image of note 1' });
    await img.waitFor({ timeout: T });
    assert.ok(await img.evaluate((i) => new Promise((ok) => (i.complete ? ok(i.naturalWidth === 8) : (i.onload = () => ok(i.naturalWidth === 8))))));
    await shot(page, 'equipment');

    await entry.getByRole('button', { name: 'Edit Oil change' }).click();
    const edit = page.getByRole('form', { name: 'Edit Oil change' });
    await edit.getByLabel('Title').fill('Oil change, yearly');
    await edit.getByRole('button', { name: 'Save documentation' }).click();
    const edited = page.getByRole('article', { name: 'Oil change, yearly' });
    await edited.waitFor({ timeout: T });
    // The image was kept by its name.
    await edited.getByRole('img', { name: 'Image of note 1' }).waitFor({ timeout: T });
    // An entry can be read on its own page.
    await edited.getByRole('link', { name: 'Oil change, yearly' }).click();
    // Only the entry's own page has the way back; the list's article matches the text below too.
    await page.getByRole('link', { name: '← All documentation of stock item 42' }).waitFor({ timeout: T });
    const single = page.getByRole('article', { name: 'Oil change, yearly' });
    await single.getByText('Drain the old oil first.').waitFor({ timeout: T });
    assert.equal(await page.getByRole('article').count(), 1);
    await page.getByRole('link', { name: '← All documentation of stock item 42' }).click();
    await page.getByRole('button', { name: 'Edit Oil change, yearly' }).waitFor({ timeout: T });
  });

  it('says so when the inventory service does not know a stock item', async () => {
    await page.getByLabel('Stock item id').fill('7');
    await page.getByRole('button', { name: 'Open documentation' }).click();
    await page.getByText('The inventory service does not know this stock item.').waitFor({ timeout: T });
  });

  it('says what is wrong with a new entry and keeps the form', async () => {
    await page.getByLabel('Stock item id').fill('42');
    await page.getByRole('button', { name: 'Open documentation' }).click();
    await page.getByRole('button', { name: 'New documentation' }).click();
    const form = page.getByRole('form', { name: 'New documentation' });
    for (const [title, type, message] of [
      ['Belts', '0', 'The type “0” is not allowed: it is a whole number from 1 to 255.'],
      ['Belts', '2.5', 'The type “2.5” is not allowed'],
      ['  ', '2', 'Enter a title.'],
    ]) {
      await form.getByLabel('Title').fill(title);
      await form.getByLabel('Type').fill(type);
      await form.getByRole('button', { name: 'Create documentation' }).click();
      await form.getByRole('alert').filter({ hasText: message }).waitFor({ timeout: T });
    }
    await form.getByLabel('Title').fill('Belts');
    await form.getByRole('button', { name: 'Create documentation' }).click();
    await page.getByRole('status').filter({ hasText: 'The documentation “Belts” was created.' }).waitFor({ timeout: T });
    await page.getByRole('article', { name: 'Belts' }).waitFor({ timeout: T });
  });
});

// The inventory service as the server meets it when it is missing, failing, silent or gone.
describe('equipment without a working inventory service', () => {
  let stub;
  let mode = 'error'; // error: answers 503; silent: never answers
  let configured;
  let unconfigured;
  let tab;
  const held = [];
  before(async () => {
    const { createServer } = await import('node:http');
    stub = createServer((req, res) => {
      if (mode === 'silent') return held.push(res);
      res.writeHead(503, { 'Content-Type': 'application/json' });
      res.end('{}');
    });
    await new Promise((ok) => stub.listen(0, '127.0.0.1', ok));
    configured = await startServer({
      env: { OSTREL_API_BASE: `http://127.0.0.1:${stub.address().port}`, OSTREL_API_TOKEN: 'inventory-token', OSTREL_API_TIMEOUT_MS: '1500' },
    });
    unconfigured = await startServer({ env: { OSTREL_API_BASE: '', OSTREL_API_TOKEN: '' } });
    browser = await launchBrowser();
    tab = await (await browser.newContext({ viewport: { width: 1280, height: 900 } })).newPage();
    tab.on('pageerror', (e) => console.error('page error:', e.message));
  });
  after(async () => {
    await browser?.close();
    for (const r of held) r.destroy();
    await configured?.stop();
    await unconfigured?.stop();
    await new Promise((ok) => (stub.listening ? stub.close(ok) : ok()));
  });
  async function openStockItem(srv, id) {
    await tab.goto(srv.url + '/');
    if (await tab.getByLabel('User name').count()) {
      await tab.getByLabel('User name').fill('admin');
      await tab.getByLabel('Password').fill(ADMIN_PASSWORD);
      await tab.getByRole('button', { name: 'Sign in' }).click();
    }
    await tab.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Equipment' }).click();
    await tab.getByLabel('Stock item id').fill(id);
    await tab.getByRole('button', { name: 'Open documentation' }).click();
  }
  const unreachable = /the inventory service is not configured, or it does not answer \(either the server setting OSTREL_API_BASE is empty, or the service refused the connection\)/;

  it('says that no inventory service may be configured', async () => {
    await openStockItem(unconfigured, '42');
    await tab.getByRole('alert').filter({ hasText: unreachable }).waitFor({ timeout: T });
    await shot(tab, 'equipment-not-configured');
    await tab.getByLabel('Location').fill('5');
    await tab.getByRole('button', { name: 'Show machines' }).click();
    await tab.getByRole('region', { name: 'Machines' }).getByRole('alert').filter({ hasText: unreachable }).waitFor({ timeout: T });
  });

  it('says when the service answers with an error, or does not answer, and that it is waiting meanwhile', async () => {
    mode = 'error';
    await openStockItem(configured, '42');
    await tab.getByRole('alert').filter({ hasText: 'The inventory service answered with status 503: it failed; no documentation is shown.' }).waitFor({ timeout: T });
    mode = 'silent';
    await tab.getByLabel('Stock item id').fill('43');
    await tab.getByRole('button', { name: 'Open documentation' }).click();
    await tab.getByRole('status').filter({ hasText: 'Asking the server and the inventory service…' }).waitFor({ timeout: T });
    await tab.getByRole('alert').filter({ hasText: /the inventory service did not answer within \d+ s, so the server gave up\. It is configured, but slow or stuck/ }).waitFor({ timeout: T });
    await shot(tab, 'equipment-not-answering');
    // Gone altogether: the connection is refused at once, which the server answers as it answers
    // a missing configuration.
    for (const r of held.splice(0)) r.destroy();
    await new Promise((ok) => stub.close(ok));
    await tab.getByLabel('Stock item id').fill('44');
    await tab.getByRole('button', { name: 'Open documentation' }).click();
    await tab.getByRole('alert').filter({ hasText: unreachable }).waitFor({ timeout: T });
  });

  it('says what is wrong with a stock item id or a documentation entry', async () => {
    await openStockItem(unconfigured, 'abc');
    const card = tab.getByRole('region', { name: 'Documentation' });
    await card.getByRole('alert').filter({ hasText: '“abc” is not a stock item id: it is a number, such as 42.' }).waitFor({ timeout: T });
    await tab.getByLabel('Stock item id').fill('');
    await tab.getByRole('button', { name: 'Open documentation' }).click();
    await card.getByRole('alert').filter({ hasText: 'Enter the id of a stock item, such as 42.' }).waitFor({ timeout: T });
  });
});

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
});

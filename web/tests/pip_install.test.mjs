// Installing Python packages from the console: pip's output while it runs, and why it failed.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startServer, launchBrowser, shot, ADMIN_PASSWORD } from './harness.mjs';

const T = 60000;

// A wheel of a one-module package, written with python3's zipfile (no network, no build tools).
const makeWheel = `
import os, sys, zipfile
name, ver = "consolepkg", "0.1"
files = {
    name + "/__init__.py": "VALUE = 1\\n",
    name + "-" + ver + ".dist-info/METADATA": "Metadata-Version: 2.1\\nName: " + name + "\\nVersion: " + ver + "\\n",
    name + "-" + ver + ".dist-info/WHEEL": "Wheel-Version: 1.0\\nGenerator: test\\nRoot-Is-Purelib: true\\nTag: py3-none-any\\n",
}
files[name + "-" + ver + ".dist-info/RECORD"] = "".join(k + ",,\\n" for k in files) + name + "-" + ver + ".dist-info/RECORD,,\\n"
with zipfile.ZipFile(os.path.join(sys.argv[1], name + "-" + ver + "-py3-none-any.whl"), "w") as z:
    for k, v in files.items():
        z.writestr(k, v)
`;

describe('Python package installation in the console', () => {
  let server;
  let browser;
  before(async () => {
    server = await startServer();
    browser = await launchBrowser();
    const wheels = join(server.dir, 'wheels');
    mkdirSync(wheels);
    execFileSync('python3', ['-c', makeWheel, wheels]);
    const local = `--no-index\n--find-links ${wheels}\n`;
    writeFileSync(join(server.dir, 'groupTasks/groups/requirements.txt'), `${local}consolepkg\n`);
    writeFileSync(join(server.dir, 'groupTasks/groups/greeting/requirements.txt'), `${local}not-a-local-package\n`);
  });
  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  it('shows pip\'s output while it runs and the reason of a failure', async () => {
    const page = await (await browser.newContext({ viewport: { width: 1280, height: 900 } })).newPage();
    page.on('pageerror', (e) => console.error('page error:', e.message));
    await page.goto(server.url + '/');
    await page.getByLabel('User name').fill('admin');
    await page.getByLabel('Password').fill(ADMIN_PASSWORD);
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.getByRole('navigation', { name: 'Main' }).getByRole('link', { name: 'Examples' }).click();

    // A group whose requirement is nowhere to be found: the card says why, in pip's words.
    const card = page.getByRole('article', { name: 'Greeting with a global input' });
    await page.getByRole('button', { name: 'Install Python packages of Greeting with a global input' }).click();
    await card.getByText('Installing the Python packages failed.').waitFor({ timeout: T });
    await card.getByText('Why: ERROR: No matching distribution found for not-a-local-package').waitFor({ timeout: T });
    const output = card.getByRole('log', { name: 'Installation output of Greeting with a global input' });
    assert.match(await output.innerText(), /Looking in links: .*wheels/);
    await page.getByRole('alert').filter({ hasText: 'Installing the Python packages of greeting failed: ERROR: No matching distribution found for not-a-local-package' }).waitFor({ timeout: T });
    await shot(page, 'install-group-failed');

    // The global requirements install; the output shows what pip did.
    await page.getByRole('button', { name: 'Install global Python packages' }).click();
    await page.getByRole('status').filter({ hasText: /^Global Python packages installed\.$/ }).waitFor({ timeout: T });
    await page.getByText('Installation output').first().waitFor({ timeout: T });
    const globalLog = page.getByRole('log', { name: 'Installation output of the global Python packages' });
    if (!(await globalLog.isVisible())) await page.getByText('Installation output').first().click();
    assert.match(await globalLog.innerText(), /Successfully installed consolepkg-0\.1/);
    await shot(page, 'install-global-finished');
  });
});

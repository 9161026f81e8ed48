// web/install.sh: the console's files go into the public folder without touching anybody else's.
import { it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { root } from './harness.mjs';

const script = join(root, 'web/install.sh');
const put = (path, text) => {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, text);
};
const run = (...args) => execFileSync(script, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });

it('installs and updates only the console\'s own files', () => {
  const dir = mkdtempSync(join(tmpdir(), 'console-install-'));
  try {
    const pub = join(dir, 'public') + '/';
    put(join(pub, 'avatars/a.png'), 'avatar');
    put(join(pub, 'grouptasks/t1/f.csv'), 'published');
    put(join(pub, 'assets/site-logo.svg'), 'theirs');
    put(join(pub, 'index.html'), 'another front end');
    const v1 = join(dir, 'v1');
    put(join(v1, 'index.html'), 'console 1');
    put(join(v1, 'assets/console-1.js'), 'js 1');
    run('console', pub, v1);
    // An index.html the console did not install stays; its own files arrive.
    assert.equal(readFileSync(join(pub, 'index.html'), 'utf8'), 'another front end');
    assert.equal(readFileSync(join(pub, 'assets/console-1.js'), 'utf8'), 'js 1');
    assert.deepEqual(readFileSync(join(pub, '.console-files'), 'utf8').trim().split('\n'), ['assets/console-1.js']);

    rmSync(join(pub, 'index.html'));
    const v2 = join(dir, 'v2');
    put(join(v2, 'index.html'), 'console 2');
    put(join(v2, 'assets/console-2.js'), 'js 2');
    run('console', pub, v2);
    assert.equal(readFileSync(join(pub, 'index.html'), 'utf8'), 'console 2');
    assert.deepEqual(readdirSync(join(pub, 'assets')).sort(), ['console-2.js', 'site-logo.svg']);
    assert.equal(readFileSync(join(pub, 'avatars/a.png'), 'utf8'), 'avatar');
    assert.equal(readFileSync(join(pub, 'grouptasks/t1/f.csv'), 'utf8'), 'published');

    // Its own index.html is replaced by the next version.
    const v3 = join(dir, 'v3');
    put(join(v3, 'index.html'), 'console 3');
    run('console', pub, v3);
    assert.equal(readFileSync(join(pub, 'index.html'), 'utf8'), 'console 3');
    assert.ok(!existsSync(join(pub, 'assets/console-2.js')));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

it('installs the example groups only into a groups folder without a group', () => {
  const dir = mkdtempSync(join(tmpdir(), 'console-examples-'));
  try {
    const empty = join(dir, 'empty') + '/';
    put(join(empty, 'requirements.txt'), '');
    run('examples', empty);
    for (const g of ['greeting', 'approval', 'report', 'long-run']) assert.ok(existsSync(join(empty, g, 'index.json')), g);
    assert.equal(JSON.parse(readFileSync(join(empty, 'approval/index.json'), 'utf8')).category, 'Examples');

    const used = join(dir, 'used') + '/';
    put(join(used, 'mine/index.json'), '{"category": "Mine"}');
    run('examples', used);
    assert.deepEqual(readdirSync(used), ['mine']);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

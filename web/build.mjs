// Bundles the console into dist/: index.html, one JavaScript module, one style sheet and the
// icon, named by content hash so that browsers never run a stale bundle after an update.
// index.html holds no inline script, style or data: URL: the server sends the console with a
// policy that allows scripts, styles and images from its own origin only.
// Each file also gets a .gz copy (zlib level 9), which the server sends as it is to browsers
// that take gzip, so nothing of the console is compressed while serving.
import { build } from 'esbuild';
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { gzipSync } from 'node:zlib';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const out = process.argv[2] || join(here, 'dist');

const result = await build({
  entryPoints: [join(here, 'src/main.js')],
  bundle: true,
  format: 'esm',
  minify: true,
  sourcemap: false,
  target: ['chrome110', 'firefox110', 'safari16'],
  write: false,
  legalComments: 'none',
});
const js = result.outputFiles[0].contents;
const css = readFileSync(join(here, 'src/style.css'));
const hash = (b) => createHash('sha256').update(b).digest('hex').slice(0, 12);
const jsName = `assets/console-${hash(js)}.js`;
const cssName = `assets/console-${hash(css)}.css`;
const icon = readFileSync(join(here, 'src/icon.svg'));
const iconName = `assets/icon-${hash(icon)}.svg`;

rmSync(out, { recursive: true, force: true });
mkdirSync(join(out, 'assets'), { recursive: true });
writeFileSync(join(out, jsName), js);
writeFileSync(join(out, cssName), css);
writeFileSync(join(out, iconName), icon);
const html = readFileSync(join(here, 'src/index.html'), 'utf8')
  .replace('%SCRIPT%', '/' + jsName)
  .replace('%STYLE%', '/' + cssName)
  .replace('%ICON%', '/' + iconName);
if (/<script(?![^>]*\ssrc=)|<style|\sstyle=|\son[a-z]+=|data:/i.test(html)) {
  throw new Error('build-web: index.html must not hold inline scripts, styles, handlers or data: URLs');
}
writeFileSync(join(out, 'index.html'), html);
// Written after their files, so that no copy is older than what it compresses; a file that
// gzip would not make smaller gets none.
for (const name of ['index.html', jsName, cssName, iconName]) {
  const plain = readFileSync(join(out, name));
  const packed = gzipSync(plain, { level: 9 });
  if (packed.length < plain.length) writeFileSync(join(out, name + '.gz'), packed);
}
console.log(`build-web: ${out}: index.html, ${jsName}, ${cssName}, ${iconName}`);

#!/usr/bin/env node
// Copies the browser libraries that the admin page loads from node_modules into
// static/vendor/ (which the build embeds), draws the blank video Plyr swaps in when a
// player closes (with ffmpeg), and writes static/vendor/manifest.json.
//
// Layout: static/vendor/npm/<package>@<version>/<path inside the package>, so the
// same relative key names the file on a CDN that serves npm packages under "/npm/":
//   local:  <admin base>/vendor/<key>
//   CDN:    <CDN origin>/<key>
//
// manifest.json: {"version":1, "files": {"<key>": "sha384-<base64>", ...}} for every
// script and style sheet copied, the digest taken from the copied bytes. When an
// administrator sets a CDN origin, the server rewrites index.html with it: every
// attribute value "vendor/<key>" (src= or href=) that the manifest lists becomes
// "<origin>/<key>" followed by integrity="<digest>" crossorigin="anonymous", and the
// meta element <meta name="vorna-cdn-origin" content=""> gets the origin as content.
// Files loaded later by scripts go through VornaVendor (js/common.js), which reads the
// same meta element and this manifest.
//
// Usage: node scripts/vendor-sync.js [--check]   (--check: verify, copy nothing)
'use strict';
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');

const root = path.resolve(__dirname, '..');
const nodeModules = path.join(root, 'node_modules');
const outDir = path.join(root, 'static', 'vendor');

// package -> exact version and the files the page needs (globs: a trailing "/" copies
// a whole tree). Licence files are listed explicitly; a package that ships none gets
// the licence text of the project it comes from (see licenceFrom).
const PACKAGES = [
  { name: '@xterm/xterm', version: '5.5.0', files: ['lib/xterm.js', 'css/xterm.css', 'LICENSE'] },
  { name: '@xterm/addon-fit', version: '0.10.0', files: ['lib/addon-fit.js', 'LICENSE'] },
  // The serialize add-on is published without a licence file; it is MIT-licensed
  // (package.json) by the same xterm.js authors, so their licence text goes with it.
  { name: '@xterm/addon-serialize', version: '0.13.0', files: ['lib/addon-serialize.js'],
    licenceFrom: { name: '@xterm/addon-fit', file: 'LICENSE' } },
  { name: 'monaco-editor', version: '0.52.2', files: ['min/vs/', 'LICENSE', 'ThirdPartyNotices.txt'] },
  { name: 'heic2any', version: '0.0.4', files: ['dist/heic2any.min.js', 'LICENSE.md'] },
  { name: 'plyr', version: '3.7.8', files: ['dist/plyr.min.js', 'dist/plyr.css', 'dist/plyr.svg', 'LICENSE.md'] },
  { name: 'wavesurfer.js', version: '7.8.6', files: ['dist/wavesurfer.min.js', 'dist/plugins/', 'LICENSE'],
    filter: (rel) => !rel.startsWith('dist/plugins/') || rel.endsWith('.min.js') },
];

// Plyr swaps this video in when a player is closed or switched, to release the
// previous source; its package does not ship one, so a one-second black 16 × 16 clip
// is drawn here with ffmpeg (bit-exact, so every build makes the same bytes).
const BLANK_VIDEO = 'npm/plyr@3.7.8/dist/blank.mp4';

function makeBlankVideo(dst) {
  if (fs.existsSync(dst) && fs.statSync(dst).size > 0) return;
  const { spawnSync } = require('child_process');
  fs.mkdirSync(path.dirname(dst), { recursive: true });
  const tmp = dst + '.tmp';
  const r = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', 'color=c=black:s=16x16:r=1:d=1',
    '-c:v', 'libx264', '-threads', '1', '-pix_fmt', 'yuv420p', '-movflags', '+faststart', '-fflags', '+bitexact',
    '-map_metadata', '-1', '-f', 'mp4', '-y', tmp], { encoding: 'utf8', timeout: 60000 });
  if (r.error || r.status !== 0) {
    try { fs.unlinkSync(tmp); } catch (_) { /* nothing written */ }
    fail('could not draw the blank video with ffmpeg: ' + (r.error ? r.error.message : r.stderr.trim()));
  }
  fs.renameSync(tmp, dst);
}

function fail(msg) {
  process.stderr.write('vendor-sync: ' + msg + '\n');
  process.exit(1);
}

function listTree(dir) {
  const out = [];
  for (const ent of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, ent.name);
    if (ent.isDirectory()) out.push(...listTree(p));
    else if (ent.isFile()) out.push(p);
  }
  return out;
}

function sri(buf) {
  return 'sha384-' + crypto.createHash('sha384').update(buf).digest('base64');
}

function main() {
  const check = process.argv.includes('--check');
  const plan = []; // {src, key}
  for (const pkg of PACKAGES) {
    const pkgDir = path.join(nodeModules, pkg.name);
    let meta;
    try {
      meta = JSON.parse(fs.readFileSync(path.join(pkgDir, 'package.json'), 'utf8'));
    } catch (e) {
      fail(`${pkg.name} is not installed (run npm ci): ${e.message}`);
    }
    if (meta.version !== pkg.version) fail(`${pkg.name} is ${meta.version}, expected ${pkg.version}`);
    const prefix = `npm/${pkg.name}@${pkg.version}/`;
    for (const f of pkg.files) {
      const src = path.join(pkgDir, f);
      const files = f.endsWith('/') ? listTree(src) : [src];
      for (const s of files) {
        const rel = path.relative(pkgDir, s).split(path.sep).join('/');
        if (pkg.filter && !pkg.filter(rel)) continue;
        if (!fs.existsSync(s)) fail(`${pkg.name}: missing ${rel}`);
        plan.push({ src: s, key: prefix + rel });
      }
    }
    if (pkg.licenceFrom) {
      const s = path.join(nodeModules, pkg.licenceFrom.name, pkg.licenceFrom.file);
      if (!fs.existsSync(s)) fail(`${pkg.name}: licence source ${s} missing`);
      plan.push({ src: s, key: prefix + 'LICENSE' });
    }
  }

  const manifest = { version: 1, files: {} };
  let bytes = 0;
  for (const { src, key } of plan) {
    const buf = fs.readFileSync(src);
    bytes += buf.length;
    if (/\.(js|css)$/.test(key)) manifest.files[key] = sri(buf);
    if (check) continue;
    const dst = path.join(outDir, ...key.split('/'));
    fs.mkdirSync(path.dirname(dst), { recursive: true });
    // Skip identical files so a re-run does not touch timestamps (and the build).
    if (fs.existsSync(dst) && fs.readFileSync(dst).equals(buf)) continue;
    const tmp = dst + '.tmp';
    fs.writeFileSync(tmp, buf);
    fs.renameSync(tmp, dst);
  }
  const sorted = { version: 1, files: {} };
  for (const k of Object.keys(manifest.files).sort()) sorted.files[k] = manifest.files[k];
  const text = JSON.stringify(sorted, null, 1) + '\n';
  const manifestPath = path.join(outDir, 'manifest.json');
  if (check) {
    let cur = '';
    try { cur = fs.readFileSync(manifestPath, 'utf8'); } catch (_) { /* reported below */ }
    if (cur !== text) fail('static/vendor is out of date: run node scripts/vendor-sync.js');
    if (!fs.existsSync(path.join(outDir, ...BLANK_VIDEO.split('/')))) fail(`static/vendor has no ${BLANK_VIDEO}: run node scripts/vendor-sync.js`);
    process.stdout.write('vendor-sync: static/vendor is up to date\n');
    return;
  }
  fs.mkdirSync(outDir, { recursive: true });
  let cur = '';
  try { cur = fs.readFileSync(manifestPath, 'utf8'); } catch (_) { /* first run */ }
  if (cur !== text) {
    fs.writeFileSync(manifestPath + '.tmp', text);
    fs.renameSync(manifestPath + '.tmp', manifestPath);
  }
  const blank = path.join(outDir, ...BLANK_VIDEO.split('/'));
  makeBlankVideo(blank);
  // Drop files of earlier versions that are no longer planned.
  const wanted = new Set(plan.map((p) => path.join(outDir, ...p.key.split('/'))));
  wanted.add(manifestPath);
  wanted.add(blank);
  for (const f of listTree(outDir)) {
    if (!wanted.has(f)) fs.unlinkSync(f);
  }
  process.stdout.write(`vendor-sync: ${plan.length} files, ${(bytes / 1048576).toFixed(1)} MiB in static/vendor\n`);
}

main();

#!/usr/bin/env node
// Draws the application icons of the front-end: six icon sets (v1 … v6) of the nine
// built-in applications, and the neutral placeholder for the fnOS logo. Each picture is
// an SVG composed here from the glyphs in scripts/icons/ and a per-set tile style,
// rendered with rsvg-convert (librsvg2-bin) and encoded to WebP with cwebp (webp).
// Output: static/icons/apps/ (generated, never committed). Run by scripts/install-deps;
// files already newer than their inputs are kept.
//
//   node scripts/gen-icons.js [--force]
'use strict';

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '..');
const GLYPHS = path.join(__dirname, 'icons');
const OUT = path.join(ROOT, 'static', 'icons', 'apps');
const force = process.argv.includes('--force');

// Application picture → glyph file and tile colour.
const APPS = [
  { file: 'app-store.webp', glyph: 'app-store', color: '#3f8f62' },
  { file: 'proxy.webp', glyph: 'proxy', color: '#3b82f6' },
  { file: 'terminal.webp', glyph: 'terminal', color: '#2f9e44' },
  { file: 'files.webp', glyph: 'files', color: '#d29922' },
  { file: 'share.webp', glyph: 'share', color: '#db6d28' },
  { file: 'web.webp', glyph: 'web', color: '#14b8a6' },
  { file: 'tunnel.webp', glyph: 'tunnel', color: '#e25a9f' },
  { file: 'docker.webp', glyph: 'docker', color: '#2496ed' },
  { file: 'system-status.webp', glyph: 'system-status', color: '#6d6ff0' },
];

function hexRGB(hex) {
  const h = hex.replace('#', '');
  return [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16));
}
function mix(a, b, t) {
  const x = hexRGB(a);
  const y = hexRGB(b);
  return '#' + x.map((v, i) => Math.round(v + (y[i] - v) * t).toString(16).padStart(2, '0')).join('');
}
const lighter = (c, t) => mix(c, '#ffffff', t);
const darker = (c, t) => mix(c, '#000000', t);

// The inner elements of a glyph file (its <svg> wrapper dropped).
function glyphBody(name) {
  const text = fs.readFileSync(path.join(GLYPHS, `${name}.svg`), 'utf8');
  const m = text.match(/<svg[^>]*>([\s\S]*)<\/svg>/);
  if (!m) throw new Error(`glyph ${name}: no <svg> element`);
  return m[1].trim();
}

// A glyph drawn into the 256-unit tile: `size` units wide, centred.
// A filter goes on an outer group in tile units, so its blur is not scaled with the glyph.
function glyph(name, { size = 132, stroke = '#ffffff', width = 1.8, filter = '' } = {}) {
  const scale = size / 24;
  const off = (256 - size) / 2;
  const g = `<g transform="translate(${off} ${off}) scale(${scale})" fill="none" stroke="${stroke}" stroke-width="${width}"` +
    ` stroke-linecap="round" stroke-linejoin="round">${glyphBody(name)}</g>`;
  return filter ? `<g filter="url(#${filter})">${g}</g>` : g;
}

// The six tile styles: flat, soft gradient, glossy (drawn at 512 px), light outline,
// dark neon and round badge.
const STYLES = {
  v1: (a) => `<rect x="16" y="16" width="224" height="224" rx="52" fill="${a.color}"/>${glyph(a.glyph)}`,
  v2: (a) => `<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1">` +
    `<stop offset="0" stop-color="${lighter(a.color, 0.28)}"/><stop offset="1" stop-color="${darker(a.color, 0.18)}"/></linearGradient>` +
    `<filter id="s" filterUnits="userSpaceOnUse" x="0" y="0" width="256" height="256"><feGaussianBlur in="SourceAlpha" stdDeviation="4"/>` +
    `<feOffset dy="5" result="o"/><feFlood flood-color="#000" flood-opacity=".3"/><feComposite in2="o" operator="in"/>` +
    `<feMerge><feMergeNode/><feMergeNode in="SourceGraphic"/></feMerge></filter></defs>` +
    `<rect x="16" y="16" width="224" height="224" rx="56" fill="url(#g)"/>` +
    `<rect x="17.5" y="17.5" width="221" height="221" rx="54.5" fill="none" stroke="#fff" stroke-opacity=".22" stroke-width="3"/>` +
    glyph(a.glyph, { filter: 's' }),
  v3: (a) => `<defs><linearGradient id="g" x1="0" y1="0" x2="0" y2="1">` +
    `<stop offset="0" stop-color="${lighter(a.color, 0.35)}"/><stop offset=".55" stop-color="${a.color}"/><stop offset="1" stop-color="${darker(a.color, 0.3)}"/></linearGradient>` +
    `<linearGradient id="h" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#fff" stop-opacity=".55"/><stop offset="1" stop-color="#fff" stop-opacity="0"/></linearGradient>` +
    `<radialGradient id="r" cx=".5" cy="1.05" r=".6"><stop offset="0" stop-color="${lighter(a.color, 0.5)}" stop-opacity=".6"/><stop offset="1" stop-color="${a.color}" stop-opacity="0"/></radialGradient></defs>` +
    `<rect x="12" y="12" width="232" height="232" rx="60" fill="url(#g)"/>` +
    `<rect x="12" y="12" width="232" height="232" rx="60" fill="url(#r)"/>` +
    `<path d="M72 22h112c28 0 50 20 50 46v4c-40 26-88 38-134 38-32 0-58-6-78-14V68c0-26 22-46 50-46z" fill="url(#h)"/>` +
    `<rect x="13.5" y="13.5" width="229" height="229" rx="58.5" fill="none" stroke="${darker(a.color, 0.45)}" stroke-opacity=".5" stroke-width="3"/>` +
    glyph(a.glyph, { size: 128, width: 1.7 }),
  v4: (a) => `<rect x="18" y="18" width="220" height="220" rx="50" fill="#ffffff"/>` +
    `<rect x="21" y="21" width="214" height="214" rx="47" fill="${lighter(a.color, 0.9)}" stroke="${a.color}" stroke-width="6"/>` +
    glyph(a.glyph, { size: 124, stroke: darker(a.color, 0.12), width: 1.9 }),
  v5: (a) => `<defs><filter id="glow" filterUnits="userSpaceOnUse" x="0" y="0" width="256" height="256"><feGaussianBlur stdDeviation="6" result="b"/>` +
    `<feMerge><feMergeNode in="b"/><feMergeNode in="SourceGraphic"/></feMerge></filter>` +
    `<linearGradient id="g" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#1b2230"/><stop offset="1" stop-color="#0b0f17"/></linearGradient></defs>` +
    `<rect x="16" y="16" width="224" height="224" rx="48" fill="url(#g)"/>` +
    `<rect x="18" y="18" width="220" height="220" rx="46" fill="none" stroke="${a.color}" stroke-opacity=".55" stroke-width="4"/>` +
    glyph(a.glyph, { stroke: lighter(a.color, 0.25), width: 1.7, filter: 'glow' }),
  v6: (a) => `<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1">` +
    `<stop offset="0" stop-color="${lighter(a.color, 0.15)}"/><stop offset="1" stop-color="${darker(a.color, 0.25)}"/></linearGradient></defs>` +
    `<circle cx="128" cy="128" r="114" fill="url(#g)"/>` +
    `<circle cx="128" cy="128" r="94" fill="#ffffff" fill-opacity=".16"/>` +
    glyph(a.glyph, { size: 120, width: 2 }),
};
const SIZES = { v1: 256, v2: 256, v3: 512, v4: 256, v5: 256, v6: 256 };

function svg(body) {
  return `<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256">${body}</svg>\n`;
}

// The fnOS application's picture: a neutral grey tile, no third-party artwork.
function fnosPlaceholder() {
  return svg(`<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#94a3b8"/>` +
    `<stop offset="1" stop-color="#475569"/></linearGradient></defs>` +
    `<rect x="16" y="16" width="224" height="224" rx="54" fill="url(#g)"/>` + glyph('fnos-placeholder', { size: 128 }));
}

function tool(name) {
  try {
    execFileSync('sh', ['-c', `command -v ${name}`], { stdio: 'ignore' });
    return true;
  } catch (_) {
    return false;
  }
}

function newest(files) {
  return Math.max(...files.map((f) => fs.statSync(f).mtimeMs));
}

function render(svgText, px, target, tmp) {
  const base = path.join(tmp, path.basename(target, '.webp'));
  fs.writeFileSync(`${base}.svg`, svgText);
  execFileSync('rsvg-convert', ['-w', String(px), '-h', String(px), '-f', 'png', '-o', `${base}.png`, `${base}.svg`]);
  fs.mkdirSync(path.dirname(target), { recursive: true });
  execFileSync('cwebp', ['-quiet', '-q', '90', '-alpha_q', '100', `${base}.png`, '-o', target]);
}

function main() {
  for (const t of ['rsvg-convert', 'cwebp']) {
    if (!tool(t)) {
      console.error(`gen-icons: ${t} is missing (install librsvg2-bin and webp: scripts/install-deps)`);
      process.exit(1);
    }
  }
  const inputs = [__filename, ...fs.readdirSync(GLYPHS).map((f) => path.join(GLYPHS, f))];
  const since = newest(inputs);
  const jobs = [];
  for (const set of Object.keys(STYLES)) {
    for (const app of APPS) {
      jobs.push({ target: path.join(OUT, set, app.file), px: SIZES[set], svg: () => svg(STYLES[set](app)) });
    }
  }
  jobs.push({ target: path.join(OUT, 'fnlogo.webp'), px: 1254, svg: fnosPlaceholder });
  const todo = jobs.filter((j) => force || !fs.existsSync(j.target) || fs.statSync(j.target).mtimeMs < since);
  if (!todo.length) return;
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'vorna-icons-'));
  try {
    for (const j of todo) render(j.svg(), j.px, j.target, tmp);
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
  console.log(`gen-icons: ${todo.length} picture(s) written to ${path.relative(ROOT, OUT)}`);
}

main();

#!/usr/bin/env node
// Draws the six built-in desktop wallpapers and their 256×144 previews: each is an SVG
// of gradients and soft shapes composed here, rendered with rsvg-convert (librsvg2-bin)
// and encoded to lossy WebP with cwebp (webp).
// Output: static/wallpapers/ and static/wallpapers/.thumb/ (generated, never
// committed). Run by scripts/install-deps; files already there are kept.
//
//   node scripts/gen-wallpapers.js [--force]
'use strict';

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '..');
const OUT = path.join(ROOT, 'static', 'wallpapers');
const THUMBS = path.join(OUT, '.thumb');
const force = process.argv.includes('--force');

// file, size, palette (sky top → bottom, then three accents).
const WALLPAPERS = [
  { file: 'wallpaper-1.webp', w: 2048, h: 1152, sky: ['#0f2027', '#203a43', '#2c5364'], accents: ['#3fa7d6', '#59cd90', '#fac05e'] },
  { file: 'wallpaper-2.webp', w: 2048, h: 1152, sky: ['#2b1055', '#4b1d6b', '#d53369'], accents: ['#ff9a8b', '#ff6a88', '#ffd86f'] },
  { file: 'wallpaper-3.webp', w: 2048, h: 1152, sky: ['#e0eafc', '#cfdef3', '#a1c4fd'], accents: ['#6a82fb', '#fc5c7d', '#43cea2'] },
  { file: 'wallpaper-4_1.webp', w: 7680, h: 4320, sky: ['#141e30', '#243b55', '#3a6073'], accents: ['#4facfe', '#00f2fe', '#a18cd1'] },
  { file: 'wallpaper-5.webp', w: 3840, h: 2160, sky: ['#dfe9f3', '#c3d4e8', '#9fb8d8'], accents: ['#2f6fed', '#5b8def', '#ffffff'] },
  { file: 'wallpaper-6.webp', w: 3840, h: 2160, sky: ['#fceabb', '#c8e6a0', '#2f6b3a'], accents: ['#f8b500', '#7bb661', '#1e4d2b'] },
];

function svg(wp, w, h) {
  const [a, b, c] = wp.sky;
  const [x, y, z] = wp.accents;
  // Shapes are laid out on a 1600×900 design grid and scaled to the target size.
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}" viewBox="0 0 1600 900" preserveAspectRatio="xMidYMid slice">
  <defs>
    <linearGradient id="sky" x1="0" y1="0" x2="0.3" y2="1">
      <stop offset="0" stop-color="${a}"/><stop offset="0.55" stop-color="${b}"/><stop offset="1" stop-color="${c}"/>
    </linearGradient>
    <radialGradient id="glow" cx="0.72" cy="0.28" r="0.5">
      <stop offset="0" stop-color="${z}" stop-opacity="0.55"/><stop offset="1" stop-color="${z}" stop-opacity="0"/>
    </radialGradient>
    <linearGradient id="hill1" x1="0" y1="0" x2="1" y2="1">
      <stop offset="0" stop-color="${x}" stop-opacity="0.75"/><stop offset="1" stop-color="${y}" stop-opacity="0.35"/>
    </linearGradient>
    <linearGradient id="hill2" x1="1" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="${y}" stop-opacity="0.65"/><stop offset="1" stop-color="${c}" stop-opacity="0.9"/>
    </linearGradient>
  </defs>
  <rect width="1600" height="900" fill="url(#sky)"/>
  <rect width="1600" height="900" fill="url(#glow)"/>
  <circle cx="1150" cy="250" r="90" fill="${z}" fill-opacity="0.35"/>
  <path d="M0 620 C 300 520 520 700 820 600 S 1350 480 1600 560 L1600 900 L0 900 Z" fill="url(#hill1)"/>
  <path d="M0 740 C 260 660 600 820 900 730 S 1400 660 1600 720 L1600 900 L0 900 Z" fill="url(#hill2)"/>
</svg>`;
}

function render(wp, w, h, target) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'vorna-wallpaper-'));
  try {
    const src = path.join(tmp, 'in.svg');
    const png = path.join(tmp, 'out.png');
    fs.writeFileSync(src, svg(wp, w, h));
    execFileSync('rsvg-convert', ['-w', String(w), '-h', String(h), '-o', png, src], { stdio: 'inherit' });
    execFileSync('cwebp', ['-quiet', '-q', '82', '-m', '4', png, '-o', target], { stdio: 'inherit' });
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

fs.mkdirSync(THUMBS, { recursive: true });
for (const wp of WALLPAPERS) {
  const full = path.join(OUT, wp.file);
  const stem = wp.file.slice(0, wp.file.lastIndexOf('.'));
  const thumb = path.join(THUMBS, `${stem}256.webp`);
  if (force || !fs.existsSync(full)) render(wp, wp.w, wp.h, full);
  if (force || !fs.existsSync(thumb)) render(wp, 256, 144, thumb);
}

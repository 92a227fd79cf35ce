// The page as the server sends it when an administrator has set a CDN origin: every
// vendor address that the manifest lists points at the origin and carries its digest,
// and the page's meta element names the origin (see scripts/vendor-sync.js).
'use strict';

function escAttr(s) {
  return String(s).replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

function rewriteIndexForCdn(html, origin, files) {
  let out = html;
  for (const [key, sri] of Object.entries(files)) {
    for (const attr of ['src', 'href']) {
      const from = `${attr}="vendor/${key}"`;
      const to = `${attr}="${escAttr(origin)}/${key}" integrity="${sri}" crossorigin="anonymous"`;
      out = out.split(from).join(to);
    }
  }
  return out.replace('<meta name="vorna-cdn-origin" content="">', `<meta name="vorna-cdn-origin" content="${escAttr(origin)}">`);
}

function adminCSP(origin) {
  const cdn = origin ? ` ${origin}` : '';
  return [
    "default-src 'self'",
    `script-src 'self' 'unsafe-inline' 'unsafe-eval'${cdn}`,
    "worker-src 'self' blob:",
    `style-src 'self' 'unsafe-inline'${cdn}`,
    `font-src 'self'${cdn}`,
    "img-src 'self' data: blob: http: https:",
    "media-src 'self' blob:",
    "connect-src 'self' ws: wss:",
    'frame-src http: https:',
    "frame-ancestors 'self' https: http:",
  ].join('; ');
}

module.exports = { rewriteIndexForCdn, adminCSP };

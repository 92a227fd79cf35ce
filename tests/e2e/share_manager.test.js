// The share and web-site manager windows: the share dialog's checks in the browser,
// creating a link that lands on the clipboard, the list's path counts and states,
// toggling and deleting; the site list's count, creating and editing a site (an
// emptied default-page field sends an empty list); and the narrow layout.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const h = require('./lib/harness');
const { useVorna, adminClient } = require('./lib/setup');
const { signIn } = require('./lib/desktop');

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'vorna-e2e-shares-'));
for (const d of ['docs', 'pics', 'site']) fs.mkdirSync(path.join(home, d));
fs.writeFileSync(path.join(home, 'site', 'index.html'), '<h1>hi</h1>');
fs.writeFileSync(path.join(home, 'readme.txt'), 'hello');
const env = useVorna({ server: { setupPassword: h.PASSWORD, env: { HOME: home } } });
test.after(() => fs.rmSync(home, { recursive: true, force: true }));

async function desktop(viewport) {
  const context = await h.newContext(env.browser, env.server, viewport ? { viewport } : {});
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: env.server.url });
  const page = await h.newPage(context);
  await signIn(context, page, env.server);
  return { context, page };
}

const toasts = (page) => page.$$eval('body > .toast', (els) => els.map((e) => e.textContent));

test('share manager: checks, create and copy, states, toggle, delete', { skip: env.skip }, async () => {
  const { context, page } = await desktop();
  await page.evaluate(() => openDesktopApp('share'));
  await page.waitForFunction(() => document.getElementById('shareCount') && document.getElementById('shareCount').textContent === '0 个分享');
  assert.match(await page.locator('#shareTable tbody').textContent(), /暂无分享/);

  await page.click('#shNewButton');
  const dlg = page.locator('.dlg-card', { hasText: '创建分享' });
  await dlg.waitFor();
  const err = page.locator('#sh_err');
  const create = dlg.locator('.dlg-foot button', { hasText: '创建' });
  await create.click();
  assert.equal(await err.textContent(), '请至少填写一条分享路径');
  await page.fill('#sh_path', `\n  ${path.join(home, 'docs')}  \n\n`);
  await page.check('#sh_usepw');
  await create.click();
  assert.equal(await err.textContent(), '请设置访问密码');
  await page.fill('#sh_pw', 'abc');
  await create.click();
  assert.equal(await err.textContent(), '访问密码至少 4 位');
  await page.fill('#sh_pw', '');
  await page.uncheck('#sh_usepw');
  await page.check('#sh_useexp');
  await page.fill('#sh_exp', '2001-01-01T10:00');
  await create.click();
  assert.equal(await err.textContent(), '到期时间必须晚于当前时间');
  await page.uncheck('#sh_useexp');
  await create.click();
  await page.waitForFunction(() => [...document.querySelectorAll('body > .toast')].some((t) => t.textContent === '链接已复制'));
  await dlg.waitFor({ state: 'detached' });
  const clip = await page.evaluate(() => navigator.clipboard.readText());
  assert.match(clip, new RegExp(`^${env.server.url.replace(/\./g, '\\.')}/@share/[0-9a-f]{16}$`));
  await page.waitForFunction(() => document.getElementById('shareCount').textContent === '1 个分享');
  assert.match(await page.locator('#shareTable tbody tr').first().textContent(), /docs\s*\(目录\)/);

  // A link of three paths, made outside the page, after a reload.
  const api = await adminClient(env.server);
  await api('/shares', 'POST', { paths: ['docs', 'pics', 'readme.txt'].map((n) => path.join(home, n)), name: 'three', enabled: true });
  await page.evaluate(() => shReload());
  const three = page.locator('#shareTable tbody tr', { hasText: 'three' });
  await three.waitFor();
  assert.match(await three.textContent(), /\(3 个路径\)/);
  assert.equal(await three.locator('.sh-name').getAttribute('title'), ['docs', 'pics', 'readme.txt'].map((n) => path.join(home, n)).join(' | '));
  assert.equal(await three.locator('td[data-label="状态"]').textContent(), '有效');

  await three.locator('button', { hasText: '停用' }).click();
  await page.waitForFunction(() => [...document.querySelectorAll('#shareTable tbody tr')].some((r) => /three/.test(r.textContent) && /已停用/.test(r.textContent)));
  assert.ok((await toasts(page)).includes('已停用'));

  // Expired while enabled reads 已到期: the page's clock moves past the expiry.
  const soon = Math.floor(Date.now() / 1000) + 3600;
  await api('/shares', 'POST', { paths: [path.join(home, 'pics')], name: 'soon', enabled: true, use_expire: true, expire_at: soon });
  await page.clock.install({ time: (soon + 60) * 1000 });
  await page.evaluate(() => shReload());
  await page.waitForFunction(() => [...document.querySelectorAll('#shareTable tbody tr')].some((r) => /soon/.test(r.textContent) && /已到期/.test(r.textContent)));

  // The one-month preset keeps the time and clamps the day.
  const month = await page.evaluate(() => [new Date(2027, 0, 31, 10, 30), new Date(2028, 0, 31, 8, 5), new Date(2027, 4, 15, 23, 59)]
    .map((d) => shInputTime(shAddMonth(d.getTime()))));
  assert.deepEqual(month, ['2027-02-28T10:30', '2028-02-29T08:05', '2027-06-15T23:59']);

  await three.locator('button', { hasText: '删除' }).click();
  const confirm = page.locator('.dlg-card', { hasText: '删除分享' });
  await confirm.waitFor();
  assert.match(await confirm.textContent(), /确定删除分享「three」吗？链接将立即失效（文件本身不受影响）。/);
  await confirm.locator('.dlg-foot button', { hasText: '删除' }).click();
  await page.waitForFunction(() => document.getElementById('shareCount').textContent === '2 个分享');
  await h.screenshot(page, 'share-manager');
  await context.close();
});

test('site manager: count, create, edit with an emptied default-page list', { skip: env.skip }, async () => {
  const { context, page } = await desktop();
  const posts = [];
  page.on('request', (r) => { if (r.method() === 'POST' && /\/api\/websites$/.test(r.url())) posts.push(JSON.parse(r.postData())); });
  await page.evaluate(() => openDesktopApp('web'));
  await page.waitForFunction(() => document.getElementById('webCount') && document.getElementById('webCount').textContent === '0 个站点');
  await page.click('#wsNewButton');
  const dlg = page.locator('.dlg-card', { hasText: '新建站点' });
  await dlg.waitFor();
  await dlg.locator('input[name="id"]').fill('blog');
  await dlg.locator('input[name="root"]').fill(path.join(home, 'site'));
  await dlg.locator('textarea[name="domains"]').fill('a.example\n\n  b.example ');
  await dlg.locator('.dlg-foot button', { hasText: '创建' }).click();
  await page.waitForFunction(() => document.getElementById('webCount').textContent === '1 个站点');
  assert.ok((await toasts(page)).includes('站点已创建'));
  assert.deepEqual(posts[0], {
    id: 'blog', name: '', root_dir: path.join(home, 'site'), domains: ['a.example', 'b.example'],
    default_pages: ['index.html', 'index.htm'], allow_directory_listing: false, enabled: true,
  });
  const row = page.locator('#webTable tbody tr', { hasText: 'blog' });
  assert.equal(await row.locator('a').getAttribute('href'), `${env.server.url}/@web/blog/`);
  assert.equal(await row.locator('td[data-label="状态"]').textContent(), '运行中');
  const site = await fetch(`${env.server.url}/@web/blog/`);
  assert.match(await site.text(), /<h1>hi<\/h1>/);

  await row.locator('button', { hasText: '编辑' }).click();
  const edit = page.locator('.dlg-card', { hasText: '编辑站点' });
  await edit.waitFor();
  await edit.locator('input[name="name"]').fill('My blog');
  await edit.locator('textarea[name="default_pages"]').fill('');
  await edit.locator('.dlg-foot button', { hasText: '保存' }).click();
  await page.waitForFunction(() => /My blog/.test(document.querySelector('#webTable tbody').textContent));
  assert.deepEqual(posts[1].default_pages, []);
  assert.equal(posts[1].name, 'My blog');
  await h.screenshot(page, 'site-manager');
  await context.close();
});

test('at phone width the share list fits the screen', { skip: env.skip }, async () => {
  const api = await adminClient(env.server);
  await api('/shares', 'POST', { paths: [path.join(home, 'readme.txt')], name: 'a rather long share name for a phone screen', enabled: true });
  const { context, page } = await desktop({ width: 390, height: 844 });
  await page.evaluate(() => openDesktopApp('share'));
  await page.waitForFunction(() => document.getElementById('shareCount') && /个分享/.test(document.getElementById('shareCount').textContent) &&
    document.querySelector('#shareTable tbody tr td[data-label]'));
  const o = await h.overflow(page);
  assert.equal(o.pageScrolls, false);
  assert.deepEqual(o.elements, []);
  await h.screenshot(page, 'share-manager-phone');
  await context.close();
});

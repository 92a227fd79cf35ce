// The wizard renderer of application packages on the signed-in page: what it sends back
// (only changed answers, switches always, passwords only when typed or cleared), which
// answers block a step, the step bar and its buttons, the ways out, and package texts
// that are markup shown as text.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./lib/harness');
const { useVorna } = require('./lib/setup');
const { signIn } = require('./lib/desktop');

const env = useVorna({ server: { setupPassword: h.PASSWORD } });

const DLG = '.dlg-overlay .vra-wizard';
const MAIN = '.dlg-foot [data-action="next"]';

async function signedIn() {
  const context = await h.newContext(env.browser, env.server, { reducedMotion: 'reduce' });
  const page = await h.newPage(context);
  await signIn(context, page, env.server);
  await page.waitForFunction(() => window.Desktop && Desktop.loaded && window.VRAWizard);
  return { context, page };
}

// Opens the wizard; its outcome lands in window.__wizard ({ v }).
function start(page, options) {
  return page.evaluate((o) => {
    window.__wizard = null;
    VRAWizard.open(o).then((v) => { window.__wizard = { v }; });
  }, options);
}

const outcome = (page) => h.poll(() => page.evaluate(() => window.__wizard), { what: 'wizard outcome' }).then((x) => x.v);

const errors = (page) => page.$$eval('.vra-wizard-error', (els) => els.filter((e) => !e.hidden).map((e) => e.textContent));

const one = (items, extra = {}) => Object.assign({ steps: [{ items }] }, extra);

// Each case opens a wizard, acts on it and checks its outcome, the error lines that
// blocked it on the way, or both.
const CASES = [
  {
    name: 'an empty step list resolves at once with an empty object and opens no dialog',
    options: { steps: [] },
    act: async (page) => assert.equal(await page.$$eval('.dlg-overlay', (e) => e.length), 0),
    want: {},
  },
  {
    name: 'a single step shows no step bar nor summary and its button reads okText',
    options: one([{ type: 'text', field: 'a', label: 'A', initValue: 'x' }], { okText: '安装' }),
    act: async (page) => {
      assert.equal(await page.textContent(MAIN), '安装');
      assert.equal(await page.$eval('.vra-wizard-nav', (e) => e.children.length), 0);
      assert.equal(await page.textContent('.vra-wizard-summary'), '');
      assert.equal(await page.isVisible('.dlg-foot [data-action="back"]'), false);
      await page.click(MAIN);
    },
    want: { values: {} },
  },
  {
    name: 'numbers: 0 satisfies required, text that is no number is empty, 3.7 is sent as 3',
    options: one([
      { type: 'number', field: 'zero', label: '零', required: true },
      { type: 'number', field: 'junk', label: '坏值', required: true },
      { type: 'number', field: 'frac', label: '小数' },
    ]),
    act: async (page) => {
      await page.fill('[data-field="zero"] input', '0');
      await page.fill('[data-field="frac"] input', '3.7');
      await page.$eval('[data-field="junk"] input', (e) => { e.value = 'abc'; });
      await page.click(MAIN);
      assert.deepEqual(await errors(page), ['请填写「坏值」']);
      await page.fill('[data-field="junk"] input', '12');
      await page.click(MAIN);
    },
    want: { values: { zero: 0, junk: 12, frac: 3 } },
  },
  {
    name: 'a required masked default password must be typed when it is no stored value',
    options: one([{ type: 'password', field: 'pw', label: '密码', required: true, initValue: '__MASKED__' }], { maskedMeansStored: false }),
    act: async (page) => {
      await page.click(MAIN);
      assert.deepEqual(await errors(page), ['请填写「密码」']);
      assert.equal(await page.inputValue('[data-field="pw"] input[type=password]'), '');
      await page.fill('[data-field="pw"] input[type=password]', 's3cret');
      await page.click(MAIN);
    },
    want: { values: { pw: 's3cret' } },
  },
  {
    name: 'a stored password may stay empty and is then not sent',
    options: one([{ type: 'password', field: 'pw', label: '密码', required: true }], { values: { pw: '__MASKED__' }, maskedMeansStored: true }),
    act: async (page) => {
      assert.equal(await page.getAttribute('[data-field="pw"] input[type=password]', 'placeholder'), '已保存，留空表示不修改');
      assert.equal(await page.inputValue('[data-field="pw"] input[type=password]'), '');
      await page.click(MAIN);
    },
    want: { values: {} },
  },
  {
    name: 'ticking the clear box sends null even for a required password',
    options: one([{ type: 'password', field: 'pw', label: '密码', required: true }], { values: { pw: '__MASKED__' }, maskedMeansStored: true }),
    act: async (page) => {
      await page.check('.vra-wizard-clear input');
      await page.click(MAIN);
    },
    want: { values: { pw: null } },
  },
  {
    name: 'a switch is always sent; unchanged text, number, select, radio and checkbox answers are not',
    options: one([
      { type: 'switch', field: 'sw', label: '开关' },
      { type: 'text', field: 't', label: 'T', initValue: 'keep' },
      { type: 'number', field: 'n', label: 'N', initValue: 5 },
      { type: 'select', field: 's', label: 'S', initValue: 'b', options: [{ label: 'A', value: 'a' }, { label: '', value: 'b' }] },
      { type: 'radio', field: 'r', label: 'R', initValue: 'a', options: [{ label: 'A', value: 'a' }, { label: 'B', value: 'b' }] },
      { type: 'checkbox', field: 'c', label: 'C', initValue: ['y'], options: [{ label: 'X', value: 'x' }, { label: 'Y', value: 'y' }] },
      { type: 'checkbox', field: 'c2', label: 'C2', options: [{ label: 'X', value: 'x' }, { label: 'Y', value: 'y' }] },
    ]),
    act: async (page) => {
      // An option without a label shows its value.
      assert.equal(await page.$eval('[data-field="s"] select', (e) => e.options[2].textContent), 'b');
      await page.check('[data-field="c2"] input[value="y"]');
      await page.check('[data-field="c2"] input[value="x"]');
      await page.click(MAIN);
    },
    want: { values: { sw: false, c2: ['x', 'y'] } },
  },
  {
    name: 'a select whose starting value is no option starts on 请选择 and fails required',
    options: one([{ type: 'select', field: 's', label: '模式', required: true, initValue: 'gone', options: [{ label: '快', value: 'fast' }] }]),
    act: async (page) => {
      assert.equal(await page.$eval('[data-field="s"] select', (e) => e.selectedOptions[0].textContent), '请选择');
      await page.click(MAIN);
      assert.deepEqual(await errors(page), ['请填写「模式」']);
      await page.selectOption('[data-field="s"] select', 'fast');
      await page.click(MAIN);
    },
    want: { values: { s: 'fast' } },
  },
  {
    name: 'a pattern the browser cannot compile blocks the step, whatever the item says',
    options: one([{ type: 'text', field: 't', label: 'T', pattern: '[', message: '自定义', initValue: 'x' }]),
    act: async (page) => {
      await page.click(MAIN);
      assert.deepEqual(await errors(page), ['格式要求无法校验']);
      await page.press('[data-field="t"] input', 'Escape');
    },
    want: null,
  },
  {
    name: 'text rules: exact length, the item message, and a pattern that must match somewhere',
    options: one([
      { type: 'text', field: 'code', label: '代码', len: 4 },
      { type: 'text', field: 'host', label: '主机', pattern: '\\.test$', message: '请输入 .test 地址' },
      { type: 'text', field: 'name', label: '名字', min: 2, max: 3 },
    ]),
    act: async (page) => {
      await page.fill('[data-field="code"] input', 'abc');
      await page.fill('[data-field="host"] input', 'example.invalid');
      await page.fill('[data-field="name"] input', 'a');
      await page.click(MAIN);
      assert.deepEqual(await errors(page), ['长度必须是 4 个字符', '请输入 .test 地址', '至少需要 2 个字符']);
      await page.fill('[data-field="code"] input', 'abcd');
      await page.fill('[data-field="host"] input', 'app.test');
      await page.fill('[data-field="name"] input', '名字');
      await page.click(MAIN);
    },
    want: { values: { code: 'abcd', host: 'app.test', name: '名字' } },
  },
  {
    name: 'the last step checks every step again and brings back the first failing one',
    options: {
      okText: '完成',
      steps: [
        { stepTitle: '基本', items: [{ type: 'text', field: 'a', label: '甲', required: true }] },
        { items: [{ type: 'text', field: 'b', label: '乙', initValue: 'b' }] },
        { stepTitle: '最后', items: [{ type: 'tips', text: '提示' }, { type: 'switch', field: 'on', label: '启用', initValue: true }] },
      ],
    },
    act: async (page) => {
      const chips = () => page.$$eval('.vra-wizard-step', (els) => els.map((e) => [e.textContent, e.className.replace('vra-wizard-step', '').trim()]));
      assert.equal(await page.textContent(MAIN), '下一步');
      assert.equal(await page.textContent('.vra-wizard-summary'), '第 1 / 3 步');
      await page.click(MAIN);
      assert.deepEqual(await errors(page), ['请填写「甲」']);
      const a = await page.$('[data-field="a"] input');
      await a.fill('one');
      await page.click(MAIN);
      assert.deepEqual(await chips(), [['基本', 'is-done'], ['第 2 步', 'is-current'], ['最后', '']]);
      await page.click(MAIN);
      assert.equal(await page.textContent(MAIN), '完成');
      assert.equal(await page.textContent('.vra-wizard-summary'), '第 3 / 3 步');
      // Back twice keeps the answers.
      await page.click('.dlg-foot [data-action="back"]');
      await page.click('.dlg-foot [data-action="back"]');
      assert.equal(await page.inputValue('[data-field="a"] input'), 'one');
      await page.click(MAIN);
      await page.click(MAIN);
      // The answer of step 1 becomes empty while step 3 shows.
      await a.evaluate((e) => { e.value = ''; });
      await page.click(MAIN);
      assert.equal(await page.textContent('.vra-wizard-summary'), '第 1 / 3 步');
      assert.deepEqual(await errors(page), ['请填写「甲」']);
      await page.fill('[data-field="a"] input', 'two');
      await page.click(MAIN);
      await page.click(MAIN);
      await page.click(MAIN);
    },
    want: { values: { a: 'two', on: true } },
  },
  {
    name: 'the skip button ends the wizard as skipped',
    options: one([{ type: 'text', field: 'a', label: 'A', required: true }], { skipText: '稍后配置' }),
    act: (page) => page.click('.dlg-foot [data-action="skip"]'),
    want: { skipped: true },
  },
  {
    name: '取消 resolves with null',
    options: one([{ type: 'text', field: 'a', label: 'A' }]),
    act: (page) => page.click('.dlg-foot [data-action="cancel"]'),
    want: null,
  },
  {
    name: 'Escape resolves with null exactly as 取消 does',
    options: one([{ type: 'text', field: 'a', label: 'A' }]),
    act: (page) => page.keyboard.press('Escape'),
    want: null,
  },
];

test('the wizard table', async (t) => {
  if (env.skip) return t.skip(env.skip);
  const { context, page } = await signedIn();
  try {
    for (const c of CASES) {
      await t.test(c.name, async () => {
        await start(page, c.options);
        if (c.options.steps.length) await page.waitForSelector(DLG);
        await c.act(page);
        assert.deepEqual(await outcome(page), c.want);
        await page.waitForFunction(() => !document.querySelector('.dlg-overlay .vra-wizard'));
      });
    }
    assert.deepEqual(page.consoleErrors, []);
  } finally {
    await context.close();
  }
});

test('package texts are text; hints name the port field and bindings; phone width fits', async (t) => {
  if (env.skip) return t.skip(env.skip);
  const { context, page } = await signedIn();
  try {
    await page.evaluate(() => { window.__xss = 0; window.alert = () => { window.__xss++; }; });
    const bad = '<img src=x onerror=alert(1)>';
    await start(page, {
      title: '安装向导 · ' + bad,
      portField: 'port',
      bindings: { port: '服务访问端口', token: '原生进程环境变量 TOKEN' },
      steps: [{ stepTitle: bad, items: [
        { type: 'tips', text: bad },
        { type: 'number', field: 'port', label: bad, help: bad, initValue: 8080 },
        { type: 'text', field: 'token', label: '令牌', placeholder: bad },
        { type: 'radio', field: 'r', label: 'R', options: [{ label: bad, value: 'v' }] },
      ] }, { items: [{ type: 'select', field: 'none', label: '无选项' }] }],
    });
    await page.waitForSelector(DLG);
    assert.equal(await page.textContent('.dlg-overlay .dlg-head h3'), '安装向导 · ' + bad);
    assert.equal(await page.textContent('.vra-wizard-title'), bad);
    assert.equal(await page.textContent('.vra-wizard-tips'), bad);
    assert.equal(await page.$$eval('.dlg-overlay img', (e) => e.length), 0);
    const hints = await page.$$eval('.vra-wizard-hint', (els) => els.map((e) => e.textContent));
    assert.deepEqual(hints, ['首选端口。如果该端口已被占用，系统会自动改用其他端口。', '这个值会作为原生进程环境变量 TOKEN 传给应用。']);
    // The focus starts in the first input of the step.
    assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.closest('[data-field]').dataset.field), 'port');
    await page.click(MAIN);
    assert.equal(await page.$eval('[data-field="none"] select', (e) => [e.disabled, e.options.length, e.options[0].textContent].join()), 'true,1,（暂无可选项）');
    await page.setViewportSize({ width: 390, height: 800 });
    const o = await h.overflow(page);
    assert.deepEqual(o.elements, []);
    assert.equal(o.pageScrolls, false);
    await h.screenshot(page, 'vra-wizard-phone');
    await page.click('.dlg-foot [data-action="cancel"]');
    assert.equal(await outcome(page), null);
    assert.equal(await page.evaluate(() => window.__xss), 0);
  } finally {
    await context.close();
  }
});

/* Vorna admin page: the step-by-step form an application package declares
   (page global VRAWizard). The package is the authority on which fields exist; this
   script only draws them, checks the answers in the page and hands back what the user
   changed. Every text of a package goes in as text, never as markup, and a password the
   server holds is never shown nor sent back: an untouched password field sends nothing. */
var VRAWizard = (function () {
  'use strict';

  var MASKED = '__MASKED__';
  var PORT_HINT = '首选端口。如果该端口已被占用，系统会自动改用其他端口。';
  var STORED_PLACEHOLDER = '已保存，留空表示不修改';
  // A password field's answer when the user left it alone.
  var UNTOUCHED = { untouched: true };
  var uid = 0;

  function has(obj, key) { return !!obj && typeof obj === 'object' && Object.prototype.hasOwnProperty.call(obj, key); }
  function str(v) { return v === undefined || v === null ? '' : String(v); }
  function isNum(v) { return typeof v === 'number' && isFinite(v); }
  function options(item) { return Array.isArray(item.options) ? item.options.filter(function (o) { return o && typeof o === 'object'; }) : []; }
  function optionValues(item) { return options(item).map(function (o) { return str(o.value); }); }
  function labelOf(item) { return str(item.label) || str(item.field); }

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  /* ------------------------------------------------------------------ entries */

  function buildControl(item, opts) {
    var type = str(item.type);
    var field = str(item.field);
    var start = has(opts.values, field) ? opts.values[field] : item.initValue;
    var entry = { item: item, field: field, type: type, group: null, control: null, clear: null, initial: undefined, stored: false };

    if (type === 'tips') {
      entry.group = el('div', 'vra-wizard-tips', str(item.text));
      return entry;
    }

    var group = el('div', 'vra-wizard-field');
    group.dataset.field = field;
    group.dataset.type = type;
    entry.group = group;
    var inputId = 'vra-wizard-' + (++uid);
    if (type !== 'switch') {
      var label = el('label', 'vra-wizard-label', labelOf(item));
      if (type !== 'radio' && type !== 'checkbox') label.htmlFor = inputId;
      if (item.required) label.appendChild(el('span', 'vra-wizard-required', '*'));
      group.appendChild(label);
    }

    var control;
    if (type === 'password') {
      control = el('input', 'input vra-wizard-input');
      control.type = 'password';
      control.autocomplete = 'new-password';
      control.value = '';
      var startEmpty = start === undefined || start === null || start === '';
      control.placeholder = startEmpty ? str(item.placeholder) : STORED_PLACEHOLDER;
      entry.stored = !startEmpty && (start !== MASKED || !!opts.maskedMeansStored);
    } else if (type === 'number') {
      control = el('input', 'input vra-wizard-input');
      control.type = 'number';
      control.step = '1';
      if (isNum(item.min)) control.min = String(item.min);
      if (isNum(item.max)) control.max = String(item.max);
      control.value = start === undefined || start === null ? '' : str(start);
      if (item.placeholder) control.placeholder = str(item.placeholder);
    } else if (type === 'select') {
      control = el('select', 'input vra-wizard-input');
      var opts0 = options(item);
      if (!opts0.length) {
        var none = el('option', '', '（暂无可选项）');
        none.value = '';
        control.appendChild(none);
        control.disabled = true;
      } else {
        var blank = el('option', '', '请选择');
        blank.value = '';
        control.appendChild(blank);
        opts0.forEach(function (o) {
          var opt = el('option', '', str(o.label) || str(o.value));
          opt.value = str(o.value);
          control.appendChild(opt);
        });
        var known = start !== undefined && start !== null && optionValues(item).indexOf(str(start)) >= 0;
        control.value = known ? str(start) : '';
      }
    } else if (type === 'radio' || type === 'checkbox') {
      control = el('div', 'vra-wizard-options');
      control.setAttribute('role', type === 'radio' ? 'radiogroup' : 'group');
      control.setAttribute('aria-label', labelOf(item));
      var picked = type === 'checkbox' ? (Array.isArray(start) ? start.map(str) : []) : null;
      options(item).forEach(function (o) {
        var row = el('label', 'vra-wizard-option');
        var box = document.createElement('input');
        box.type = type;
        if (type === 'radio') box.name = 'vra-wizard-' + field + '-' + uid;
        box.value = str(o.value);
        if (type === 'radio') box.checked = start !== undefined && start !== null && str(start) !== '' && box.value === str(start);
        else box.checked = picked.indexOf(box.value) >= 0;
        row.appendChild(box);
        row.appendChild(el('span', '', str(o.label) || str(o.value)));
        control.appendChild(row);
      });
    } else if (type === 'switch') {
      control = document.createElement('input');
      control.type = 'checkbox';
      control.checked = start === true;
      var sw = el('label', 'vra-wizard-switch');
      sw.appendChild(control);
      var swText = el('span', '', labelOf(item));
      if (item.required) swText.appendChild(el('span', 'vra-wizard-required', '*'));
      sw.appendChild(swText);
      group.appendChild(sw);
    } else {
      control = el('input', 'input vra-wizard-input');
      control.type = 'text';
      if (isNum(item.max) && item.max >= 0) control.maxLength = item.max;
      if (isNum(item.min) && item.min > 0) control.minLength = item.min;
      control.value = start === undefined || start === null ? '' : str(start);
      if (item.placeholder) control.placeholder = str(item.placeholder);
    }
    if (type !== 'radio' && type !== 'checkbox') control.id = inputId;
    entry.control = control;
    if (type !== 'switch') group.appendChild(control);

    if (type === 'password') {
      var clear = el('label', 'vra-wizard-clear');
      var clearBox = document.createElement('input');
      clearBox.type = 'checkbox';
      clear.appendChild(clearBox);
      clear.appendChild(el('span', '', '清除已保存的密码'));
      group.appendChild(clear);
      entry.clear = clearBox;
      clearBox.addEventListener('change', function () { control.disabled = clearBox.checked; });
    }
    if (item.help) group.appendChild(el('p', 'vra-wizard-help', str(item.help)));
    var error = el('p', 'vra-wizard-error');
    error.hidden = true;
    error.setAttribute('role', 'alert');
    group.appendChild(error);
    entry.error = error;
    var hint = '';
    if (opts.portField && field === opts.portField) hint = PORT_HINT;
    else if (opts.bindings && has(opts.bindings, field) && str(opts.bindings[field])) hint = '这个值会作为' + str(opts.bindings[field]) + ' 传给应用。';
    if (hint) group.appendChild(el('p', 'vra-wizard-hint', hint));

    entry.initial = type === 'password' ? UNTOUCHED : readValue(entry);
    return entry;
  }

  function readValue(entry) {
    var c = entry.control;
    switch (entry.type) {
      case 'password': return readPassword(entry);
      case 'number': {
        var t = str(c.value).trim();
        if (!t) return null;
        var n = Number(t);
        return isFinite(n) ? Math.trunc(n) : null;
      }
      case 'switch': return !!c.checked;
      case 'radio': {
        var on = c.querySelector('input:checked');
        return on ? on.value : '';
      }
      case 'checkbox':
        return Array.prototype.map.call(c.querySelectorAll('input:checked'), function (b) { return b.value; });
      default: return str(c.value);
    }
  }

  function readPassword(entry) {
    if (entry.clear && entry.clear.checked) return null;
    var v = str(entry.control.value);
    return v === '' ? UNTOUCHED : v;
  }

  function isEmpty(entry, value) {
    if (entry.type === 'checkbox') return !Array.isArray(value) || !value.length;
    if (entry.type === 'switch') return false;
    if (entry.type === 'number') return value === null || value === undefined;
    return str(value).trim() === '';
  }

  /* ------------------------------------------------------------------ checks */

  function lengthRule(item, text) {
    if (isNum(item.len) && text.length !== item.len) return '长度必须是 ' + item.len + ' 个字符';
    if (isNum(item.min) && text.length < item.min) return '至少需要 ' + item.min + ' 个字符';
    if (isNum(item.max) && text.length > item.max) return '最多 ' + item.max + ' 个字符';
    return '';
  }

  // '' when the text passes; a message, or { fixed } for a message nothing replaces.
  function patternRule(item, text) {
    if (!item.pattern) return '';
    var re;
    try {
      re = new RegExp(str(item.pattern));
    } catch (_) {
      return { fixed: '格式要求无法校验' };
    }
    return re.test(text) ? '' : '格式不正确';
  }

  function textRules(item, text) {
    return lengthRule(item, text) || patternRule(item, text);
  }

  function problemOf(entry) {
    var item = entry.item;
    var required = '请填写「' + labelOf(item) + '」';
    if (entry.type === 'tips') return '';
    if (entry.type === 'password') {
      var p = readPassword(entry);
      if (p === null) return '';
      if (p === UNTOUCHED && entry.stored) return '';
      if (p === UNTOUCHED) return item.required ? required : '';
      return textRules(item, p);
    }
    var v = readValue(entry);
    if (isEmpty(entry, v)) return item.required ? required : '';
    if (entry.type === 'number') {
      if (isNum(item.min) && v < item.min) return '不能小于 ' + item.min;
      if (isNum(item.max) && v > item.max) return '不能大于 ' + item.max;
      return '';
    }
    if (entry.type === 'select' || entry.type === 'radio') {
      return optionValues(item).indexOf(str(v)) >= 0 ? '' : '请选择一个有效选项';
    }
    if (entry.type === 'checkbox') {
      var allowed = optionValues(item);
      return v.every(function (x) { return allowed.indexOf(x) >= 0; }) ? '' : '包含无效选项';
    }
    if (entry.type === 'switch') return '';
    return textRules(item, str(v));
  }

  function validateEntry(entry) {
    var problem = problemOf(entry);
    var message = '';
    if (problem && typeof problem === 'object') message = problem.fixed;
    else if (problem) message = str(entry.item.message) || problem;
    if (entry.error) {
      entry.error.textContent = message;
      entry.error.hidden = !message;
    }
    if (entry.group) entry.group.classList.toggle('has-error', !!message);
    return !message;
  }

  function focusTarget(entry) {
    if (!entry || !entry.control) return null;
    if (entry.type === 'radio' || entry.type === 'checkbox') return entry.control.querySelector('input');
    return entry.control;
  }

  /* ------------------------------------------------------------------ values */

  function sameValue(a, b) {
    if (Array.isArray(a) || Array.isArray(b)) {
      if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return false;
      for (var i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
      return true;
    }
    return a === b;
  }

  function collect(steps) {
    var out = {};
    steps.forEach(function (entries) {
      entries.forEach(function (entry) {
        if (entry.type === 'tips' || !entry.field) return;
        if (entry.type === 'password') {
          var p = readPassword(entry);
          if (p !== UNTOUCHED) out[entry.field] = p;
          return;
        }
        var v = readValue(entry);
        if (entry.type === 'switch' || !sameValue(v, entry.initial)) out[entry.field] = v;
      });
    });
    return out;
  }

  /* ------------------------------------------------------------------ the dialog */

  function open(options) {
    var opts = options || {};
    var stepList = Array.isArray(opts.steps) ? opts.steps.filter(function (s) { return s && typeof s === 'object'; }) : [];
    if (!stepList.length) return Promise.resolve({});
    var steps = stepList.map(function (step) {
      var items = Array.isArray(step.items) ? step.items : [];
      return items.filter(function (it) { return it && typeof it === 'object'; }).map(function (it) { return buildControl(it, opts); });
    });
    var count = steps.length;
    var current = 0;
    var okText = str(opts.okText) || '保存';

    var root = el('div', 'vra-wizard');
    var nav = el('div', 'vra-wizard-nav');
    var pane = el('div', 'vra-wizard-pane');
    var summary = el('div', 'vra-wizard-summary');
    root.appendChild(nav);
    root.appendChild(pane);
    root.appendChild(summary);

    var dlgOptions = { escValue: null, wide: true };
    if (opts.host) dlgOptions.host = opts.host;
    dlgOptions.focus = '.vra-wizard-pane input:not([type=hidden]):not([disabled]), .vra-wizard-pane select:not([disabled]), .vra-wizard-pane textarea';
    var handle = Dialog.custom(str(opts.title) || '安装向导', function (body) { body.appendChild(root); }, [], dlgOptions);

    var settled = false;
    var resolveOutcome;
    var outcome = new Promise(function (r) { resolveOutcome = r; });
    function settle(value, closeWith) {
      if (settled) return;
      settled = true;
      resolveOutcome(value);
      if (closeWith !== undefined) handle.close(closeWith);
    }
    // The dialog's own ways out (close button, Escape, the owning window leaving).
    handle.promise.then(function () { settle(null); });

    function button(text, kind, action) {
      var b = el('button', 'btn sm' + (kind ? ' ' + kind : ''), text);
      b.type = 'button';
      b.dataset.action = action;
      handle.foot.appendChild(b);
      return b;
    }
    var cancelBtn = button('取消', 'ghost', 'cancel');
    var skipBtn = str(opts.skipText) ? button(str(opts.skipText), 'ghost', 'skip') : null;
    var backBtn = button('上一步', 'ghost', 'back');
    var nextBtn = button('下一步', '', 'next');

    function show(n) {
      current = n;
      pane.textContent = '';
      var step = stepList[n];
      if (step.stepTitle) pane.appendChild(el('h4', 'vra-wizard-title', str(step.stepTitle)));
      steps[n].forEach(function (entry) {
        var box = el('div', 'vra-wizard-item');
        box.appendChild(entry.group);
        pane.appendChild(box);
      });
      nav.textContent = '';
      summary.textContent = '';
      if (count >= 2) {
        stepList.forEach(function (s, i) {
          var chip = el('span', 'vra-wizard-step' + (i === n ? ' is-current' : '') + (i < n ? ' is-done' : ''),
            str(s.stepTitle) || '第 ' + (i + 1) + ' 步');
          nav.appendChild(chip);
        });
        summary.textContent = '第 ' + (n + 1) + ' / ' + count + ' 步';
      }
      nav.hidden = count < 2;
      backBtn.hidden = n === 0;
      nextBtn.textContent = n === count - 1 ? okText : '下一步';
      var first = pane.querySelector('input:not([disabled]), select:not([disabled]), textarea:not([disabled])');
      if (first) {
        try { first.focus({ preventScroll: true }); } catch (_) { /* detached */ }
      }
    }

    // Checks every item of one step, shows each error, and focuses the first failing one.
    function checkStep(n) {
      var firstBad = null;
      steps[n].forEach(function (entry) {
        if (!validateEntry(entry) && !firstBad) firstBad = entry;
      });
      return firstBad;
    }

    function focusEntry(entry) {
      var t = focusTarget(entry);
      if (t) {
        try { t.focus({ preventScroll: true }); } catch (_) { /* detached */ }
      }
    }

    cancelBtn.addEventListener('click', function () { settle(null, null); });
    if (skipBtn) skipBtn.addEventListener('click', function () { settle({ skipped: true }, null); });
    backBtn.addEventListener('click', function () { if (current > 0) show(current - 1); });
    nextBtn.addEventListener('click', function () {
      var bad = checkStep(current);
      if (bad) return focusEntry(bad);
      if (current < count - 1) return show(current + 1);
      for (var i = 0; i < count; i++) {
        var failing = checkStep(i);
        if (failing) {
          // The step's fields keep the errors just drawn.
          show(i);
          return focusEntry(failing);
        }
      }
      settle({ values: collect(steps) }, null);
    });

    show(0);
    return outcome;
  }

  return { open: open, MASKED: MASKED };
})();
window.VRAWizard = VRAWizard;

/* Vorna dialog service (page global Dialog): every message box, question, prompt and
 * form of the page, each answering with a promise that resolves exactly once. A dialog
 * belongs to the page or to one desktop window; a window's dialog covers only that
 * window's content below its title bar, so the window stays movable and the others
 * usable. Dialogs stack; only the top one answers Escape. */
'use strict';

var Dialog = (function () {
  var stack = [];

  function resolveHost(options) {
    if (options.global) return { el: document.body, page: true };
    var h = options.host;
    if (h) {
      if (h.element && h.element.nodeType === 1) return { el: h.element, page: false };
      if (h.nodeType === 1) return { el: h, page: h === document.body };
      if (typeof h === 'string') {
        var found = document.querySelector('.desktop-window[data-window-id="' + h.replace(/["\\]/g, '\\$&') + '"]');
        if (found) return { el: found, page: false };
      }
    }
    var focused = document.activeElement && document.activeElement.closest ? document.activeElement.closest('.desktop-window') : null;
    if (focused) return { el: focused, page: false };
    var wm = window.WindowManager;
    if (wm && typeof wm.get === 'function' && wm.activeId) {
      var w = wm.get(typeof wm.activeId === 'function' ? wm.activeId() : wm.activeId);
      if (w && w.element && document.body.contains(w.element)) return { el: w.element, page: false };
    }
    var active = document.querySelector('.desktop-window.is-active');
    if (active) return { el: active, page: false };
    return { el: document.body, page: true };
  }

  function activeWindowId() {
    var wm = window.WindowManager;
    if (!wm) return null;
    return typeof wm.activeId === 'function' ? wm.activeId() : wm.activeId;
  }

  // A window's dialog answers Escape only while its window is the one in use: not
  // when another window is active, and not when the focus sits in another window.
  function windowOwnsKey(winEl, ev) {
    var id = winEl.getAttribute ? winEl.getAttribute('data-window-id') : null;
    var active = activeWindowId();
    if (active && id && active !== id) return false;
    var focused = document.activeElement;
    var inside = (ev.target && winEl.contains(ev.target)) || (focused && winEl.contains(focused));
    if (!inside && focused && focused.closest && focused.closest('.desktop-window')) return false;
    return true;
  }

  var FOCUSABLE = 'button, [href], input, select, textarea, summary, [tabindex], [contenteditable="true"]';

  // The elements Tab can reach inside a container, in document order.
  function tabbables(container) {
    var all = container ? container.querySelectorAll(FOCUSABLE) : [];
    var out = [];
    for (var i = 0; i < all.length; i++) {
      var el = all[i];
      if (el.tabIndex < 0 || (el.tagName === 'INPUT' && el.type === 'hidden')) continue;
      if (usable(el)) out.push(el);
    }
    return out;
  }

  // Keeps Tab and Shift+Tab inside a modal container: past the last control
  // focus wraps to the first, before the first to the last. Answers whether it
  // moved the focus itself.
  function trapTab(container, ev) {
    if (!container || !ev || ev.key !== 'Tab') return false;
    var list = tabbables(container);
    var active = document.activeElement;
    var inside = !!active && container.contains(active);
    if (!list.length) {
      ev.preventDefault();
      return true;
    }
    var first = list[0];
    var last = list[list.length - 1];
    var target = null;
    if (!inside) target = ev.shiftKey ? last : first;
    else if (ev.shiftKey && active === first) target = last;
    else if (!ev.shiftKey && active === last) target = first;
    else if (list.indexOf(active) < 0) target = ev.shiftKey ? last : first;
    if (!target) return false;
    ev.preventDefault();
    try { target.focus({ preventScroll: true }); } catch (_) { /* detached meanwhile */ }
    return true;
  }

  function usable(el) {
    if (!el || !document.body.contains(el) || el.disabled) return false;
    if (!el.getClientRects().length) return false;
    var cs = getComputedStyle(el);
    return cs.display !== 'none' && cs.visibility !== 'hidden';
  }

  function firstFocus(handle, selector) {
    if (handle.closed || stack[stack.length - 1] !== handle) return;
    var active = document.activeElement;
    if (active && active !== handle.overlay && handle.overlay.contains(active)) return;
    var target = null;
    if (selector) {
      try {
        target = handle.body.querySelector(selector);
      } catch (e) {
        console.warn('Invalid dialog focus selector:', selector);
      }
      if (!usable(target)) target = null;
    }
    if (!target) {
      var cands = handle.body.querySelectorAll('input, textarea, select, [contenteditable="true"]');
      for (var i = 0; i < cands.length && !target; i++) {
        var c = cands[i];
        if (c.tagName === 'INPUT' && /^(hidden|button|submit|reset)$/i.test(c.type)) continue;
        if (usable(c)) target = c;
      }
    }
    if (!target) {
      var btns = Array.prototype.slice.call(handle.foot.querySelectorAll('button'));
      for (var j = btns.length - 1; j >= 0 && !target; j--) {
        if (!btns[j].disabled && !btns[j].classList.contains('ghost')) target = btns[j];
      }
      for (var k = btns.length - 1; k >= 0 && !target; k--) {
        if (!btns[k].disabled) target = btns[k];
      }
      if (!target) target = handle.closeButton;
    }
    if (!target) return;
    focusInto(handle, target, true);
  }

  function focusInto(handle, target, retry) {
    try {
      target.focus({ preventScroll: true });
    } catch (_) { /* retried below */ }
    if (document.activeElement !== target) {
      if (retry) {
        setTimeout(function () {
          if (!handle.closed && stack[stack.length - 1] === handle && !handle.overlay.contains(document.activeElement)) {
            focusInto(handle, target, false);
          }
        }, 16);
      }
      return;
    }
    if (target.hasAttribute && target.hasAttribute('data-dialog-select') && target.select) target.select();
  }

  function open(options) {
    var opts = options || {};
    var host = resolveHost(opts);
    var overlay = document.createElement('div');
    overlay.className = 'dlg-overlay' + (host.page ? '' : ' dlg-overlay-window');
    var card = document.createElement('div');
    card.className = 'dlg-card' + (opts.wide ? ' wide' : '');
    card.setAttribute('role', 'dialog');
    card.setAttribute('aria-modal', 'true');
    var head = document.createElement('div');
    head.className = 'dlg-head';
    var title = document.createElement('h3');
    title.textContent = opts.title || '提示';
    head.appendChild(title);
    var closeButton = null;
    if (opts.showClose !== false) {
      closeButton = document.createElement('button');
      closeButton.type = 'button';
      closeButton.className = 'dlg-close';
      closeButton.setAttribute('aria-label', '关闭');
      closeButton.textContent = '×';
      head.appendChild(closeButton);
    }
    var body = document.createElement('div');
    body.className = 'dlg-body';
    var foot = document.createElement('div');
    foot.className = 'dlg-foot';
    card.appendChild(head);
    card.appendChild(body);
    card.appendChild(foot);
    overlay.appendChild(card);

    // Where the focus goes back to when the dialog closes.
    var returnFocus = document.activeElement && document.activeElement !== document.body ? document.activeElement : null;
    var resolveFn;
    var promise = new Promise(function (r) { resolveFn = r; });
    var escValue = opts.escValue === undefined ? null : opts.escValue;
    var handle = {
      body: body, foot: foot, overlay: overlay, card: card, head: head, title: title,
      closeButton: closeButton, promise: promise, closed: false, closing: false,
      hostElement: host.page ? null : host.el,
    };
    var observer = null;

    function finish(value) {
      if (handle.closed) return;
      handle.closed = true;
      if (observer) observer.disconnect();
      var i = stack.indexOf(handle);
      if (i >= 0) stack.splice(i, 1);
      var hadFocus = overlay.contains(document.activeElement);
      if (overlay.parentNode) overlay.parentNode.removeChild(overlay);
      document.removeEventListener('keydown', onKey, true);
      if ((hadFocus || document.activeElement === document.body || !document.activeElement) && returnFocus &&
          document.body.contains(returnFocus) && usable(returnFocus)) {
        try { returnFocus.focus({ preventScroll: true }); } catch (_) { /* nothing to return to */ }
      }
      resolveFn(value);
    }
    handle.dismiss = function () { finish(escValue); };

    function close(value) {
      if (handle.closed || handle.closing) return;
      if (typeof opts.beforeClose !== 'function') {
        finish(value);
        return;
      }
      handle.closing = true;
      var verdict;
      try {
        verdict = opts.beforeClose(value);
      } catch (e) {
        console.error('[dialog] beforeClose', e);
        handle.closing = false;
        return;
      }
      Promise.resolve(verdict).then(function (v) {
        handle.closing = false;
        if (v !== false) finish(value);
      }, function (e) {
        console.error('[dialog] beforeClose', e);
        handle.closing = false;
      });
    }
    handle.close = close;

    function onKey(ev) {
      if (handle.closed || stack[stack.length - 1] !== handle) return;
      if (ev.key === 'Tab') {
        // A window's dialog holds the focus while it is in that window; a page
        // dialog covers everything and always holds it.
        if (host.page || host.el.contains(document.activeElement)) trapTab(card, ev);
        return;
      }
      if (ev.key !== 'Escape') return;
      var deferEl = ev.target && ev.target.closest ? ev.target.closest('[data-dialog-escape="defer"]') : null;
      if (deferEl && host.el.contains(deferEl)) return;
      if (!host.page && !windowOwnsKey(host.el, ev)) return;
      ev.stopPropagation();
      ev.preventDefault();
      if (opts.escClose === false) return;
      close(escValue);
    }

    (opts.buttons || []).forEach(function (b) {
      var btn = document.createElement('button');
      btn.type = 'button';
      btn.className = 'btn sm' + (b.kind ? ' ' + b.kind : '');
      btn.textContent = b.text || '';
      btn.addEventListener('click', function () {
        if (typeof b.onClick !== 'function') {
          close(b.value);
          return;
        }
        var out;
        try {
          out = b.onClick(close, body);
        } catch (e) {
          console.error('[dialog] button', e);
          return;
        }
        Promise.resolve(out).then(function (v) {
          if (v === false) return;
          close(v === undefined ? b.value : v);
        }, function (e) {
          console.error('[dialog] button', e);
        });
      });
      foot.appendChild(btn);
    });
    if (closeButton) closeButton.addEventListener('click', function () { close(escValue); });

    host.el.appendChild(overlay);
    if (!host.page) {
      observer = new MutationObserver(function () {
        if (!document.body.contains(host.el)) finish(null);
      });
      observer.observe(document.body, { childList: true, subtree: true });
    }
    stack.push(handle);
    document.addEventListener('keydown', onKey, true);
    requestAnimationFrame(function () {
      requestAnimationFrame(function () { firstFocus(handle, opts.focus); });
    });
    setTimeout(function () { firstFocus(handle, opts.focus); }, 60);
    return handle;
  }

  function pick(options, names) {
    var out = {};
    var o = options || {};
    names.forEach(function (n) { if (o[n] !== undefined) out[n] = o[n]; });
    return out;
  }

  function message(body, text) {
    var p = document.createElement('div');
    p.className = 'dlg-msg';
    p.style.whiteSpace = 'pre-wrap';
    p.textContent = text === undefined || text === null ? '' : String(text);
    body.appendChild(p);
    return p;
  }

  function alert(msg, title, options) {
    var o = Object.assign({}, options || {});
    o.title = title || o.title || '提示';
    o.buttons = [{ text: '确定', value: true }];
    o.escValue = true;
    var h = open(o);
    message(h.body, msg);
    return h.promise;
  }

  function confirm(msg, options) {
    var o = options || {};
    var base = pick(o, ['host', 'global']);
    base.title = o.title || '确认';
    base.escValue = false;
    base.buttons = [
      { text: o.cancelText || '取消', kind: 'ghost', value: false },
      { text: o.okText || '确定', kind: o.danger ? 'danger' : '', value: true },
    ];
    var h = open(base);
    message(h.body, msg);
    return h.promise;
  }

  function confirmWithIcon(options) {
    var o = options || {};
    var base = pick(o, ['host', 'global']);
    base.title = o.title || '确认删除';
    base.escValue = false;
    base.buttons = [
      { text: o.cancelText || '取消', kind: 'ghost', value: false },
      { text: o.okText || '删除', kind: o.danger === false ? '' : 'danger', value: true },
    ];
    var h = open(base);
    var row = document.createElement('div');
    row.className = 'dlg-preview';
    row.innerHTML = '<div class="dlg-preview-art">' + (o.icon || '') + '</div><div class="dlg-preview-name">' + esc(o.message) + '</div>';
    h.body.appendChild(row);
    if (o.description) {
      var d = document.createElement('div');
      d.className = 'dlg-description';
      d.textContent = o.description;
      h.body.appendChild(d);
    }
    return h.promise;
  }

  function prompt(msg, options) {
    var o = options || {};
    var input = o.multiline ? document.createElement('textarea') : document.createElement('input');
    var base = pick(o, ['host', 'global']);
    base.title = o.title || '输入';
    base.escValue = null;
    base.focus = '.dlg-input';
    base.buttons = [
      { text: '取消', kind: 'ghost', value: null },
      { text: o.okText || '确定', onClick: function () { return input.value; } },
    ];
    var h = open(base);
    if (msg) {
      var m = message(h.body, msg);
      m.style.marginBottom = '10px';
    }
    input.className = 'dlg-input';
    if (o.multiline) input.rows = o.rows || 4;
    else input.type = 'text';
    input.value = o.def || '';
    if (o.placeholder) input.placeholder = o.placeholder;
    if (o.select) input.setAttribute('data-dialog-select', '');
    if (!o.multiline) {
      input.addEventListener('keydown', function (ev) {
        if (ev.key === 'Enter' && !ev.isComposing) {
          ev.preventDefault();
          h.close(input.value);
        }
      });
    }
    h.body.appendChild(input);
    return h.promise;
  }

  function sameHost(h) {
    return h.hostElement ? { host: h.hostElement } : { global: true };
  }

  // A text field with a folder-picker button to its right; a chosen path replaces the
  // value and counts as input.
  function browseRow(field, input, h) {
    var row = document.createElement('div');
    row.className = 'dlg-input-with-action';
    var btn = document.createElement('button');
    btn.type = 'button';
    btn.className = 'btn ghost sm';
    btn.textContent = field.browseLabel || '浏览';
    btn.addEventListener('click', function () {
      var picker = window.DirectoryPicker;
      if (!picker || typeof picker.open !== 'function') {
        alert('目录选择器不可用。', '提示', sameHost(h));
        return;
      }
      var RESULT = picker.RESULT || {};
      btn.disabled = true;
      Promise.resolve().then(function () {
        return picker.open({
          initialPath: input.value,
          title: field.browseTitle || ('选择' + (field.label || '目录')),
          host: h.hostElement,
        });
      }).then(function (res) {
        btn.disabled = false;
        if (!res) return;
        if (res.status === RESULT.SELECTED && typeof res.path === 'string') {
          input.value = res.path;
          input.dispatchEvent(new Event('input', { bubbles: true }));
          input.dispatchEvent(new Event('change', { bubbles: true }));
        } else if (res.status === RESULT.ERROR) {
          alert(res.message || '目录访问失败', '提示', sameHost(h));
        }
      }, function (e) {
        btn.disabled = false;
        alert((e && e.message) || '目录访问失败', '提示', sameHost(h));
      });
    });
    row.appendChild(input);
    row.appendChild(btn);
    return row;
  }

  function form(title, fields, options) {
    var o = options || {};
    var base = pick(o, ['host', 'global', 'wide']);
    base.title = title;
    base.escValue = null;
    var controls = [];
    var errorLine = null;
    var h;

    function setError(text) {
      if (errorLine) errorLine.textContent = text ? String(text) : '';
    }

    function collect() {
      var values = {};
      controls.forEach(function (c) {
        values[c.field.key] = c.field.type === 'checkbox' ? !!c.el.checked : String(c.el.value || '').trim();
      });
      return values;
    }

    function confirmForm() {
      var values = collect();
      for (var i = 0; i < controls.length; i++) {
        var c = controls[i];
        if (!c.field.required) continue;
        var empty = c.field.type === 'checkbox' ? !c.el.checked : values[c.field.key] === '';
        if (empty) {
          setError('请填写：' + (c.field.label || c.field.key));
          c.el.focus();
          return false;
        }
      }
      if (typeof o.submit !== 'function') return values;
      var buttons = Array.prototype.slice.call(h.foot.querySelectorAll('button'));
      buttons.forEach(function (b) { b.disabled = true; });
      var result;
      try {
        result = o.submit(values, setError);
      } catch (e) {
        buttons.forEach(function (b) { b.disabled = false; });
        setError((e && e.message) || '操作失败，请重试');
        return false;
      }
      return Promise.resolve(result).then(function (r) {
        buttons.forEach(function (b) { b.disabled = false; });
        return r === false ? false : values;
      }, function (e) {
        buttons.forEach(function (b) { b.disabled = false; });
        setError((e && e.message) || '操作失败，请重试');
        return false;
      });
    }

    base.buttons = [
      { text: '取消', kind: 'ghost', value: null },
      { text: o.okText || '确定', onClick: function () { return confirmForm(); } },
    ];
    h = open(base);

    (fields || []).forEach(function (field, index) {
      var group = document.createElement('div');
      group.className = 'form-group';
      var label = document.createElement('label');
      label.textContent = (field.label || '') + (field.required ? ' *' : '');
      var el;
      if (field.type === 'select') {
        el = document.createElement('select');
        (field.options || []).forEach(function (opt) {
          var oe = document.createElement('option');
          oe.value = opt.value;
          oe.textContent = opt.label;
          el.appendChild(oe);
        });
        if (field.def !== undefined) el.value = field.def;
      } else if (field.type === 'textarea') {
        el = document.createElement('textarea');
        el.rows = field.rows || 3;
        el.value = field.def === undefined || field.def === null ? '' : String(field.def);
      } else {
        el = document.createElement('input');
        el.type = field.type || 'text';
        if (field.type === 'checkbox') el.checked = field.def === true;
        else el.value = field.def === undefined || field.def === null ? '' : String(field.def);
      }
      el.className = 'dlg-input';
      el.name = field.key;
      if (field.placeholder) el.placeholder = field.placeholder;
      if (field.type === 'checkbox') {
        group.className = 'form-group checkbox-row';
        el.id = 'dlg-field-' + index + '-' + field.key;
        label.htmlFor = el.id;
        group.appendChild(el);
        group.appendChild(label);
      } else {
        el.id = 'dlg-field-' + index + '-' + field.key;
        label.htmlFor = el.id;
        group.appendChild(label);
        if (field.browse) group.appendChild(browseRow(field, el, h));
        else group.appendChild(el);
      }
      if (field.warning) {
        var warn = document.createElement('div');
        warn.className = 'dlg-field-warning';
        var refresh = function () {
          warn.textContent = typeof field.warning === 'function' ? String(field.warning(el.value) || '') : String(field.warning);
        };
        refresh();
        el.addEventListener('input', refresh);
        el.addEventListener('change', refresh);
        group.appendChild(warn);
      }
      el.addEventListener('input', function () { setError(''); });
      el.addEventListener('change', function () { setError(''); });
      el.addEventListener('keydown', function (ev) {
        if (ev.key === 'Enter' && !ev.isComposing && el.tagName === 'INPUT') {
          ev.preventDefault();
          var ok = h.foot.querySelector('button:last-child');
          if (ok && !ok.disabled) ok.click();
        }
      });
      controls.push({ field: field, el: el });
      h.body.appendChild(group);
    });

    errorLine = document.createElement('div');
    if (o.errorInFooter) {
      errorLine.className = 'dlg-foot-message';
      errorLine.setAttribute('role', 'alert');
      errorLine.setAttribute('aria-live', 'polite');
      h.foot.insertBefore(errorLine, h.foot.firstChild);
    } else {
      errorLine.className = 'dlg-form-error';
      h.body.appendChild(errorLine);
    }
    return h.promise;
  }

  function custom(title, builder, buttons, options) {
    var o = pick(options, ['host', 'global', 'wide', 'escValue', 'escClose', 'showClose', 'beforeClose', 'focus']);
    o.title = title;
    o.buttons = buttons || [];
    var h = open(o);
    if (typeof builder === 'function') {
      try {
        builder(h.body, h);
      } catch (e) {
        console.error('[dialog] body', e);
      }
    }
    return h;
  }

  // Closes every open dialog with its cancel answer, unasked: for when what the
  // dialogs belong to is gone (the session ended).
  function closeAll() {
    stack.slice().reverse().forEach(function (h) { h.dismiss(); });
  }

  return {
    open: open,
    closeAll: closeAll,
    trapTab: trapTab,
    custom: custom,
    alert: alert,
    confirm: confirm,
    confirmWithIcon: confirmWithIcon,
    prompt: prompt,
    form: form,
    stack: function () { return stack.slice(); },
  };
})();
window.Dialog = Dialog;

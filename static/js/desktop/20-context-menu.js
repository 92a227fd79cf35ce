/* ------------------------------------------------------------------ context-menu widget */

// One instance lives in the desktop; menus are built from resolved entry lists.
function createDesktopContextMenu() {
  var GAP = 6;
  var root = null;
  var context = null;
  var leaveTimers = new Map();

  function isOpen() { return !!root; }

  function clampInto(v, size, total) {
    var max = total - size - GAP;
    return Math.round(Math.max(GAP, Math.min(v, max)));
  }

  function rows(menu) {
    return Array.prototype.filter.call(menu.children, function (el) {
      return el.classList && el.classList.contains('ctx-item') && !el.disabled;
    });
  }

  function openSubmenus(menu) {
    return Array.prototype.filter.call(menu.querySelectorAll(':scope > .ctx-item > .ctx-submenu'), function (s) { return !s.hidden; });
  }

  function hideSubmenu(sub) {
    if (!sub || sub.hidden) return;
    sub.querySelectorAll('.ctx-submenu').forEach(function (s) { hideSubmenu(s); });
    sub.hidden = true;
    var row = sub.parentElement;
    if (row) row.setAttribute('aria-expanded', 'false');
  }

  function closeSubmenusOf(menu, except) {
    openSubmenus(menu).forEach(function (s) { if (s !== except) hideSubmenu(s); });
  }

  // Closes every open submenu anywhere that is neither an ancestor nor a descendant of sub.
  function closeUnrelated(sub) {
    if (!root) return;
    root.querySelectorAll('.ctx-submenu').forEach(function (s) {
      if (s.hidden || s === sub) return;
      if (s.contains(sub) || sub.contains(s)) return;
      hideSubmenu(s);
    });
  }

  function placeSubmenu(row, sub) {
    sub.hidden = false;
    row.setAttribute('aria-expanded', 'true');
    sub.style.position = 'fixed';
    var r = row.getBoundingClientRect();
    var w = sub.offsetWidth;
    var hgt = sub.offsetHeight;
    var W = window.innerWidth;
    var H = window.innerHeight;
    var left = r.right - 2;
    if (left + w + GAP > W) left = r.left - w + 2;
    left = Math.max(GAP, Math.min(left, W - w - GAP));
    var top = Math.max(GAP, Math.min(r.top - 5, H - hgt - GAP));
    sub.style.left = Math.round(left) + 'px';
    sub.style.top = Math.round(top) + 'px';
  }

  function showSubmenu(row) {
    var sub = row.querySelector(':scope > .ctx-submenu');
    if (!sub) return null;
    closeUnrelated(sub);
    placeSubmenu(row, sub);
    return sub;
  }

  function run(entry) {
    close();
    if (typeof entry.onClick !== 'function') return;
    try {
      var r = entry.onClick(entry, context);
      if (r && typeof r.then === 'function') r.then(null, function (e) { console.error('[desktop-menu]', e); });
    } catch (e) {
      console.error('[desktop-menu]', e);
    }
  }

  function build(entries, sub) {
    var menu = document.createElement('div');
    menu.className = 'ctx-menu desktop-menu' + (sub ? ' ctx-submenu' : '');
    menu.setAttribute('role', 'menu');
    entries.forEach(function (entry) {
      if (entry.separator) {
        var sep = document.createElement('div');
        sep.className = 'ctx-sep';
        sep.setAttribute('role', 'separator');
        menu.appendChild(sep);
        return;
      }
      var b = document.createElement('button');
      b.type = 'button';
      b.className = 'ctx-item' + (entry.disabled ? ' disabled' : '') + (entry.danger ? ' danger' : '');
      b.setAttribute('role', 'menuitem');
      b.tabIndex = -1;
      if (entry.disabled) b.disabled = true;
      if (entry.id !== undefined && entry.id !== null) b.dataset.menuId = String(entry.id);
      if (entry.checked === true || entry.checked === false) {
        b.dataset.checked = entry.checked ? 'true' : 'false';
        b.setAttribute('aria-checked', entry.checked ? 'true' : 'false');
      }
      var check = document.createElement('span');
      check.className = 'ctx-check';
      check.textContent = entry.checked === true ? '✓' : '';
      var label = document.createElement('span');
      label.className = 'ctx-label';
      label.textContent = entry.label;
      b.appendChild(check);
      b.appendChild(label);
      if (entry.children && entry.children.length) {
        var arrow = document.createElement('span');
        arrow.className = 'ctx-arrow';
        arrow.textContent = '▸';
        b.appendChild(arrow);
        b.setAttribute('aria-haspopup', 'menu');
        b.setAttribute('aria-expanded', 'false');
        var child = build(entry.children, true);
        child.hidden = true;
        b.appendChild(child);
        b.addEventListener('click', function (ev) {
          if (ev.target.closest('.ctx-submenu') !== null && ev.target.closest('.ctx-item') !== b) return;
          ev.stopPropagation();
          if (b.disabled) return;
          if (child.hidden) showSubmenu(b);
          else hideSubmenu(child);
        });
      } else {
        b.addEventListener('click', function (ev) {
          ev.stopPropagation();
          if (!b.disabled) run(entry);
        });
      }
      b.addEventListener('pointerenter', function () {
        if (b.disabled) {
          closeSubmenusOf(menu);
          return;
        }
        if (entry.children && entry.children.length) showSubmenu(b);
        else closeSubmenusOf(menu);
      });
      menu.appendChild(b);
    });
    menu.addEventListener('pointerleave', function (ev) {
      var to = ev.relatedTarget;
      if (to && menu.contains(to)) return;
      clearTimeout(leaveTimers.get(menu));
      leaveTimers.set(menu, setTimeout(function () {
        leaveTimers.delete(menu);
        closeSubmenusOf(menu);
      }, 140));
    });
    menu.addEventListener('pointerenter', function () {
      clearTimeout(leaveTimers.get(menu));
      leaveTimers.delete(menu);
    });
    return menu;
  }

  function focusRow(row) {
    if (row) {
      try { row.focus({ preventScroll: true }); } catch (_) { /* gone meanwhile */ }
    }
  }

  function onKey(ev) {
    if (!root) return;
    if (ev.key === 'Escape') {
      ev.preventDefault();
      ev.stopPropagation();
      close();
      return;
    }
    var active = document.activeElement;
    if (!active || !root.contains(active)) {
      if (ev.key !== 'ArrowDown' && ev.key !== 'ArrowUp' && ev.key !== 'Home' && ev.key !== 'End' && ev.key !== 'Tab') return;
      active = null;
    }
    var menu = active ? active.closest('.ctx-menu') : root;
    var list = rows(menu);
    var i = active ? list.indexOf(active) : -1;
    var handled = true;
    switch (ev.key) {
      case 'ArrowDown':
        focusRow(list.length ? list[i < 0 ? 0 : (i + 1) % list.length] : null);
        break;
      case 'ArrowUp':
        focusRow(list.length ? list[i < 0 ? 0 : (i - 1 + list.length) % list.length] : null);
        break;
      case 'Home':
        focusRow(list[0]);
        break;
      case 'End':
        focusRow(list[list.length - 1]);
        break;
      case 'ArrowRight':
        if (active && active.getAttribute('aria-haspopup') === 'menu') {
          var sub = showSubmenu(active);
          if (sub) focusRow(rows(sub)[0]);
        }
        break;
      case 'ArrowLeft':
        if (menu.classList.contains('ctx-submenu')) {
          var parentRow = menu.parentElement;
          hideSubmenu(menu);
          focusRow(parentRow);
        }
        break;
      case 'Tab':
        close();
        break;
      default:
        handled = false;
    }
    if (handled) {
      ev.preventDefault();
      ev.stopPropagation();
    }
  }

  function onPointerDown(ev) {
    if (!root) return;
    var t = ev.target;
    if (t && t.closest && t.closest('.desktop-menu')) return;
    close();
  }

  function open(x, y, entries, ctx) {
    close();
    if (!Array.isArray(entries) || !entries.length) return null;
    context = ctx || null;
    root = build(entries, false);
    root.style.visibility = 'hidden';
    root.style.left = '0px';
    root.style.top = '0px';
    document.body.appendChild(root);
    var w = root.offsetWidth;
    var hgt = root.offsetHeight;
    var px = typeof x === 'number' && isFinite(x) ? x : GAP;
    var py = typeof y === 'number' && isFinite(y) ? y : GAP;
    if (px + w + GAP > window.innerWidth) px = window.innerWidth - w - GAP;
    if (py + hgt + GAP > window.innerHeight) py = window.innerHeight - hgt - GAP;
    root.style.left = Math.round(Math.max(GAP, px)) + 'px';
    root.style.top = Math.round(Math.max(GAP, py)) + 'px';
    root.style.visibility = '';
    document.addEventListener('pointerdown', onPointerDown, true);
    document.addEventListener('keydown', onKey, true);
    focusRow(rows(root)[0]);
    return root;
  }

  function close() {
    if (!root) return;
    leaveTimers.forEach(function (t) { clearTimeout(t); });
    leaveTimers.clear();
    document.removeEventListener('pointerdown', onPointerDown, true);
    document.removeEventListener('keydown', onKey, true);
    if (root.parentNode) root.parentNode.removeChild(root);
    root = null;
    context = null;
  }

  return { open: open, close: close, isOpen: isOpen, element: function () { return root; } };
}

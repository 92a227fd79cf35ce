  /* The file manager, continued inside its one wrapper (opened in 10-windows.js, closed
     in 40-side-panel.js): the clipboard, copy and move, and uploads. */

  /* ------------------------------------------------------------------ clipboard, transfers */
  function updatePasteButtons() {
    var empty = !M.clipboard.paths.length;
    M.windows.forEach(function (s) {
      var b = q(s, 'fmPaste');
      if (!b) return;
      b.hidden = empty;
      b.disabled = empty;
    });
  }
  function fmSetClipboard(op, paths) {
    var list = (paths || []).filter(Boolean);
    if (!list.length) return;
    M.clipboard = { op: op === 'cut' ? 'cut' : 'copy', paths: list.slice() };
    updatePasteButtons();
    toast((op === 'cut' ? '已剪切 ' : '已复制 ') + list.length + ' 项，到目标目录点「粘贴」');
  }

  function fmUploadConflictDialog(conflict, host, count) {
    if (!D()) return Promise.resolve({ action: 'cancel', applyAll: false });
    var box = null;
    var o = { escValue: { action: 'cancel', applyAll: false } };
    if (host && host.nodeType === 1 && document.body.contains(host)) o.host = host; else o.global = true;
    var pick = function (action) { return function () { return { action: action, applyAll: !!(box && box.checked) }; }; };
    var h = D().custom('遇到相同文件名操作策略', function (body) {
      body.appendChild(el('div', 'dlg-msg', '目标位置已存在同名项目，请选择处理方式：'));
      body.appendChild(el('div', 'fm-conflict-name', (conflict && conflict.name) || ''));
      body.appendChild(el('div', 'fm-conflict-hint', conflict && conflict.is_dir ? '同名目录将合并到目标目录，目录内同名文件会被覆盖。' : '可以替换目标文件、保留两者，或跳过此项。'));
      var lab = el('label', 'fm-conflict-all');
      box = el('input', 'fm-conflict-all-box');
      box.type = 'checkbox';
      lab.appendChild(box);
      lab.appendChild(document.createTextNode('对所有同名项目应用此处理'));
      if (!(count > 1)) lab.hidden = true;
      body.appendChild(lab);
    }, [
      { text: '取消', kind: 'ghost', onClick: pick('cancel') },
      { text: '跳过', kind: 'ghost', onClick: pick('skip') },
      { text: '保留两者', onClick: pick('keep') },
      { text: '替换', kind: 'danger', onClick: pick('replace') },
    ], o);
    return h.promise.then(function (v) { return v && v.action ? v : { action: 'cancel', applyAll: false }; });
  }

  function TC() { var t = window.TaskCenter; return t && typeof t.create === 'function' ? t : null; }

  function fmTransferWithConflicts(paths, dest, operation, w) {
    var state = resolve(w);
    var list = (paths || []).filter(function (p) { return typeof p === 'string' && p; });
    var host = hostOf(state);
    var find = dest ? listPath(dest).then(function (d) { return (d && d.entries) || []; }, function () { return []; }) : Promise.resolve([]);
    return find.then(function (entries) {
      var names = new Set(list.map(fmBaseName));
      var clashes = entries.filter(function (e) { return names.has(e.name); });
      var clashNames = new Set(clashes.map(function (c) { return c.name; }));
      var groups = new Map();
      groups.set('skip', list.filter(function (p) { return !clashNames.has(fmBaseName(p)); }));
      var saved = '';
      var chain = Promise.resolve(true);
      clashes.forEach(function (c) {
        chain = chain.then(function (go) {
          if (!go) return false;
          var ask = saved ? Promise.resolve({ action: saved, applyAll: true }) : fmUploadConflictDialog(c, host, clashes.length);
          return ask.then(function (d) {
            if (!d || !d.action || d.action === 'cancel') return false;
            if (d.applyAll) saved = d.action;
            if (d.action === 'skip') return true;
            if (!groups.has(d.action)) groups.set(d.action, []);
            list.forEach(function (p) { if (fmBaseName(p) === c.name) groups.get(d.action).push(p); });
            return true;
          });
        });
      });
      return chain.then(function (go) {
        if (!go) return null;
        return runGroups(list, groups, dest, operation);
      });
    });
  }

  function runGroups(list, groups, dest, operation) {
    var tc = TC();
    var move = operation === 'move';
    var taskP = tc ? Promise.resolve(tc.create({ kind: move ? 'move' : 'copy', title: (move ? '移动 ' : '复制 ') + list.length + ' 项', subtitle: dest, total: list.length, unit: 'files' })).catch(function () { return null; }) : Promise.resolve(null);
    return taskP.then(function (task) {
      var id = task && task.id;
      var merged = { results: [], success_count: 0, skipped_count: 0, failed_count: 0 };
      var got = false, canceled = false, ok = 0, firstErr = '';
      var seq = Promise.resolve();
      groups.forEach(function (paths, policy) {
        if (!paths.length) return;
        seq = seq.then(function () {
          if (canceled) return;
          if (id && tc.isCancelRequested(id)) { canceled = true; return; }
          return apiCall('/files/transfer', 'POST', { operation: operation, conflict: policy, paths: paths, dest_dir: dest }).then(function (r) {
            got = true;
            (r && r.results || []).forEach(function (x) {
              merged.results.push(x);
              if (x.success) ok++;
              if (!firstErr && x.error) firstErr = x.error;
            });
            merged.success_count += Number(r && r.success_count) || 0;
            merged.skipped_count += Number(r && r.skipped_count) || 0;
            merged.failed_count += Number(r && r.failed_count) || 0;
            if (id) tc.update(id, { current: ok, subtitle: dest, state: 'running', error: firstErr || undefined });
          });
        });
      });
      return seq.then(function () {
        if (!got && !merged.results.length) merged.skipped_count = list.length;
        var st = canceled ? 'canceled' : merged.failed_count > 0 ? 'failed' : 'success';
        if (canceled) merged.canceled = true;
        var done = id ? Promise.resolve(tc.update(id, { state: st, current: ok, subtitle: dest, error: firstErr })).catch(function () { return null; }) : null;
        return Promise.resolve(done).then(function () { return merged; });
      }, function (e) {
        var done = id ? Promise.resolve(tc.update(id, { state: 'failed', current: ok, subtitle: dest, error: errText(e) })).catch(function () { return null; }) : null;
        return Promise.resolve(done).then(function () { throw e; });
      });
    });
  }

  function summarize(res, n, forPaste) {
    var moved = 0, copied = 0, merged = 0;
    (res.results || []).forEach(function (r) {
      if (!r.success) return;
      if (r.action === 'moved') moved++;
      else if (r.action === 'merged') merged++;
      else if (r.action === 'copied' || r.action === 'replaced') copied++;
    });
    var parts = [];
    if (forPaste) { if (moved) parts.push('已移动 ' + moved + ' 项'); if (copied) parts.push('已复制 ' + copied + ' 项'); }
    else { if (copied) parts.push('已复制 ' + copied + ' 项'); if (moved) parts.push('已移动 ' + moved + ' 项'); }
    if (merged) parts.push('已合并 ' + merged + ' 项');
    if (res.skipped_count) parts.push('跳过 ' + res.skipped_count + ' 项');
    if (res.failed_count) parts.push('失败 ' + res.failed_count + ' 项');
    if (res.canceled) {
      if (forPaste) parts.push('已取消剩余 ' + Math.max(0, n - (res.success_count || 0) - (res.skipped_count || 0) - (res.failed_count || 0)) + ' 项');
      else parts.push('已取消剩余项目');
    }
    return parts.length ? parts.join('，') : '没有项目需要处理';
  }
  function changedPaths(res, extra) {
    var out = [];
    (res && res.results || []).forEach(function (r) { if (r.success) { out.push(r.source, r.destination); } });
    return out.concat(extra || []);
  }

  function fmPaste(w) {
    var state = resolve(w);
    if (!M.clipboard.paths.length) { toast('剪贴板为空'); return Promise.resolve(false); }
    if (!state) return Promise.resolve(false);
    setActive(state);
    var clip = M.clipboard;
    var op = clip.op === 'cut' ? 'move' : 'copy';
    return fmTransferWithConflicts(clip.paths, state.path, op, state).then(function (res) {
      if (!res) return false;
      toast(summarize(res, clip.paths.length, true));
      var clean = !res.failed_count && !res.skipped_count && !res.canceled && (res.results || []).length === clip.paths.length &&
        (res.results || []).every(function (r) { return r.success && !r.warning; });
      if (clip.op === 'cut' && clean && M.clipboard === clip) M.clipboard = { op: '', paths: [] };
      updatePasteButtons();
      fmRefreshAffected(changedPaths(res, clip.paths));
      if (res.failed_count) {
        var first = (res.results || []).filter(function (r) { return r.error; })[0];
        alertIn(state, (first && first.error) || '部分项目处理失败', '粘贴失败');
      }
      return true;
    }, function (e) {
      alertIn(state, errText(e), '粘贴失败');
      return false;
    });
  }

  function internalDrop(state, raw, dest, shift) {
    var data;
    try { data = JSON.parse(raw); } catch (_) { return; }
    var paths = (data && Array.isArray(data.paths) ? data.paths : []).filter(function (p) { return typeof p === 'string' && p; });
    if (!paths.length) return;
    var target = dest || state.path;
    var source = data.sourceInstanceId && M.windows.get(String(data.sourceInstanceId));
    var op = shift ? 'move' : 'copy';
    setFmStatus('正在' + (shift ? '移动' : '复制') + ' ' + paths.length + ' 项...', undefined, state);
    fmTransferWithConflicts(paths, target, op, state).then(function (res) {
      if (!res) { setFmStatus('已取消拖放', undefined, state); return; }
      toast(summarize(res, paths.length, false));
      fmRefreshAffected(changedPaths(res, paths));
      if (source && source !== state && alive(source)) fmRefresh(source);
      fmRefresh(state);
      focusState(state);
      if (res.failed_count) {
        var first = (res.results || []).filter(function (r) { return r.error; })[0];
        alertIn(state, (first && first.error) || '部分项目处理失败', '拖放失败');
      }
    }, function (e) {
      setFmStatus('拖放失败：' + errText(e), undefined, state);
      alertIn(state, errText(e), '拖放失败');
    });
  }

  var DRAG_TYPE = 'application/x-vorna-files';
  var dragList = null;
  function dragKinds(dt) {
    var types = Array.prototype.map.call((dt && dt.types) || [], function (t) { return String(t).toLowerCase(); });
    var internal = types.indexOf(DRAG_TYPE) >= 0;
    return { internal: internal, files: !internal && types.indexOf('files') >= 0 };
  }
  function dropTarget(ev) {
    var list = ev.target && ev.target.closest ? ev.target.closest('.fm-panel [data-fm-id="fmList"]') : null;
    if (!list || !list.offsetParent) return null;
    var state = fromNode(list);
    if (!state) return null;
    var row = ev.target.closest('.fm-row[data-dir="1"]');
    return { state: state, list: list, dest: row ? row.getAttribute('data-path') : state.path };
  }
  function setDragList(list) {
    if (dragList && dragList !== list) dragList.classList.remove('dragover');
    dragList = list;
    if (list) list.classList.add('dragover');
  }
  function onDragOver(ev) {
    var t = dropTarget(ev);
    if (!t) return;
    var k = dragKinds(ev.dataTransfer);
    if (!k.internal && !k.files) return;
    ev.preventDefault();
    setDragList(t.list);
    ev.dataTransfer.dropEffect = k.internal && ev.shiftKey ? 'move' : 'copy';
  }
  function onDragLeave(ev) {
    if (!dragList) return;
    if (ev.relatedTarget && dragList.contains(ev.relatedTarget)) return;
    if (ev.target === dragList || !ev.relatedTarget) setDragList(null);
  }
  function onDrop(ev) {
    var t = dropTarget(ev);
    setDragList(null);
    if (!t) return;
    var k = dragKinds(ev.dataTransfer);
    if (!k.internal && !k.files) return;
    ev.preventDefault();
    if (k.internal) internalDrop(t.state, ev.dataTransfer.getData(DRAG_TYPE), t.dest, ev.shiftKey);
    else fmHandleDrop(ev.dataTransfer, t.state, t.dest);
  }
  function onDragStart(ev, state, row) {
    var path = row.getAttribute('data-path');
    var paths = state.selected.has(path) ? Array.from(state.selected) : [path];
    ev.dataTransfer.setData(DRAG_TYPE, JSON.stringify({ paths: paths, sourceInstanceId: state.id }));
    ev.dataTransfer.setData('text/plain', paths.join('\n'));
    ev.dataTransfer.effectAllowed = 'copyMove';
  }

  /* ------------------------------------------------------------------ uploads */
  var PART = 5 * 1024 * 1024, BATCH_FILES = 24, BATCH_BYTES = 6 * 1024 * 1024, WORKERS = 3, PART_SENDERS = 4, TASK_GAP = 450;

  function fmUpload(w) {
    var state = resolve(w);
    var input = q(state, 'fmFileInput');
    if (input) input.click();
  }
  function fmHandleFiles(files, dir, w) {
    var items = Array.prototype.map.call(files || [], function (f) { return { file: f, rel: '' }; });
    return fmUploadBatch(items, dir, w);
  }
  function fmHandleDrop(dt, w, dest) {
    var state = resolve(w);
    var target = dest || (state && state.path) || '';
    var items = dt && dt.items ? Array.prototype.slice.call(dt.items) : [];
    var entries = items.map(function (it) { return it.webkitGetAsEntry ? it.webkitGetAsEntry() : null; }).filter(Boolean);
    if (!entries.length) return fmHandleFiles(dt && dt.files, target, state);
    setFmStatus('正在读取待上传文件...', undefined, state);
    var out = [];
    function walk(entry, prefix, depth) {
      if (depth > 64) return Promise.resolve();
      if (entry.isFile) {
        return new Promise(function (res) {
          entry.file(function (f) { out.push({ file: f, rel: prefix + entry.name }); res(); }, function () { res(); });
        });
      }
      if (!entry.isDirectory) return Promise.resolve();
      var reader = entry.createReader();
      var kids = [];
      function more() {
        return new Promise(function (res) { reader.readEntries(res, function () { res([]); }); }).then(function (batch) {
          if (!batch.length) return;
          kids = kids.concat(batch);
          return more();
        });
      }
      return more().then(function () {
        return kids.reduce(function (p, k) { return p.then(function () { return walk(k, prefix + entry.name + '/', depth + 1); }); }, Promise.resolve());
      });
    }
    return entries.reduce(function (p, e) { return p.then(function () { return walk(e, '', 0); }); }, Promise.resolve()).then(function () {
      if (!out.length) { setFmStatus('所选文件夹为空', undefined, state); return; }
      return fmUploadBatch(out, target, state);
    });
  }

  function base64Of(file) {
    return file.arrayBuffer().then(function (buf) {
      var bytes = new Uint8Array(buf);
      var s = '';
      for (var i = 0; i < bytes.length; i += 32768) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 32768));
      return btoa(s);
    });
  }
  function delay(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }

  function fmUploadBatch(items, dir, w) {
    var state = resolve(w);
    var list = (items || []).filter(function (i) { return i && i.file; });
    if (!list.length) return Promise.resolve(null);
    var tc = TC();
    var job = {
      targetDir: dir, hostWindow: hostOf(state), window: state, taskId: '', taskTotal: 0, taskUnit: '',
      patch: null, timer: null, lastSend: 0, sending: null,
      totalFiles: list.length, totalBytes: list.reduce(function (a, i) { return a + (i.file.size || 0); }, 0),
      processedFiles: 0, processedBytes: 0, successFiles: 0, skippedFiles: 0, failedFiles: 0, completedBytes: 0,
      canceled: false, currentName: '', conflictAction: '', conflictQueue: Promise.resolve(),
      active: new Map(), lastError: '', lastFailedName: '',
    };
    list.forEach(function (i) { i.key = 'upload-item-' + (++M.uploadSerial); i.name = i.rel || i.file.name; });
    var n = list.length;
    var taskP = Promise.resolve(null);
    if (tc) {
      job.taskUnit = job.totalBytes > 0 ? 'bytes' : 'files';
      job.taskTotal = job.totalBytes > 0 ? job.totalBytes : job.totalFiles;
      taskP = Promise.resolve(tc.create({ kind: 'upload', title: '上传 ' + n + ' 个文件', subtitle: dir, total: job.taskTotal, unit: job.taskUnit })).catch(function () { return null; });
    }
    return taskP.then(function (task) {
      job.taskId = (task && task.id) || '';
      setFmStatus('准备上传 ' + n + ' 个文件 · ' + fmFmtSize(job.totalBytes), 0, state);
      var pieces = [], batch = null, bytes = 0;
      function close() { if (batch) pieces.push({ kind: 'batch', items: batch }); batch = null; bytes = 0; }
      list.forEach(function (it) {
        var size = it.file.size || 0;
        if (size > PART) { close(); pieces.push({ kind: 'file', items: [it] }); return; }
        if (batch && (batch.length >= BATCH_FILES || bytes + size > BATCH_BYTES)) close();
        if (!batch) batch = [];
        batch.push(it);
        bytes += size;
      });
      close();
      var next = 0;
      function worker() {
        if (isCanceled(job) || next >= pieces.length) return Promise.resolve();
        var p = pieces[next++];
        return (p.kind === 'batch' ? runBatch(job, p.items) : runFile(job, p.items[0])).catch(function (e) {
          console.error('[files:upload]', e);
        }).then(worker);
      }
      var workers = [];
      for (var i = 0; i < Math.min(WORKERS, pieces.length); i++) workers.push(worker());
      return Promise.all(workers).then(function () { return endUpload(job); });
    });
  }

  function isCanceled(job) {
    if (job.canceled) return true;
    var tc = TC();
    if (job.taskId && tc && typeof tc.isCancelRequested === 'function' && tc.isCancelRequested(job.taskId)) job.canceled = true;
    return job.canceled;
  }
  function inFlight(job) { var s = 0; job.active.forEach(function (a) { s += a.bytes; }); return s; }
  function reportBytes(job, it, bytes, part, parts) {
    var a = job.active.get(it.key);
    if (!a) { a = { bytes: 0, name: it.name, part: 0, parts: 0, size: it.file.size || 0 }; job.active.set(it.key, a); }
    var b = Math.min(a.size, bytes);
    if (b > a.bytes) a.bytes = b;
    if (part) { a.part = part; a.parts = parts; }
    drawProgress(job);
    queueTask(job, {});
  }
  function percentOf(job) {
    var p;
    if (job.totalBytes > 0) p = (job.processedBytes + inFlight(job)) / job.totalBytes * 100;
    else p = job.totalFiles ? job.processedFiles / job.totalFiles * 100 : 100;
    return Math.min(100, Math.max(0, p));
  }
  function drawProgress(job) {
    var names = [], withParts = [];
    job.active.forEach(function (a) { names.push(a.name); if (a.parts) withParts.push(a); });
    job.currentName = names.length ? names[0] + (names.length > 1 ? ' 等 ' + names.length + ' 个文件' : '') : '';
    var idx = Math.min(job.totalFiles, job.processedFiles + 1);
    var pct = percentOf(job);
    var text = (job.totalFiles > 1 ? '批量上传 ' + idx + '/' + job.totalFiles + ' · ' : '上传中 · ') + job.currentName;
    if (withParts.length === 1 && names.length === 1) text += ' (' + withParts[0].part + '/' + withParts[0].parts + ')';
    text += ' · ' + fmFmtSize(Math.min(job.totalBytes, Math.round(job.processedBytes + inFlight(job)))) + '/' + fmFmtSize(job.totalBytes) + ' · ' + Math.round(pct) + '%';
    if (alive(job.window)) setFmStatus(text, pct, job.window);
  }
  function taskCurrent(job, final) {
    var inf = final ? 0 : inFlight(job);
    return job.taskUnit === 'bytes' ? Math.min(job.totalBytes, Math.round(job.processedBytes + inf)) : Math.min(job.totalFiles, job.processedFiles);
  }
  function sendTask(job) {
    var tc = TC();
    if (!job.taskId || !tc) return Promise.resolve();
    var patch = Object.assign({ current: taskCurrent(job, false), subtitle: job.targetDir + (job.currentName ? ' / ' + job.currentName : '') }, job.patch || {});
    job.patch = null;
    job.lastSend = Date.now();
    job.sending = Promise.resolve(tc.update(job.taskId, patch)).catch(function () { return null; }).then(function () { job.sending = null; });
    return job.sending;
  }
  function queueTask(job, patch) {
    if (!job.taskId) return;
    job.patch = Object.assign(job.patch || {}, patch || {});
    if (job.timer || job.final) return;
    var wait = Math.max(0, TASK_GAP - (Date.now() - job.lastSend));
    job.timer = setTimeout(function () {
      job.timer = null;
      if (job.final) return;
      (job.sending || Promise.resolve()).then(function () { if (!job.final) sendTask(job); });
    }, wait);
  }
  function finishItem(job, it, outcome) {
    job.active.delete(it.key);
    var size = it.file.size || 0;
    job.processedBytes += size;
    job.processedFiles++;
    if (outcome === 'ok') { job.successFiles++; job.completedBytes += size; }
    else if (outcome === 'skipped') job.skippedFiles++;
    else if (outcome === 'canceled') job.canceled = true;
    else if (outcome === 'failed') { job.failedFiles++; job.lastFailedName = it.name; }
    drawProgress(job);
    queueTask(job, {});
    if (outcome === 'ok' && job.totalFiles === 1) toast('上传成功：' + it.name);
  }
  function finishRoute(id, action) {
    return apiCall('/files/upload/finish', 'POST', { upload_id: id, action: action || '' });
  }
  function cancelSession(id) { if (id) finishRoute(id, 'cancel').catch(function () { /* dropped anyway */ }); }

  function resolveConflict(job, id, clash) {
    if (isCanceled(job)) { cancelSession(id); return Promise.resolve('canceled'); }
    var ask;
    if (job.conflictAction) ask = Promise.resolve({ action: job.conflictAction, applyAll: true });
    else {
      ask = job.conflictQueue.then(function () {
        if (isCanceled(job)) return { action: 'cancel' };
        if (job.conflictAction) return { action: job.conflictAction, applyAll: true };
        return fmUploadConflictDialog(clash || {}, job.hostWindow, job.totalFiles);
      });
      job.conflictQueue = ask.catch(function () { return null; });
    }
    return ask.then(function (d) {
      var action = d && d.action || 'cancel';
      if (d && d.applyAll && action !== 'cancel') job.conflictAction = action;
      if (action === 'cancel') { cancelSession(id); job.canceled = true; return 'canceled'; }
      return finishRoute(id, action).then(function (r) {
        if (r && r.conflict) return resolveConflict(job, id, r);
        return r && r.skipped ? 'skipped' : 'ok';
      });
    });
  }

  function runBatch(job, items) {
    if (isCanceled(job)) return Promise.resolve();
    var prepared = [];
    var chain = Promise.resolve(true);
    items.forEach(function (it) {
      chain = chain.then(function (go) {
        if (!go) return false;
        if (isCanceled(job)) return false;
        return base64Of(it.file).then(function (data) {
          prepared.push({ it: it, body: { name: it.name, size: it.file.size || 0, data: data } });
          reportBytes(job, it, it.file.size || 0);
          return true;
        });
      });
    });
    return chain.then(function () {
      if (isCanceled(job)) { prepared.forEach(function (p) { finishItem(job, p.it, 'canceled'); }); return; }
      drawProgress(job);
      return apiCall('/files/upload/batch', 'POST', { dir: job.targetDir, action: job.conflictAction || '', files: prepared.map(function (p) { return p.body; }) }).then(function (res) {
        var byIndex = new Map();
        (res && res.files || []).forEach(function (f) { byIndex.set(Number(f.index), f); });
        return prepared.reduce(function (seq, p, i) {
          return seq.then(function () {
            var f = byIndex.get(i);
            var session = '';
            var outcome;
            if (!f) outcome = Promise.reject(new Error('批量上传结果缺失'));
            else if (f.error) outcome = Promise.reject(new Error(f.error));
            else if (f.status === 'success') outcome = Promise.resolve('ok');
            else if (f.status === 'skipped') outcome = Promise.resolve('skipped');
            else if (f.status === 'canceled') outcome = Promise.resolve('canceled');
            else if (f.status === 'conflict') {
              session = f.upload_id || '';
              outcome = session ? resolveConflict(job, session, f.result || { name: f.name }) : Promise.reject(new Error('冲突会话缺失'));
            } else outcome = Promise.reject(new Error('批量上传失败'));
            return outcome.then(function (o) { finishItem(job, p.it, o); }, function (e) {
              job.lastError = errText(e);
              if (session) cancelSession(session);
              finishItem(job, p.it, 'failed');
            });
          });
        }, Promise.resolve());
      }, function (e) {
        prepared.forEach(function (p) { if (job.active.has(p.it.key)) finishItem(job, p.it, job.canceled ? 'canceled' : 'failed'); });
        if (!job.canceled) job.lastError = errText(e);
      });
    });
  }

  function sendPart(job, it, state, i, parts) {
    var size = it.file.size || 0;
    var start = i * PART, end = Math.min(size, (i + 1) * PART);
    var attempt = 0;
    function once() {
      if (isCanceled(job)) return Promise.resolve(false);
      attempt++;
      var fd = new FormData();
      fd.append('upload_id', state.id || '');
      fd.append('dir', job.targetDir);
      fd.append('name', it.name);
      fd.append('part_no', String(i));
      fd.append('parts_total', String(parts));
      fd.append('total_size', String(size));
      fd.append('part', it.file.slice(start, end), it.file.name || 'part');
      var base = typeof window.API === 'string' ? window.API : adminURL('/api');
      return fetch(base + '/files/upload', { method: 'POST', credentials: 'same-origin', body: fd }).then(function (res) {
        return res.text().then(function (t) {
          var env = {};
          try { env = JSON.parse(t) || {}; } catch (_) { env = {}; }
          if (res.status < 200 || res.status >= 300) throw new Error(env.msg || '请求失败');
          if (env.data && env.data.upload_id) state.id = env.data.upload_id;
          state.done += end - start;
          reportBytes(job, it, state.done, i + 1, parts);
          return true;
        });
      }).catch(function (e) {
        if (attempt >= 3) throw e;
        return delay(500 * attempt).then(once);
      });
    }
    return once();
  }

  function runFile(job, it) {
    if (isCanceled(job)) return Promise.resolve();
    var size = it.file.size || 0;
    var parts = Math.max(1, Math.ceil(size / PART));
    var st = { id: '', done: 0, failed: false };
    reportBytes(job, it, 0, 1, parts);
    function partFailed() {
      st.failed = true;
      if (!job.lastError) job.lastError = '分片上传失败';
      job.lastFailedName = it.name;
    }
    return sendPart(job, it, st, 0, parts).then(function (ok) {
      if (!ok) return;
      var nextPart = 1;
      function sender() {
        if (isCanceled(job) || nextPart >= parts) return Promise.resolve();
        var i = nextPart++;
        return sendPart(job, it, st, i, parts).then(function (ok2) { if (ok2) return sender(); }, function () { partFailed(); });
      }
      var senders = [];
      for (var k = 0; k < Math.min(PART_SENDERS, parts - 1); k++) senders.push(sender());
      return Promise.all(senders);
    }, function () { partFailed(); }).then(function () {
      if (isCanceled(job) || st.failed) {
        cancelSession(st.id);
        finishItem(job, it, job.canceled ? 'canceled' : 'failed');
        return;
      }
      return finishRoute(st.id, job.conflictAction || '').then(function (r) {
        if (r && r.conflict) return resolveConflict(job, st.id, r);
        return r && r.skipped ? 'skipped' : 'ok';
      }).then(function (o) { finishItem(job, it, o); });
    }).catch(function (e) {
      cancelSession(st.id);
      if (!job.canceled) job.lastError = errText(e);
      if (job.active.has(it.key)) finishItem(job, it, job.canceled ? 'canceled' : 'failed');
    });
  }

  function endUpload(job) {
    // The listing that the broadcast brings writes its own status; the summary comes after it.
    return fmRefreshAffected([job.targetDir]).catch(function () { return null; }).then(function () { return showUploadEnd(job); });
  }
  function showUploadEnd(job) {
    var pct = job.totalBytes > 0 ? job.processedBytes / job.totalBytes * 100 : job.totalFiles ? job.processedFiles / job.totalFiles * 100 : 100;
    var text = job.canceled ? '上传已取消' : job.failedFiles ? '上传完成，但有失败' : '上传完成';
    text += ' · 成功 ' + job.successFiles + ' 个';
    if (job.skippedFiles) text += ' · 跳过 ' + job.skippedFiles + ' 个';
    if (job.failedFiles) text += ' · 失败 ' + job.failedFiles + ' 个';
    if (job.canceled) text += ' · 已取消';
    text += ' · ' + fmFmtSize(job.completedBytes) + '/' + fmFmtSize(job.totalBytes) + ' · ' + Math.round(pct) + '%';
    if (alive(job.window)) setFmStatus(text, pct, job.window);
    job.final = true;
    if (job.timer) { clearTimeout(job.timer); job.timer = null; }
    var state = job.canceled ? 'canceled' : job.failedFiles ? 'failed' : 'success';
    var error = state === 'failed' ? (job.lastError || (job.lastFailedName ? '上传失败：' + job.lastFailedName : '上传失败')) : '';
    var tc = TC();
    var fin = Promise.resolve();
    if (job.taskId && tc) {
      fin = (job.sending || Promise.resolve()).then(function () {
        return tc.update(job.taskId, Object.assign({}, job.patch || {}, { state: state, current: taskCurrent(job, true), subtitle: job.targetDir, error: error }));
      }).catch(function () { return null; });
    }
    if (job.failedFiles && D()) {
      var h = job.hostWindow && document.body.contains(job.hostWindow) ? { host: job.hostWindow } : { global: true };
      D().alert(error, '上传失败', h);
    }
    return fin.then(function () { return job; });
  }

/* Vorna public pages: video and audio playback inside a preview window's stage.
   The player libraries come from the program's own vendor/ copies (a CDN only when
   those fail); without them the browser's own media elements play. The runtime owns
   the players' life cycle; the play list, window and status belong to the caller. */
(function () {
  'use strict';

  var PLYR = 'npm/plyr@3.7.8/dist/';
  var WAVESURFER = 'npm/wavesurfer.js@7.8.6/dist/';
  var RATES = [0.5, 0.75, 1, 1.25, 1.5, 1.75, 2];
  var SEEK = 10, HOLD_MS = 480, HOLD_MOVE_PX = 12, CLICK_SUPPRESS_MS = 350, LOAD_TIMEOUT_MS = 8000;
  var TYPES = {
    mp4: 'video/mp4', m4v: 'video/mp4', mov: 'video/mp4', webm: 'video/webm', mkv: 'video/x-matroska',
    avi: 'video/x-msvideo', wmv: 'video/x-ms-wmv', flv: 'video/x-flv', rmvb: 'application/vnd.rn-realmedia-vbr',
    mp3: 'audio/mpeg', wav: 'audio/wav', m4a: 'audio/mp4', aac: 'audio/aac', flac: 'audio/flac', ogg: 'audio/ogg',
    oga: 'audio/ogg', opus: 'audio/ogg', weba: 'audio/webm', aif: 'audio/aiff', aiff: 'audio/aiff',
    wma: 'audio/x-ms-wma', ape: 'audio/x-ape',
  };

  var libraryPromise = null, scriptCache = {}, styleCache = {}, scriptQueue = Promise.resolve(), waveformEndpoint = '';

  function adminURL(p) {
    if (typeof window.VornaAdminURL === 'function') return window.VornaAdminURL(p);
    var base = String(window.VORNA_ADMIN_BASE || '').replace(/\/+$/, '') || '/@admin';
    if (p.indexOf('/@admin') === 0) p = p.slice(7);
    return base + (p.charAt(0) === '/' ? p : '/' + p);
  }
  function vendorURL(rel) { return adminURL('/vendor/' + rel); }
  function absolute(u) { try { return new URL(u, location.href).href; } catch (_) { return u; } }
  // The CDN is a setting whose default (empty) means the embedded copies only; a
  // CDN file runs only with the digest of the embedded copy of the same version.
  function cdnBase() {
    var m = document.querySelector('meta[name="vorna-cdn-origin"]');
    var o = m ? String(m.getAttribute('content') || '').trim() : '';
    return /^https:\/\/[^/?#\s]+$/i.test(o) ? o : '';
  }
  var manifestPromise = null;
  function cdnIntegrity(key) {
    if (!manifestPromise) {
      manifestPromise = fetch(vendorURL('manifest.json'), { credentials: 'same-origin' }).then(function (r) {
        if (!r.ok) throw new Error('vendor manifest: HTTP ' + r.status);
        return r.json();
      });
      manifestPromise.catch(function () { manifestPromise = null; });
    }
    return manifestPromise.then(function (m) {
      var sri = m && m.files && m.files[key];
      if (!sri) throw new Error('vendor manifest has no digest for ' + key);
      return sri;
    });
  }
  function sourceType(url, kind) {
    var u = String(url || '').split('#')[0].split('?')[0];
    var dot = u.lastIndexOf('.');
    var ext = dot >= 0 ? u.slice(dot + 1).toLowerCase() : '';
    if (TYPES[ext]) return TYPES[ext];
    return kind === 'audio' ? '' : 'video/mp4';
  }

  function loadStyle(url, sri) {
    if (styleCache[url]) return styleCache[url];
    styleCache[url] = new Promise(function (resolve, reject) {
      var link = document.createElement('link');
      if (sri) { link.integrity = sri; link.crossOrigin = 'anonymous'; }
      var timer = setTimeout(function () { link.remove(); reject(new Error('media player style timeout: ' + url)); }, LOAD_TIMEOUT_MS);
      link.rel = 'stylesheet';
      link.href = url;
      link.onload = function () { clearTimeout(timer); resolve(); };
      link.onerror = function () { clearTimeout(timer); link.remove(); reject(new Error('media player style failed: ' + url)); };
      document.head.appendChild(link);
    });
    styleCache[url].catch(function () { delete styleCache[url]; });
    return styleCache[url];
  }

  // One script at a time; while it runs, module/exports are a private object so a
  // library that also speaks AMD leaves the page's editor loader alone.
  function loadScript(url, sri) {
    if (scriptCache[url]) return scriptCache[url];
    var p = scriptQueue.then(function () {
      return new Promise(function (resolve, reject) {
        var hadModule = Object.prototype.hasOwnProperty.call(window, 'module');
        var hadExports = Object.prototype.hasOwnProperty.call(window, 'exports');
        var oldModule = window.module, oldExports = window.exports, oldDefine = window.define;
        var mod = { exports: {} };
        window.module = mod;
        window.exports = mod.exports;
        window.define = undefined;
        var s = document.createElement('script');
        function restore() {
          if (hadModule) window.module = oldModule; else delete window.module;
          if (hadExports) window.exports = oldExports; else delete window.exports;
          window.define = oldDefine;
        }
        var timer = setTimeout(function () { restore(); s.remove(); reject(new Error('media player script timeout: ' + url)); }, LOAD_TIMEOUT_MS);
        if (sri) { s.integrity = sri; s.crossOrigin = 'anonymous'; }
        s.src = url;
        s.async = false;
        s.onload = function () {
          clearTimeout(timer);
          restore();
          var ex = mod.exports;
          if (typeof ex === 'function' || (ex && typeof ex === 'object' && Object.keys(ex).length)) resolve(ex);
          else reject(new Error('media player script did not export a library: ' + url));
        };
        s.onerror = function () { clearTimeout(timer); restore(); s.remove(); reject(new Error('media player script failed: ' + url)); };
        document.head.appendChild(s);
      });
    });
    scriptQueue = p.catch(function () {});
    scriptCache[url] = p;
    return p;
  }

  function withFallback(key, style) {
    var load = style ? loadStyle : loadScript;
    return load(vendorURL(key)).catch(function (e) {
      var cdn = cdnBase();
      if (!cdn) throw e;
      console.warn(style ? '[public-preview] same-origin media style unavailable, trying CDN:' : '[public-preview] same-origin media library unavailable, trying CDN:', e);
      return cdnIntegrity(key).then(function (sri) { return load(cdn + '/' + key, sri); });
    });
  }

  function ensureLibraries() {
    if (libraryPromise) return libraryPromise;
    var style = withFallback(PLYR + 'plyr.css', true).catch(function () {});
    var plyr = style.then(function () {
      return withFallback(PLYR + 'plyr.min.js', false);
    }).then(function (ex) { return typeof ex === 'function' ? ex : (ex && ex.default) || window.Plyr || null; }, function () { return window.Plyr || null; });
    var ws = plyr.then(function () {
      return withFallback(WAVESURFER + 'wavesurfer.min.js', false);
    }).then(function (ex) {
      if (ex && typeof ex.create === 'function') return ex;
      if (ex && ex.default && typeof ex.default.create === 'function') return ex.default;
      return window.WaveSurfer || null;
    }, function () { return window.WaveSurfer || null; });
    libraryPromise = Promise.all([plyr, ws]).then(function (r) { return { Plyr: r[0], WaveSurfer: r[1] }; });
    return libraryPromise;
  }

  function fmtTime(t) {
    if (typeof t !== 'number' || !isFinite(t) || t < 0) return '0:00';
    t = Math.floor(t);
    var h = Math.floor(t / 3600), m = Math.floor((t % 3600) / 60), s = t % 60;
    var ss = (s < 10 ? '0' : '') + s;
    if (h > 0) return h + ':' + (m < 10 ? '0' : '') + m + ':' + ss;
    return m + ':' + ss;
  }
  function fmtRate(r) {
    return r.toFixed(2).replace(/0+$/, '').replace(/\.$/, '') + 'x';
  }
  function cssVar(name, dflt) {
    var v = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
    return v || dflt;
  }
  // Pausing, dropping sources and loading with no address aborts any request in
  // flight; an empty src is never assigned (a browser may read it as the page).
  function stopAndDetach(media) {
    if (!media) return;
    try { media.pause(); } catch (_) { /* already gone */ }
    Array.prototype.slice.call(media.querySelectorAll('source')).forEach(function (s) { s.remove(); });
    media.removeAttribute('src');
    try { media.load(); } catch (_) { /* detached */ }
  }
  function button(cls, title, text) {
    var b = document.createElement('button');
    b.type = 'button';
    b.className = cls;
    b.title = title;
    b.setAttribute('aria-label', title);
    b.textContent = text;
    return b;
  }

  function create(options) {
    var o = options || {};
    var stage = o.stage;
    var libs = null, pending = null, active = null, destroyed = false;
    var plyr = null, video = null, wave = null, audio = null, token = 0;
    var mediaError = false, swapping = false, hold = null, waveAbort = null, refreshFrame = 0;
    var volume = 1, lastVolume = 1, muted = false, rate = 1;

    function state(type, detail) {
      if (destroyed) return;
      if (type === 'ended' && o.onEnded) return o.onEnded();
      if (type === 'error' && o.onError) return o.onError(detail);
      if (o.onState) o.onState(type, detail);
    }
    function loadError(err) {
      if (destroyed || swapping) return;
      mediaError = true;
      if (err) console.warn('[public-preview] media load failed:', err);
      state('error', err);
    }
    function ended() { stopHold(); state('ended'); }
    function play(media, starter) {
      var p;
      try { p = starter ? starter() : media.play(); } catch (e) { p = Promise.reject(e); }
      if (p && typeof p.catch === 'function') {
        p.catch(function () {
          if (destroyed) return;
          if (mediaError) loadError(); else state('autoplayBlocked');
        });
      }
    }
    function bufferedPercent(m) {
      if (!m.duration || !isFinite(m.duration) || !m.buffered || !m.buffered.length) return 0;
      var end = m.buffered.end(m.buffered.length - 1);
      return Math.max(0, Math.min(100, Math.round((end / m.duration) * 100)));
    }

    function destroyPlayers() {
      token += 1;
      mediaError = false;
      swapping = false;
      stopHold();
      if (waveAbort) { try { waveAbort.abort(); } catch (_) { /* already done */ } waveAbort = null; }
      if (video) stopAndDetach(video);
      if (plyr) { try { plyr.destroy(); } catch (_) { /* half-built */ } }
      if (wave) {
        try { wave.pause(); } catch (_) { /* not ready */ }
        try { stopAndDetach(wave.getMediaElement()); } catch (_) { /* none */ }
        try { wave.unAll(); wave.destroy(); } catch (_) { /* half-built */ }
      }
      if (audio) stopAndDetach(audio);
      plyr = video = wave = audio = null;
      active = null;
      while (stage.firstChild) stage.removeChild(stage.firstChild);
    }

    function bindMedia(m, my) {
      function cur() { return my === token && !destroyed; }
      m.addEventListener('loadstart', function () { if (cur()) state('loading'); });
      m.addEventListener('loadedmetadata', function () { if (cur() && m.readyState < 3) state('buffering', bufferedPercent(m)); });
      m.addEventListener('progress', function () {
        if (!cur()) return;
        if (m.readyState >= 3 && !m.paused) state('playing'); else state('buffering', bufferedPercent(m));
      });
      m.addEventListener('waiting', function () { if (cur()) state('buffering', bufferedPercent(m)); });
      m.addEventListener('canplay', function () { if (cur()) state(m.paused ? 'ready' : 'playing'); });
      m.addEventListener('playing', function () { if (cur()) state('playing'); });
      m.addEventListener('stalled', function () { if (cur()) state('stalled'); });
      m.addEventListener('error', function (e) { if (cur()) loadError(m.error || e); }, true);
    }

    function stopHold() {
      if (!hold) return;
      var h = hold;
      hold = null;
      clearTimeout(h.timer);
      if (h.active) {
        var media = plyr ? plyr.media : video;
        if (media) media.playbackRate = h.rate;
        if (h.indicator) h.indicator.remove();
        if (h.release) {
          var until = Date.now() + CLICK_SUPPRESS_MS;
          var swallow = function (ev) {
            if (Date.now() <= until) { ev.stopPropagation(); ev.preventDefault(); }
            document.removeEventListener('click', swallow, true);
          };
          document.addEventListener('click', swallow, true);
          setTimeout(function () { document.removeEventListener('click', swallow, true); }, CLICK_SUPPRESS_MS);
        }
      }
    }

    function bindHold(container) {
      container.addEventListener('contextmenu', function (e) { e.preventDefault(); });
      container.addEventListener('pointerdown', function (e) {
        if (e.button !== 0 || !video || video.paused) return;
        var t = e.target;
        if (t.closest && t.closest('.plyr__controls, .plyr__menu, input, select, a, button:not(.plyr__control--overlaid)')) return;
        stopHold();
        var h = { id: e.pointerId, x: e.clientX, y: e.clientY, active: false, rate: video.playbackRate };
        h.timer = setTimeout(function () {
          if (hold !== h || !video || video.paused) return;
          try { container.setPointerCapture(h.id); } catch (_) { /* pointer gone */ }
          h.rate = video.playbackRate;
          h.active = true;
          video.playbackRate = 2;
          h.indicator = document.createElement('div');
          h.indicator.className = 'media-hold-speed-indicator';
          h.indicator.textContent = '2x';
          container.appendChild(h.indicator);
        }, HOLD_MS);
        hold = h;
      });
      container.addEventListener('pointermove', function (e) {
        if (hold && e.pointerId === hold.id && (Math.abs(e.clientX - hold.x) > HOLD_MOVE_PX || Math.abs(e.clientY - hold.y) > HOLD_MOVE_PX)) stopHold();
      });
      container.addEventListener('pointerup', function (e) {
        if (hold && e.pointerId === hold.id) { hold.release = hold.active; stopHold(); }
      });
      container.addEventListener('pointercancel', stopHold);
      container.addEventListener('lostpointercapture', function () { if (hold && hold.active) { hold.release = true; stopHold(); } });
    }

    function renderVideo(item, autoplay) {
      if (active !== 'video' || !video) {
        destroyPlayers();
        active = 'video';
        video = document.createElement('video');
        video.className = 'media-plyr-video';
        video.preload = 'metadata';
        video.setAttribute('playsinline', '');
        video.playsInline = true;
        stage.appendChild(video);
        bindMedia(video, token);
        if (libs && libs.Plyr) {
          try {
            plyr = new libs.Plyr(video, {
              iconUrl: absolute(vendorURL(PLYR + 'plyr.svg')),
              blankVideo: absolute(vendorURL(PLYR + 'blank.mp4')),
              controls: ['play-large', 'restart', 'rewind', 'play', 'fast-forward', 'progress', 'current-time', 'duration', 'mute', 'volume', 'settings', 'pip', 'fullscreen'],
              settings: ['speed'],
              speed: { selected: 1, options: RATES },
              seekTime: SEEK,
              keyboard: { focused: true, global: false },
              tooltips: { controls: true, seek: true },
              hideControls: true,
              resetOnEnd: false,
              clickToPlay: true,
              i18n: {
                restart: '重播', rewind: '后退 {seektime} 秒', play: '播放', pause: '暂停', fastForward: '前进 {seektime} 秒',
                seek: '跳转', played: '已播放', buffered: '已缓冲', currentTime: '当前时间', duration: '总时长', volume: '音量',
                mute: '静音', unmute: '取消静音', enterFullscreen: '进入全屏', exitFullscreen: '退出全屏', settings: '设置',
                speed: '速度', normal: '正常',
              },
            });
            var my = token;
            plyr.on('ended', function () { if (my === token) ended(); });
            plyr.on('pause', function () { if (hold) stopHold(); });
            bindHold(plyr.elements.container || stage);
          } catch (e) {
            console.warn('[public-preview] media load failed:', e);
            plyr = null;
            video.controls = true;
          }
        } else {
          video.controls = true;
          var my2 = token;
          video.addEventListener('ended', function () { if (my2 === token) ended(); });
        }
      }
      stopHold();
      swapping = true;
      stopAndDetach(video);
      if (plyr) {
        plyr.source = { type: 'video', title: item.name, sources: [{ src: item.url, type: sourceType(item.url, 'video') }] };
        // Plyr swaps in a fresh media element on every source change.
        if (plyr.media && plyr.media !== video) {
          video = plyr.media;
          video.classList.add('media-plyr-video');
          video.preload = 'metadata';
          video.playsInline = true;
          bindMedia(video, token);
        }
      } else {
        video.src = item.url;
        video.load();
      }
      swapping = false;
      if (autoplay) play(video, plyr ? function () { return plyr.play(); } : null);
    }

    function renderAudio(item, autoplay) {
      destroyPlayers();
      active = 'audio';
      var my = token;
      if (!libs || !libs.WaveSurfer) {
        audio = document.createElement('audio');
        audio.className = 'media-audio-fallback';
        audio.controls = true;
        audio.preload = 'metadata';
        audio.volume = volume;
        audio.muted = muted;
        audio.playbackRate = rate;
        stage.appendChild(audio);
        bindMedia(audio, my);
        audio.addEventListener('ended', function () { if (my === token) ended(); });
        audio.src = item.url;
        audio.load();
        if (autoplay) play(audio);
        return;
      }
      var box = document.createElement('div');
      box.className = 'media-audio-player';
      var waveEl = document.createElement('div');
      waveEl.className = 'media-waveform';
      var controls = document.createElement('div');
      controls.className = 'media-audio-controls';
      var back = button('media-audio-button', '后退 10 秒', '⟲');
      var playBtn = button('media-audio-button media-audio-play', '播放', '▶');
      var fwd = button('media-audio-button', '前进 10 秒', '⟳');
      var time = document.createElement('span');
      time.className = 'media-audio-time';
      time.textContent = '0:00 / 0:00';
      var spacer = document.createElement('span');
      spacer.className = 'media-audio-spacer';
      var rateBtn = button('media-audio-rate', '播放速度', fmtRate(rate));
      var muteBtn = button('media-audio-button media-audio-mute', '静音', '🔊');
      var vol = document.createElement('input');
      vol.type = 'range';
      vol.className = 'media-audio-volume';
      vol.min = '0'; vol.max = '1'; vol.step = '0.05';
      vol.title = '音量';
      vol.value = String(muted ? 0 : volume);
      [back, playBtn, fwd, time, spacer, rateBtn, muteBtn, vol].forEach(function (n) { controls.appendChild(n); });
      box.appendChild(waveEl);
      box.appendChild(controls);
      stage.appendChild(box);
      var w = libs.WaveSurfer.create({
        container: waveEl, height: 104,
        waveColor: cssVar('--muted', '#8b949e'), progressColor: cssVar('--accent', '#58a6ff'), cursorColor: cssVar('--text', '#e6edf3'),
        cursorWidth: 1, barWidth: 2, barGap: 1, barRadius: 2, normalize: true, fillParent: true, interact: true,
        dragToSeek: true, hideScrollbar: true, autoScroll: true, autoCenter: true, mediaControls: false, minPxPerSec: 0,
      });
      wave = w;
      function cur() { return wave === w && my === token && !destroyed; }
      function showTime() { time.textContent = fmtTime(w.getCurrentTime()) + ' / ' + fmtTime(w.getDuration()); }
      function showVolume() {
        var silent = muted || volume === 0;
        muteBtn.title = silent ? '取消静音' : '静音';
        muteBtn.setAttribute('aria-label', muteBtn.title);
        muteBtn.textContent = silent ? '🔇' : '🔊';
        vol.value = String(muted ? 0 : volume);
      }
      function applyAudio() {
        try { w.setVolume(muted ? 0 : volume); w.setPlaybackRate(rate); } catch (_) { /* not ready */ }
        rateBtn.textContent = fmtRate(rate);
        showVolume();
      }
      function setVolume(v) {
        v = Math.max(0, Math.min(1, Number(v) || 0));
        volume = v;
        muted = v === 0;
        if (v > 0) lastVolume = v;
        applyAudio();
      }
      back.addEventListener('click', function () { w.skip(-SEEK); });
      fwd.addEventListener('click', function () { w.skip(SEEK); });
      playBtn.addEventListener('click', function () { if (w.isPlaying()) w.pause(); else play(null, function () { return w.play(); }); });
      rateBtn.addEventListener('click', function () {
        var i = RATES.indexOf(rate);
        rate = RATES[(i + 1) % RATES.length];
        applyAudio();
      });
      muteBtn.addEventListener('click', function () {
        if (muted || volume === 0) { muted = false; volume = lastVolume || 1; } else { if (volume > 0) lastVolume = volume; muted = true; }
        applyAudio();
      });
      vol.addEventListener('input', function () { setVolume(vol.value); });
      w.on('loading', function () { if (cur()) state('buffering'); });
      w.on('ready', function () {
        if (!cur()) return;
        applyAudio();
        playBtn.textContent = '▶'; playBtn.title = '播放';
        showTime();
        state('ready');
        if (autoplay) play(null, function () { return w.play(); });
      });
      w.on('play', function () { if (cur()) { playBtn.textContent = '❚❚'; playBtn.title = '暂停'; state('playing'); } });
      w.on('pause', function () { if (cur()) { playBtn.textContent = '▶'; playBtn.title = '播放'; state('ready'); } });
      w.on('timeupdate', function () { if (cur()) showTime(); });
      w.on('finish', function () { if (cur()) setTimeout(function () { if (cur()) ended(); }, 0); });
      w.on('error', function (e) { if (cur()) loadError(e); });
      showVolume();
      loadWave(w, item, cur);
    }

    function loadWave(w, item, cur) {
      var wf = item.waveform;
      if (wf && wf.peaks) { w.load(item.url, wf.peaks, wf.duration); return; }
      var url = item.waveformURL || (waveformEndpoint ? waveformEndpoint + encodeURIComponent(item.path || item.name || item.url) : '');
      if (!url) { w.load(item.url); return; }
      var ctl = typeof AbortController === 'function' ? new AbortController() : null;
      waveAbort = ctl;
      fetch(url, { credentials: 'same-origin', signal: ctl ? ctl.signal : undefined }).then(function (r) {
        if (!r.ok) throw new Error('waveform request failed: ' + r.status);
        return r.json();
      }).then(function (j) {
        if (!cur()) return;
        if (Array.isArray(j)) w.load(item.url, [j]); else w.load(item.url, j.peaks, j.duration);
      }, function (e) {
        if (!cur() || (e && e.name === 'AbortError')) return;
        console.warn('[public-preview] waveform JSON unavailable, using decode fallback:', e);
        w.load(item.url);
      });
    }

    function render(item, kind, autoplay) {
      if (destroyed) return;
      mediaError = false;
      var isAudio = kind === 'audio';
      stage.classList.remove('public-preview-video-stage', 'public-preview-audio-stage');
      stage.classList.add(isAudio ? 'public-preview-audio-stage' : 'public-preview-video-stage');
      if (isAudio) renderAudio(item, autoplay); else renderVideo(item, autoplay);
    }

    function load(item, kind, autoplay) {
      if (destroyed || !item || !item.url) return;
      var it = { url: item.url, name: item.name || 'Preview', waveform: item.waveform, waveformURL: item.waveformURL };
      it.path = item.path || it.name;
      state('loading');
      if (libs) { render(it, kind, autoplay); return; }
      var first = !pending;
      pending = { item: it, kind: kind, autoplay: autoplay };
      if (!first) return;
      ensureLibraries().then(function (l) {
        libs = l;
        var p = pending;
        pending = null;
        if (p && !destroyed) render(p.item, p.kind, p.autoplay);
      });
    }

    function scheduleRefresh() {
      if (refreshFrame || destroyed) return;
      refreshFrame = requestAnimationFrame(function () {
        refreshFrame = 0;
        if (destroyed) return;
        if (plyr && typeof plyr.resize === 'function') { try { plyr.resize(); } catch (_) { /* not ready */ } }
        if (wave) { try { wave.setOptions({}); } catch (_) { /* not ready */ } }
      });
    }
    var observer = typeof ResizeObserver === 'function' ? new ResizeObserver(scheduleRefresh) : null;
    if (observer) observer.observe(stage);
    window.addEventListener('resize', scheduleRefresh);

    return {
      load: load,
      pause: function () {
        if (destroyed) return;
        stopHold();
        if (plyr) { try { plyr.pause(); } catch (_) { /* not ready */ } } else if (video) video.pause();
        if (wave) { try { wave.pause(); } catch (_) { /* not ready */ } } else if (audio) audio.pause();
      },
      destroy: function () {
        if (destroyed) return;
        if (observer) observer.disconnect();
        window.removeEventListener('resize', scheduleRefresh);
        if (refreshFrame) cancelAnimationFrame(refreshFrame);
        destroyPlayers();
        destroyed = true;
        pending = null;
      },
      get plyr() { return plyr; },
      get video() { return video; },
      get wave() { return wave; },
    };
  }

  window.MediaPlayerRuntime = {
    create: create,
    ensureLibraries: ensureLibraries,
    setWaveformEndpoint: function (u) { waveformEndpoint = String(u || ''); },
    sourceType: sourceType,
    formatTime: fmtTime,
    version: 'plyr-3.7.8',
  };
})();

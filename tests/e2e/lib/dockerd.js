// A Docker engine for browser tests: dockerd started as root in a network namespace of
// its own (`unshare --net`), with its data root, exec root, pid file and socket in a
// temporary folder, and the small image "vorna-test/busybox:1" imported from the static
// busybox. Stopped by its pid. `skip` says why it could not start.
'use strict';

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const IMAGE = 'vorna-test/busybox:1';

function which(name, dirs) {
  for (const d of dirs.concat((process.env.PATH || '').split(':'))) {
    const p = path.join(d, name);
    try { fs.accessSync(p, fs.constants.X_OK); return p; } catch (_) { /* next */ }
  }
  return '';
}

function delay(ms) { return new Promise((r) => setTimeout(r, ms)); }

function create() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorna-e2e-dockerd-'));
  const d = { dir, socket: path.join(dir, 'docker.sock'), proc: null, skip: '' };

  d.docker = (args, input) => spawnSync('docker', ['-H', 'unix://' + d.socket].concat(args), { input, encoding: 'utf8', timeout: 60000 });

  d.start = async () => {
    if (typeof process.getuid !== 'function' || process.getuid() !== 0) { d.skip = 'dockerd needs root'; return; }
    const dockerd = which('dockerd', ['/usr/sbin', '/sbin']);
    const unshare = which('unshare', ['/usr/bin', '/bin']);
    const busybox = which('busybox', ['/bin', '/usr/bin']);
    if (!dockerd || !unshare || !busybox || !which('docker', [])) { d.skip = 'dockerd, docker, unshare or busybox is not installed'; return; }
    fs.writeFileSync(path.join(dir, 'daemon.json'), '{}\n');
    const log = fs.openSync(path.join(dir, 'dockerd.log'), 'w');
    d.proc = spawn(unshare, ['--net', dockerd, `--config-file=${dir}/daemon.json`, '--bridge=none', '--iptables=false',
      '--ip6tables=false', '--shutdown-timeout=1', `--data-root=${dir}/data`, `--exec-root=${dir}/exec`,
      `--pidfile=${dir}/dockerd.pid`, `--host=unix://${d.socket}`], { stdio: ['ignore', log, log] });
    let exited = false;
    d.proc.on('exit', () => { exited = true; });
    const end = Date.now() + 60000;
    for (;;) {
      if (exited) { d.skip = `dockerd exited at start (see ${dir}/dockerd.log)`; return; }
      if (d.docker(['version']).status === 0) break;
      if (Date.now() > end) { d.skip = 'dockerd did not answer within 60 s'; await d.stop(); return; }
      await delay(200);
    }
    const root = path.join(dir, 'rootfs');
    fs.mkdirSync(path.join(root, 'bin'), { recursive: true });
    fs.copyFileSync(busybox, path.join(root, 'bin', 'busybox'));
    fs.chmodSync(path.join(root, 'bin', 'busybox'), 0o755);
    for (const n of ['sh', 'sleep', 'echo', 'cat', 'ls']) fs.symlinkSync('busybox', path.join(root, 'bin', n));
    const tar = spawnSync('tar', ['-C', root, '-c', '.'], { maxBuffer: 64 << 20 });
    const imported = d.docker(['import', '--change', 'CMD ["/bin/sh", "-c", "trap \'exit 0\' TERM; while :; do sleep 1; done"]', '-', IMAGE], tar.stdout);
    if (imported.status !== 0) { d.skip = 'docker import failed: ' + imported.stderr; await d.stop(); }
  };

  d.stop = async () => {
    if (d.proc && d.proc.exitCode === null) {
      const ids = d.docker(['ps', '-aq']).stdout || '';
      for (const id of ids.split('\n').filter(Boolean)) d.docker(['rm', '-f', id]);
      d.proc.kill('SIGTERM');
      const end = Date.now() + 15000;
      while (d.proc.exitCode === null && d.proc.signalCode === null && Date.now() < end) await delay(100);
      if (d.proc.exitCode === null && d.proc.signalCode === null) d.proc.kill('SIGKILL');
    }
    try { fs.rmSync(dir, { recursive: true, force: true }); } catch (_) { /* a mount the engine left behind */ }
  };
  return d;
}

module.exports = { create, IMAGE };

// The own-format catalogue fake of tests/fakes/catalogue/ as a child process: its
// fixture is built into a fresh folder (packages made by the package tool built next
// to the Vorna binary) and served on a free loopback port.
'use strict';

const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const h = require('./harness');

const SCRIPT = path.join(h.ROOT, 'tests', 'fakes', 'catalogue', 'catalogue_server.py');

// The package tool, or '' when this build has none.
function packageTool() {
  const candidates = [process.env.VORNA_VRA_TOOL,
    process.env.VORNA_BIN && path.join(path.dirname(process.env.VORNA_BIN), 'src', 'vra', 'vra-bench-driver'),
    path.join(h.ROOT, 'build', 'src', 'vra', 'vra-bench-driver')];
  return candidates.find((c) => c && fs.existsSync(c)) || '';
}

// Builds one catalogue below `root` for each of `dirs` ('' is the root itself: its
// catalogue lies in `<root>/VRA/`) and serves `root`. Answers { base, dir, stop() }.
async function startCatalogue(dirs = ['']) {
  const tool = packageTool();
  if (!tool) throw new Error('the package tool is not built');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorna-e2e-catalogue-'));
  const root = path.join(dir, 'site');
  const env = Object.assign({}, process.env, { VORNA_VRA_TOOL: tool });
  for (const d of dirs) execFileSync('python3', [SCRIPT, 'build', path.join(root, d)], { env, stdio: 'ignore' });
  const portFile = path.join(dir, 'port');
  const child = spawn('python3', [SCRIPT, 'serve', root, '--port-file', portFile], { stdio: 'ignore' });
  let exited = null;
  child.on('exit', (code, signal) => { exited = { code, signal }; });
  const stop = async () => {
    if (exited === null) {
      child.kill('SIGTERM');
      await h.poll(() => exited !== null, { timeout: 10000, what: 'the catalogue fake to stop' }).catch(() => child.kill('SIGKILL'));
    }
    fs.rmSync(dir, { recursive: true, force: true });
  };
  try {
    const port = await h.poll(() => {
      if (exited) throw new Error(`the catalogue fake exited (${JSON.stringify(exited)})`);
      return fs.existsSync(portFile) && fs.readFileSync(portFile, 'utf8').trim();
    }, { timeout: 20000, what: 'the catalogue fake to listen' });
    return { base: `http://127.0.0.1:${port}/`, dir: root, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}

module.exports = { startCatalogue, packageTool };

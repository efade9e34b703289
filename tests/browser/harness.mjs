// Shared pieces of the browser tests: a real kalvoro-server in a temp cwd and HOME, fixture videos
// made by the real ffmpeg, headless Debian chromium through playwright-core, a stand-in bridge,
// screenshots, and a record of every request a page makes.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, chmodSync, rmSync, accessSync, constants } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, delimiter } from 'node:path';
import { createInterface } from 'node:readline';
import assert from 'node:assert/strict';

let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch (err) {
  throw new Error('playwright-core is not installed: run `npm ci --prefix tests/browser` first ('
    + err.message + ')');
}

export const SERVER_BIN = process.env.KALVORO_SERVER_BIN;
if (!SERVER_BIN) throw new Error('KALVORO_SERVER_BIN must name the kalvoro-server binary');

// Each run's screenshots replace the last run's, so none of them is stale.
export const OUT_DIR = process.env.KALVORO_BROWSER_OUT || mkdtempSync(join(tmpdir(), 'kalvoro-shots-'));
rmSync(OUT_DIR, { recursive: true, force: true });
mkdirSync(OUT_DIR, { recursive: true });

// Polls `check` until it holds (the page's console and request records fill asynchronously).
export async function waitUntil(check, what, timeout = 10000) {
  const deadline = Date.now() + timeout;
  while (!check()) {
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

const madeDirs = [];
process.on('exit', () => {
  for (const dir of madeDirs) rmSync(dir, { recursive: true, force: true });
});

// A fresh folder, removed when the test file ends.
export function tempDir(prefix) {
  const dir = mkdtempSync(join(tmpdir(), `kalvoro-${prefix}-`));
  madeDirs.push(dir);
  return dir;
}

function findOnPath(name) {
  for (const dir of (process.env.PATH || '').split(delimiter)) {
    if (!dir) continue;
    const candidate = join(dir, name);
    try {
      accessSync(candidate, constants.X_OK);
      return candidate;
    } catch (_) { /* next */ }
  }
  return null;
}

// A small H.264 MP4 made by the real ffmpeg (a required dependency: no ffmpeg, no test).
export function makeTestVideo(dir, name = 'clip.mp4', seconds = 3) {
  const path = join(dir, name);
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi',
    '-i', `testsrc=duration=${seconds}:size=320x240:rate=25`,
    '-pix_fmt', 'yuv420p', '-c:v', 'libx264', '-movflags', '+faststart', path]);
  return path;
}

export function writeScript(dir, name, body) {
  const path = join(dir, name);
  writeFileSync(path, '#!/bin/sh\n' + body + '\n');
  chmodSync(path, 0o755);
  return path;
}

// Starts kalvoro-server --port 0 (web mode) and resolves once it prints its listening line.
export async function startServer({ env = {} } = {}) {
  const cwd = tempDir('cwd');
  const home = tempDir('home');
  const childEnv = { ...process.env, HOME: home, XDG_CACHE_HOME: join(home, '.cache') };
  delete childEnv.FFMPEG_PATH;
  delete childEnv.FFPROBE_PATH;
  Object.assign(childEnv, env);
  const proc = spawn(SERVER_BIN, ['--port', '0'], { cwd, env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (chunk) => { stderr += chunk; });
  const [url, key] = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('kalvoro-server did not start: ' + stderr)), 20000);
    const lines = createInterface({ input: proc.stdout });
    lines.on('line', (line) => {
      const m = line.match(/^Kalvoro service listening on (http:\/\/127\.0\.0\.1:\d+\/)\?key=([0-9a-f]{64})$/);
      if (m) {
        clearTimeout(timer);
        resolve([m[1], m[2]]);
      }
    });
    proc.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`kalvoro-server exited with ${code}: ${stderr}`));
    });
  });
  proc.removeAllListeners('exit');
  return {
    url,
    // The run's access key: the first page of a browser trades it for a cookie.
    key,
    cwd,
    home,
    proc,
    stderr: () => stderr,
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) {
        const exited = new Promise((resolve) => proc.once('exit', resolve));
        proc.kill('SIGTERM');
        const timer = setTimeout(() => proc.kill('SIGKILL'), 5000);
        await exited;
        clearTimeout(timer);
      }
      rmSync(cwd, { recursive: true, force: true });
      rmSync(home, { recursive: true, force: true });
    },
  };
}

export async function launchBrowser() {
  const executablePath = findOnPath('chromium');
  if (!executablePath) throw new Error('chromium is not on PATH (Debian package "chromium")');
  return chromium.launch({ executablePath, headless: true });
}

// startServer(options) and a browser together, as {server, browser}; neither is left running
// when the other fails to start.
export async function startServerAndBrowser(options) {
  const server = await startServer(options);
  try {
    return { server, browser: await launchBrowser() };
  } catch (err) {
    await server.stop();
    throw err;
  }
}

// Stops what startServerAndBrowser started (nothing when it did not start).
export async function stopServerAndBrowser({ server, browser }) {
  await browser?.close();
  await server?.stop();
}

// The shell's bridge as the page sees it, answering from window.__bridge.answers and recording
// each call's name in window.__bridge.calls and its arguments in window.__bridge.args. Installed
// before any page script runs. The dialogs and the log folder are always there; the shell's other
// operations only when answers names them, as a shell of an older build would lack them. An
// answer "kept" for kept_task_settings gives back what keep_task_settings was handed in this
// browser context, as the shell's file of task settings would (reloads included).
const EXTRA_OPERATIONS = ['copy_file_to_clipboard', 'open_file', 'keep_task_settings',
  'kept_task_settings'];
function installBridge({ answers, extra }) {
  const record = { calls: [], args: [], answers };
  window.__bridge = record;
  const op = (name) => async (...args) => {
    record.calls.push(name);
    record.args.push({ name, args });
    const answer = record.answers[name];
    if (answer && typeof answer === 'object' && 'reject' in answer) throw new Error(answer.reject);
    const keptKey = '__bridge.taskSettings';
    const kept = () => JSON.parse(localStorage.getItem(keptKey) || '{}');
    if (name === 'keep_task_settings' && record.answers.kept_task_settings === 'kept') {
      localStorage.setItem(keptKey, JSON.stringify({ ...kept(), [args[0]]: args[1] }));
    }
    if (name === 'kept_task_settings' && answer === 'kept') {
      const all = kept();
      return Object.fromEntries(args[0].filter((id) => id in all).map((id) => [id, all[id]]));
    }
    return answer === undefined ? null : answer;
  };
  window.kalvoro = {
    select_file: op('select_file'),
    select_folder: op('select_folder'),
    get_last_output_dir: op('get_last_output_dir'),
    open_log_folder: op('open_log_folder'),
  };
  for (const name of extra) {
    if (name in answers) window.kalvoro[name] = op(name);
  }
}

// A fresh page at 640x960 (the window's size). `bridge` (answers per operation) installs the
// stand-in bridge; without it the page runs as in an ordinary browser.
export async function openPage(browser, server, { bridge = null, path = '/' } = {}) {
  const context = await browser.newContext({ viewport: { width: 640, height: 960 }, acceptDownloads: true });
  if (bridge) await context.addInitScript(installBridge, { answers: bridge, extra: EXTRA_OPERATIONS });
  const page = await context.newPage();
  const requests = [];
  const consoleLines = [];
  const pageErrors = [];
  page.on('request', (req) => requests.push(req));
  page.on('console', (msg) => consoleLines.push({ type: msg.type(), text: msg.text() }));
  page.on('pageerror', (err) => pageErrors.push(err));
  // As the window does: the key URL first, which answers with the cookie and a redirect to "/".
  await page.goto(new URL('/?key=' + server.key, server.url).href);
  if (path !== '/') await page.goto(new URL(path, server.url).href);
  return {
    context,
    page,
    requests,
    consoleLines,
    pageErrors,
    bridgeCalls: () => page.evaluate(() => window.__bridge.calls.slice()),
    // The arguments of each call of the bridge's operation name, in order.
    bridgeArgs: (name) => page.evaluate((n) => window.__bridge.args.filter((c) => c.name === n)
      .map((c) => c.args), name),
    requestsTo: (pathname, method) => requests.filter((r) => {
      const u = new URL(r.url());
      return u.pathname === pathname && (!method || r.method() === method);
    }),
    // Every request the page made stayed on the service's own address, and no script failed.
    async close() {
      const foreign = requests.map((r) => r.url()).filter((u) => {
        if (u.startsWith('data:') || u.startsWith('blob:')) return false;
        return new URL(u).origin !== new URL(server.url).origin;
      });
      await context.close();
      assert.deepEqual(foreign, [], 'requests that left the service');
      assert.deepEqual(pageErrors.map(String), [], 'uncaught page errors');
    },
  };
}

// The whole page; with `window` also what the viewport shows without scrolling (`full: false`
// for that alone: after a viewport change a full-page shot leaves sticky parts mid-page).
export async function screenshot(page, name, { window = false, full = true } = {}) {
  if (full) {
    // Sticky parts would be drawn where the viewport happened to end; show the page's own flow.
    await page.screenshot({ path: join(OUT_DIR, name + '.png'), fullPage: true,
      style: '.actions { position: static !important; }' });
  }
  if (window) await page.screenshot({ path: join(OUT_DIR, name + '-window.png') });
}

// What an element shows, as the user reads it.
export const text = (page, selector) => page.locator(selector).innerText();

// Waits until the status line reaches a final state (it no longer shows the busy spinner).
export async function waitForOutcome(page, timeout = 60000) {
  await page.waitForFunction(() => {
    const spinner = document.getElementById('spinner');
    const button = document.getElementById('convert');
    return spinner.hidden && !button.disabled;
  }, null, { timeout });
}

// No horizontal scrolling at the page's width.
export async function assertNoHorizontalOverflow(page, label) {
  const { scroll, client } = await page.evaluate(() => ({
    scroll: document.documentElement.scrollWidth,
    client: document.documentElement.clientWidth,
  }));
  assert.ok(scroll <= client, `${label}: page is ${scroll}px wide in a ${client}px viewport`);
}

// A conversion followed while it runs: the progress bar with the time left, cancelling it, and
// the long poll. kalvoro-server runs a fake ffmpeg that reports its time on standard error as
// ffmpeg does and then fails (ffprobe stays the real one, so the request is accepted).
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import {
  startServerAndBrowser, stopServerAndBrowser, openPage, makeTestVideo, tempDir, writeScript, screenshot,
  waitForOutcome, assertNoHorizontalOverflow, text,
} from './harness.mjs';

// The 3 s stretch reported in 12 steps of 0.25 s of video, one every 0.2 s of work.
const STEPS = 12;
const STEP_PAUSE = 0.2;
// A GIF named "silent…" is worked on as long without a word.
const SILENT_SECONDS = 2.5;

let server;
let browser;
let clip;
let pidFile;  // each fake ffmpeg appends its process id and the file it writes

function fakeFfmpeg(dir) {
  const lines = [];
  for (let i = 1; i <= STEPS; i++) {
    const time = (i * 0.25).toFixed(2).padStart(5, '0');
    lines.push(`printf 'frame=%5d fps=25 q=-0.0 size=N/A time=00:00:${time} bitrate=N/A speed=1.2x\\r' ${i * 6} >&2`,
      `sleep ${STEP_PAUSE}`);
  }
  return writeScript(dir, 'ffmpeg', [
    'for last; do :; done',
    `echo "$$ $last" >> '${pidFile}'`,
    `case "$last" in *silent*) sleep ${SILENT_SECONDS}; exit 1;; esac`,
    ...lines,
    'echo "fake ffmpeg: refusing" >&2',
    'exit 1',
  ].join('\n'));
}

before(async () => {
  const dir = tempDir('progress');
  pidFile = join(dir, 'pids');
  clip = makeTestVideo(dir, 'clip.mp4');
  ({ server, browser } = await startServerAndBrowser({ env: { FFMPEG_PATH: fakeFfmpeg(dir) } }));
});

after(() => stopServerAndBrowser({ server, browser }));

function running(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (_) {
    return false;
  }
}

// The fake ffmpeg that writes the GIF called name (the estimates run it too, on other files).
function pidWriting(name) {
  const lines = existsSync(pidFile) ? readFileSync(pidFile, 'utf8').trim().split('\n') : [];
  const line = lines.find((l) => l.includes(name));
  return line ? Number(line.split(' ')[0]) : NaN;
}

async function startConversion(p, name) {
  const { page } = p;
  await page.keyboard.press('Control+o');
  await page.waitForFunction(() => Number.isFinite(document.getElementById('preview').duration));
  await page.fill('#output-filename', name);
  await page.click('#convert');
}

const progressOf = (page) => page.evaluate(() => ({
  value: document.getElementById('progress').value,
  text: document.getElementById('progress-text').textContent,
  visible: !document.getElementById('progress-box').hidden,
  status: document.getElementById('status-text').textContent,
}));

describe('a running conversion', () => {
  it('shows a rising progress bar with the time left, the clock still running', async () => {
    const p = await openPage(browser, server, { bridge: { select_file: clip, get_last_output_dir: '' } });
    const { page } = p;
    await startConversion(p, 'rising');
    const seen = [];
    await page.waitForFunction(() => !document.getElementById('progress-box').hidden);
    for (let i = 0; i < 40; i++) {
      const now = await progressOf(page);
      if (!now.visible) break;
      seen.push(now);
      if (now.value >= 50 && /残り 約 \d+ 秒/.test(now.text) && seen.length > 5) break;
      await page.waitForTimeout(100);
    }
    const values = seen.map((s) => s.value);
    assert.ok(new Set(values).size >= 3, `values ${values}`);
    for (let i = 1; i < values.length; i++) assert.ok(values[i] >= values[i - 1], `fell back: ${values}`);
    const last = seen[seen.length - 1];
    assert.match(last.text, /^\d+% ・ 残り 約 \d+ 秒$/, JSON.stringify(last));
    assert.equal(last.text.split('%')[0], String(last.value));
    assert.match(last.status, /^変換中… \d+秒$/);
    // The bar is the page's progressbar, named and with the same value for assistive technology.
    const bar = page.getByRole('progressbar', { name: '変換の進み具合' });
    assert.equal(await bar.count(), 1);
    assert.match(await bar.getAttribute('aria-valuetext'), /^\d+%、残り/);
    assert.equal(await page.locator('#cancel').isVisible(), true);
    await screenshot(page, 'progress-running', { window: true });
    await assertNoHorizontalOverflow(page, 'running');
    await page.setViewportSize({ width: 1280, height: 900 });
    await screenshot(page, 'progress-running-1280', { window: true, full: false });
    await assertNoHorizontalOverflow(page, 'running at 1280');

    await waitForOutcome(page);
    assert.equal(await page.locator('#progress-box').isVisible(), false);
    assert.equal(await page.locator('#cancel').isVisible(), false);
    assert.equal(await text(page, '#status-text'), '変換に失敗しました。');
    await p.close();
  });

  for (const how of ['button', 'Escape']) {
    it(`cancels mid-way with the ${how}, stops ffmpeg and says so`, async () => {
      const p = await openPage(browser, server, { bridge: { select_file: clip, get_last_output_dir: '' } });
      const { page } = p;
      await startConversion(p, `cancel-${how}`);
      await page.waitForFunction(() => document.getElementById('progress').value > 0);
      const pid = pidWriting(`cancel-${how}`);
      assert.ok(running(pid), 'the fake ffmpeg runs');
      if (how === 'button') await page.click('#cancel');
      else await page.keyboard.press('Escape');
      await waitForOutcome(page);
      const cancels = p.requests.filter((r) => new URL(r.url()).pathname.startsWith('/cancel/'));
      assert.equal(cancels.length, 1);
      assert.equal(cancels[0].method(), 'POST');
      assert.equal(cancels[0].postData(), null);
      assert.equal((await cancels[0].response()).status(), 200);
      assert.equal(await text(page, '#status-text'), '変換をキャンセルしました。');
      for (const sel of ['#progress-box', '#cancel', '#failure', '#outcome']) {
        assert.equal(await page.locator(sel).isVisible(), false, sel);
      }
      assert.equal(await page.locator('#convert').isDisabled(), false);
      assert.equal(running(pid), false, 'ffmpeg still runs after the cancel');
      await screenshot(page, `progress-cancelled-${how}`, { window: true });
      await p.close();
    });
  }

  it('cancels with Esc while the service still prepares, as soon as it names the task', async () => {
    const p = await openPage(browser, server, { bridge: { select_file: clip, get_last_output_dir: '' } });
    const { page } = p;
    // The service's own answer, held back as when a large video is copied and probed first.
    await p.context.route('**/convert', async (route) => {
      const response = await route.fetch();
      await new Promise((resolve) => setTimeout(resolve, 800));
      await route.fulfill({ response });
    });
    await startConversion(p, 'cancel-early');
    await page.waitForFunction(() => /^準備中… /.test(document.getElementById('status-text').textContent));
    await page.keyboard.press('Escape');
    assert.match(await text(page, '#status-text'), /^キャンセル中… /);
    assert.equal(await page.locator('#cancel').isDisabled(), true);
    await waitForOutcome(page);
    assert.equal(await text(page, '#status-text'), '変換をキャンセルしました。');
    const cancels = p.requests.filter((r) => new URL(r.url()).pathname.startsWith('/cancel/'));
    assert.equal(cancels.length, 1);
    const taskId = (await (await p.requestsTo('/convert', 'POST')[0].response()).json()).task_id;
    assert.equal(new URL(cancels[0].url()).pathname, '/cancel/' + taskId);
    await p.close();
  });

  const outages = [
    // The reset and the 503 come one after the other: two failures in a row are tried again.
    { input: 'a reset connection, then a 503', failing: (n) => n === 2 || n === 3,
      end: '変換に失敗しました。' },
    { input: 'no answer any more', failing: (n) => n >= 2, statusRequests: 6,
      end: /^変換の状況を取得できませんでした: / },
  ];
  for (const c of outages) {
    it(`asks again after failed status requests, keeping the task: ${c.input}`, async () => {
      const p = await openPage(browser, server, { bridge: { select_file: clip, get_last_output_dir: '' } });
      const { page } = p;
      let seen = 0;
      await p.context.route('**/status/**', (route) => {
        const n = ++seen;
        if (!c.failing(n)) return route.continue();
        return n % 2 ? route.fulfill({ status: 503, body: '' }) : route.abort('connectionreset');
      });
      await startConversion(p, `outage ${c.input}`);
      await page.waitForFunction(() => /再試行中… \d+秒$/.test(document.getElementById('status-text').textContent));
      assert.equal(await page.locator('#convert').isDisabled(), true);
      assert.match(await page.evaluate(() => sessionStorage.getItem('kalvoro.followedTask')), /"taskId":"[0-9a-f-]{36}"/);
      await waitForOutcome(page, 15000);
      if (typeof c.end === 'string') assert.equal(await text(page, '#status-text'), c.end, c.input);
      else assert.match(await text(page, '#status-text'), c.end, c.input);
      if (c.statusRequests) assert.equal(seen, c.statusRequests, c.input);
      assert.equal(await page.evaluate(() => sessionStorage.getItem('kalvoro.followedTask')), null, c.input);
      await p.close();
    });
  }

  it('waits on one held status request while nothing changes, and ends with the task', async () => {
    const p = await openPage(browser, server, { bridge: { select_file: clip, get_last_output_dir: '' } });
    const { page } = p;
    await startConversion(p, 'silent');
    await waitForOutcome(page);
    const polls = p.requests.filter((r) => new URL(r.url()).pathname.startsWith('/status/'));
    // The longest wait the service holds a status request, as it tells the page.
    for (const poll of polls) assert.equal(new URL(poll.url()).searchParams.get('wait'), '30000');
    // Asked once, answered at the change to waiting-for-ffmpeg or at the end: never a poll loop.
    assert.ok(polls.length >= 1 && polls.length <= 3, `${polls.length} status requests in ${SILENT_SECONDS} s`);
    assert.equal(await text(page, '#status-text'), '変換に失敗しました。');
    await page.waitForTimeout(1000);
    assert.equal(p.requests.filter((r) => new URL(r.url()).pathname.startsWith('/status/')).length, polls.length,
      'polling went on after the end');
    await p.close();
  });
});

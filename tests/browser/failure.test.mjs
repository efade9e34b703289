// Failing and slow conversions: kalvoro-server with FFMPEG_PATH set to a fake ffmpeg that waits
// and exits 1 (ffprobe stays the real one, so the request is accepted).
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startServerAndBrowser, stopServerAndBrowser, openPage, makeTestVideo, tempDir, writeScript, screenshot,
  waitForOutcome, assertNoHorizontalOverflow, text, waitUntil,
} from './harness.mjs';

const FFMPEG_ERROR = '変換エラー (FFmpeg)。詳細はログファイルを確認してください。';
const FAKE_SECONDS = 2.5;

let server;
let browser;
let clip;

before(async () => {
  const dir = tempDir('fake');
  clip = makeTestVideo(dir, 'clip.mp4');
  const fake = writeScript(dir, 'ffmpeg', `sleep ${FAKE_SECONDS}\necho "fake ffmpeg: refusing" >&2\nexit 1`);
  ({ server, browser } = await startServerAndBrowser({ env: { FFMPEG_PATH: fake } }));
});

after(() => stopServerAndBrowser({ server, browser }));

async function chooseClip(page, bridge) {
  if (bridge) {
    await page.keyboard.press('Control+o');
  } else {
    await page.fill('#input-path', clip);
    await page.click('#load-path');
  }
  await page.waitForFunction(() => Number.isFinite(document.getElementById('preview').duration));
}

describe('a conversion that runs a while and fails', () => {
  it('is followed again after a visit to the licence page during the conversion', async () => {
    const p = await openPage(browser, server, { bridge: { select_file: clip, get_last_output_dir: '' } });
    const { page } = p;
    await chooseClip(page, true);
    await page.click('#convert');
    await page.waitForFunction(() => /^変換中… \d+秒$/.test(document.getElementById('status-text').textContent));
    await page.click('a[href="/licenses"]');
    await page.waitForURL(/\/licenses$/);
    await page.goBack();
    // Back on the converter page the same task is polled to its end, the clock going on.
    await page.waitForFunction(() => /^変換中… [1-9]\d*秒$/.test(document.getElementById('status-text').textContent));
    assert.equal(await page.locator('#convert').isDisabled(), true);
    await waitForOutcome(page);
    assert.equal(await text(page, '#failure-text'), FFMPEG_ERROR);
    assert.equal(p.requestsTo('/convert', 'POST').length, 1);
    // Once final, a reload starts afresh.
    await page.reload();
    await page.waitForTimeout(800);
    assert.equal(await page.locator('#outcome').isVisible(), false);
    assert.equal(await page.locator('#convert').isDisabled(), false);
    await p.close();
  });

  it('is found and followed after a reload while the service still prepared it', async () => {
    const p = await openPage(browser, server, { bridge: { select_file: clip, get_last_output_dir: '' } });
    const { page } = p;
    // The service takes the request at once; its answer is held back as for a large video.
    await p.context.route('**/convert', async (route) => {
      const response = await route.fetch();
      await new Promise((resolve) => setTimeout(resolve, 1500));
      await route.fulfill({ response }).catch(() => {});
    });
    await chooseClip(page, true);
    await page.click('#convert');
    await page.waitForFunction(() => /^準備中… /.test(document.getElementById('status-text').textContent));
    await page.reload();
    await page.waitForFunction(() => /^変換中… [1-9]\d*秒$/.test(document.getElementById('status-text').textContent));
    assert.equal(await page.locator('#convert').isDisabled(), true);
    await waitForOutcome(page);
    assert.equal(await text(page, '#failure-text'), FFMPEG_ERROR);
    assert.equal(p.requestsTo('/convert', 'POST').length, 1);
    const newest = (await (await fetch(server.url + 'tasks?limit=1',
      { headers: { Authorization: 'Bearer ' + server.key } })).json()).tasks[0];
    const polled = p.requests.filter((r) => new URL(r.url()).pathname.startsWith('/status/'));
    assert.ok(polled.length >= 1);
    for (const r of polled) assert.equal(new URL(r.url()).pathname, '/status/' + newest.task_id);
    await p.close();
  });

  it('says in one line that the start is lost when no task of it appears, and shows the list anew', async () => {
    const p = await openPage(browser, server, { bridge: { select_file: clip, get_last_output_dir: '' } });
    const { page } = p;
    // The request never reaches the service.
    await p.context.route('**/convert', () => {});
    await chooseClip(page, true);
    await page.click('#convert');
    await page.waitForFunction(() => /^準備中… /.test(document.getElementById('status-text').textContent));
    await page.clock.install();
    await page.reload();
    await page.waitForFunction(() => /^準備中… /.test(document.getElementById('status-text').textContent));
    const listsBefore = p.requestsTo('/tasks').filter((r) => r.url().endsWith('limit=10')).length;
    await page.clock.fastForward('01:05');
    await waitForOutcome(page);
    assert.equal(await text(page, '#status-text'), '開始した変換が見つかりませんでした。「最近の変換」を確かめてください。');
    await waitUntil(() => p.requestsTo('/tasks').filter((r) => r.url().endsWith('limit=10')).length > listsBefore,
      'the list asked for anew');
    await p.context.unrouteAll({ behavior: 'ignoreErrors' });
    await p.close();
  });

  it('shows the busy state, blocks a second submission, polls until FAILURE and offers the log folder',
    async () => {
      const p = await openPage(browser, server, { bridge: { select_file: clip, get_last_output_dir: '' } });
      const { page } = p;
      await chooseClip(page, true);
      await page.click('#convert');
      await page.waitForFunction(() => /^変換中… \d+秒$/.test(document.getElementById('status-text').textContent));
      assert.equal(await page.locator('#spinner').isVisible(), true);
      assert.equal(await page.locator('#convert').isDisabled(), true);
      // Neither a click nor Enter in a field starts another conversion meanwhile.
      await page.click('#convert', { force: true });
      await page.press('#output-filename', 'Enter');
      await page.waitForFunction(() => /^変換中… [1-9]\d*秒$/.test(document.getElementById('status-text').textContent));
      // The live region announces the phase once; the ticking seconds are for the eye only.
      assert.equal(await page.locator('#status').ariaSnapshot(), '- status: 変換中…');
      await screenshot(page, 'failure-busy', { window: true });
      await assertNoHorizontalOverflow(page, 'busy');

      await waitForOutcome(page);
      const posts = p.requestsTo('/convert', 'POST');
      assert.equal(posts.length, 1);
      // Untouched fields: the defaults as numbers, no end, name or folder as empty texts.
      assert.deepEqual(posts[0].postDataJSON(), {
        input_path: clip, start_time: 0, end_time: '', fps: 15, width: 640, quality: 'standard', high_quality: false,
        output_filename: '', output_dir: '',
      });
      assert.equal(await text(page, '#status-text'), '変換に失敗しました。');
      assert.equal(await text(page, '#failure-text'), FFMPEG_ERROR);
      assert.equal(await page.locator('#result').isVisible(), false);
      assert.equal(await page.locator('#log-location').isVisible(), false);

      // No status request after the final state.
      const statusPolls = () => p.requests.filter((r) => new URL(r.url()).pathname.startsWith('/status/')).length;
      const seen = statusPolls();
      await page.waitForTimeout(1500);
      assert.equal(statusPolls(), seen, 'polling went on after FAILURE');

      await page.click('#open-log-folder');
      await page.waitForFunction(() => window.__bridge.calls.includes('open_log_folder'));
      assert.deepEqual((await p.bridgeCalls()).filter((c) => c === 'open_log_folder'), ['open_log_folder']);
      await screenshot(page, 'failure-bridge');
      await assertNoHorizontalOverflow(page, 'failure');

      // The button is ready again for the next try.
      assert.equal(await page.locator('#convert').isDisabled(), false);
      await p.close();
    });

  it('without the bridge names the log file instead of the log-folder button', async () => {
    const p = await openPage(browser, server);
    const { page } = p;
    await chooseClip(page, false);
    await page.click('#convert');
    await waitForOutcome(page);
    assert.equal(await text(page, '#failure-text'), FFMPEG_ERROR);
    assert.equal(await page.locator('#open-log-folder').isVisible(), false);
    assert.match(await text(page, '#log-location'), /~\/\.kalvoro\/app\.log/);
    await screenshot(page, 'failure-web');
    await p.close();
  });

  it('stops polling with a clear message when the service does not know the task', async () => {
    const p = await openPage(browser, server, { bridge: { select_file: clip, get_last_output_dir: '' } });
    const { page } = p;
    // As after a restart of the service: the task the page follows is not in its table.
    // The answer comes late, as when a large video is copied and probed first.
    await p.context.route('**/convert', async (route) => {
      await new Promise((resolve) => setTimeout(resolve, 1600));
      await route.fulfill({
        status: 202,
        json: { task_id: '00000000-0000-4000-8000-000000000000',
          status_url: '/status/00000000-0000-4000-8000-000000000000' },
      });
    });
    await chooseClip(page, true);
    await page.click('#convert');
    // The clock runs from the click, not from the service's answer.
    await page.waitForFunction(() => document.getElementById('status-text').textContent === '準備中… 1秒');
    assert.equal(await page.locator('#convert').isDisabled(), true);
    await waitForOutcome(page);
    assert.match(await text(page, '#status-text'), /^タスクが見つかりません/);
    await page.waitForTimeout(1200);
    const polls = p.requests.filter((r) => new URL(r.url()).pathname.startsWith('/status/'));
    assert.equal(polls.length, 1);
    assert.equal((await polls[0].response()).status(), 404);
    await screenshot(page, 'failure-not-found');
    await p.close();
  });
});

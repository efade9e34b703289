// The size estimate before converting and the size cap, against a real kalvoro-server and the
// real ffmpeg.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  startServerAndBrowser, stopServerAndBrowser, openPage, makeTestVideo, tempDir, screenshot, waitForOutcome,
  assertNoHorizontalOverflow, waitUntil, text,
} from './harness.mjs';

const MB = 1024 * 1024;

let server;
let browser;
let media;
let clip;  // 3 s, 320x240

before(async () => {
  media = tempDir('estimate');
  clip = makeTestVideo(media, 'clip.mp4');
  ({ server, browser } = await startServerAndBrowser());
});

after(() => stopServerAndBrowser({ server, browser }));

// Records the /estimate requests of a page: each body, and the most at once.
function watchEstimates(p) {
  const seen = { bodies: [], inFlight: 0, most: 0, aborted: 0 };
  const isEstimate = (r) => new URL(r.url()).pathname === '/estimate';
  p.page.on('request', (r) => {
    if (!isEstimate(r)) return;
    seen.bodies.push(r.postDataJSON());
    seen.most = Math.max(seen.most, ++seen.inFlight);
  });
  p.page.on('requestfinished', (r) => { if (isEstimate(r)) seen.inFlight--; });
  p.page.on('requestfailed', (r) => {
    if (!isEstimate(r)) return;
    seen.inFlight--;
    seen.aborted++;
  });
  return seen;
}

async function choose(page, path) {
  await page.evaluate((file) => { window.__bridge.answers.select_file = file; }, path);
  await page.keyboard.press('Control+o');
  await page.waitForFunction(() => Number.isFinite(document.getElementById('preview').duration));
}

const ESTIMATE = /^推定サイズ 約 [\d.]+ (MB|KB|バイト)（(\d+) × (\d+) ピクセル）$/;

// The estimate is made by the real ffmpeg: each wait below is for the page's own change, with
// room for a machine busy with other tests, never a budget of its own.
async function estimateFor(page, width, height) {
  await page.waitForFunction(([w, h]) => {
    const line = document.getElementById('estimate');
    return line.dataset.state === 'ready' && line.textContent.includes(`（${w} × ${h} ピクセル）`);
  }, [width, height]);
  const shown = await text(page, '#estimate');
  assert.match(shown, ESTIMATE);
  return shown;
}

describe('the size estimate', () => {
  it('appears for the chosen video and follows the width, fps and quality, one request at a time', async () => {
    const p = await openPage(browser, server, { bridge: { get_last_output_dir: '' } });
    const { page } = p;
    const seen = watchEstimates(p);
    assert.equal(await text(page, '#estimate'), '推定サイズは動画を選ぶと表示します。');
    await choose(page, clip);
    await estimateFor(page, 640, 480);
    await screenshot(page, 'estimate-shown', { window: true });
    const before = seen.bodies.length;
    assert.ok(before >= 1);
    assert.deepEqual(seen.bodies.at(-1), {
      input_path: clip, start_time: 0, end_time: '', fps: 15, width: 640, quality: 'standard',
      high_quality: false, output_filename: '', output_dir: '',
    });

    // Typed key by key: one request once the field is quiet, for what it holds then.
    await page.fill('#width', '');
    await page.type('#width', '160', { delay: 60 });
    await estimateFor(page, 160, 120);
    assert.equal(seen.bodies.length, before + 1, JSON.stringify(seen.bodies.slice(before)));
    assert.equal(seen.bodies.at(-1).width, 160);

    const cases = [
      { input: 'fps', act: () => page.fill('#fps', '5'), key: 'fps', want: 5 },
      { input: 'quality', act: () => page.check('input[name="quality"][value="high"]'), key: 'quality', want: 'high' },
      { input: 'stretch', act: () => page.fill('#end-time', '1.5'), key: 'end_time', want: '1.5' },
    ];
    for (const c of cases) {
      const count = seen.bodies.length;
      await c.act();
      await waitUntil(() => seen.bodies.length > count, `the estimate for the ${c.input}`, 30000);
      await page.waitForFunction(() => document.getElementById('estimate').dataset.state === 'ready');
      assert.equal(seen.bodies.at(-1)[c.key], c.want, c.input);
    }
    // The name and the folder leave the size alone: no new request.
    const count = seen.bodies.length;
    await page.fill('#output-filename', 'renamed');
    await page.waitForTimeout(600);
    assert.equal(seen.bodies.length, count);
    assert.equal(seen.most, 1, 'estimates overlapped');
    await assertNoHorizontalOverflow(page, 'estimate');
    await p.close();
  });

  it('aborts the request in flight for a newer setting and never shows the older answer', async () => {
    const p = await openPage(browser, server, { bridge: { get_last_output_dir: '' } });
    const { page } = p;
    const seen = watchEstimates(p);
    await choose(page, clip);
    await estimateFor(page, 640, 480);
    // The service's answer for width 96 is held back until after the one for 200 is in.
    let releaseSlow;
    let slowAnswered;
    const slowHeld = new Promise((resolve) => { releaseSlow = resolve; });
    const slowDone = new Promise((resolve) => { slowAnswered = resolve; });
    await p.context.route('**/estimate', async (route) => {
      const response = await route.fetch();
      const slow = route.request().postDataJSON().width === 96;
      if (slow) await slowHeld;
      await route.fulfill({ response }).catch(() => {});
      if (slow) slowAnswered();
    });
    await page.fill('#width', '96');
    await waitUntil(() => seen.bodies.some((b) => b.width === 96), 'the request for width 96', 30000);
    await page.fill('#width', '200');
    await estimateFor(page, 200, 150);
    releaseSlow();
    await slowDone;
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve))));
    assert.match(await text(page, '#estimate'), /（200 × 150 ピクセル）$/);
    assert.ok(seen.aborted >= 1, 'the older request was not aborted');
    assert.equal(seen.most, 1);
    await p.context.unrouteAll({ behavior: 'ignoreErrors' });
    await p.close();
  });

  it('says why there is none: a field at fault, or the service\'s reason in Japanese', async () => {
    const notVideo = join(media, 'not-a-video.mp4');
    writeFileSync(notVideo, 'plain text\n');
    const p = await openPage(browser, server, { bridge: { get_last_output_dir: '' } });
    const { page } = p;
    await page.evaluate((file) => { window.__bridge.answers.select_file = file; }, notVideo);
    await page.keyboard.press('Control+o');
    await page.waitForFunction(() => document.getElementById('estimate').dataset.state === 'error');
    assert.equal(await text(page, '#estimate'), '推定サイズを出せませんでした: 動画の映像が見つかりません');
    // The service's reason is Japanese already: no English behind it.
    assert.equal(await page.getAttribute('#estimate', 'title'), '');
    await choose(page, clip);
    await estimateFor(page, 640, 480);
    await page.fill('#width', '5');
    await page.waitForFunction(() => document.getElementById('estimate').dataset.state === 'none');
    assert.equal(await text(page, '#estimate'), '推定サイズ —（入力を確かめてください）');
    await p.close();
  });
});

describe('the size cap', () => {
  it('sends max_bytes and keeps a GIF within it, or fails saying it could not', async () => {
    const cases = [
      { input: '10 MB', choose: '10', maxBytes: 10 * MB, fits: true },
      { input: 'a typed 0.5 MB', choose: 'custom', mb: '0.5', maxBytes: Math.floor(0.5 * MB), fits: true },
      { input: 'a typed 0.001 MB', choose: 'custom', mb: '0.001', maxBytes: 1048, fits: false },
    ];
    for (const c of cases) {
      const p = await openPage(browser, server, { bridge: { get_last_output_dir: '' } });
      const { page } = p;
      const seen = watchEstimates(p);
      await choose(page, clip);
      await page.fill('#width', '160');
      await page.selectOption('#size-cap', c.choose);
      assert.equal(await page.locator('#size-cap-mb').isVisible(), c.choose === 'custom', c.input);
      if (c.mb) await page.fill('#size-cap-mb', c.mb);
      // The estimate says when the service will make the GIF narrower to fit.
      await waitUntil(() => seen.bodies.some((b) => b.max_bytes === c.maxBytes), `the estimate for ${c.input}`, 30000);
      await page.waitForFunction(() => document.getElementById('estimate').dataset.state === 'ready');
      assert.match(await text(page, '#estimate'),
        c.fits ? /ピクセル）$/ : /ピクセル）。上限を超えるため、幅を縮めて変換します$/, c.input);
      await page.fill('#output-filename', `capped ${c.input}`);
      await page.click('#convert');
      await waitForOutcome(page);
      const body = p.requestsTo('/convert', 'POST')[0].postDataJSON();
      assert.equal(body.max_bytes, c.maxBytes, c.input);
      if (c.fits) {
        assert.equal(await text(page, '#status-text'), '変換が終わりました。', c.input);
        const onDisk = join(server.cwd, 'outputs', `capped ${c.input}.gif`);
        assert.ok(statSync(onDisk).size <= c.maxBytes, c.input);
      } else {
        assert.equal(await text(page, '#failure-text'), '指定したサイズに収まりませんでした。', c.input);
      }
      await screenshot(page, 'cap-' + c.input.replace(/[^a-z0-9]+/gi, '-'), { window: true });
      await p.close();
    }
  });

  it('refuses a typed cap that is no positive number, next to the field', async () => {
    const p = await openPage(browser, server, { bridge: { select_file: clip, get_last_output_dir: '' } });
    const { page } = p;
    await choose(page, clip);
    await page.selectOption('#size-cap', 'custom');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'size-cap-mb');
    for (const typed of ['', '0', '-3']) {
      await page.fill('#size-cap-mb', typed);
      await page.click('#convert');
      assert.match(await text(page, '#size-cap-error'), /^サイズの上限は 0 より大きく/, typed);
      assert.equal(await page.getAttribute('#size-cap-mb', 'aria-invalid'), 'true', typed);
    }
    assert.equal(p.requestsTo('/convert').length, 0);
    await screenshot(page, 'cap-refused');
    await p.close();
  });
});

// The converter page with a stand-in bridge (as in the desktop window) against a real
// kalvoro-server and the real ffmpeg, in headless chromium.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync, statSync, existsSync, readFileSync, rmSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import {
  startServerAndBrowser, stopServerAndBrowser, openPage, makeTestVideo, tempDir, screenshot, waitForOutcome,
  assertNoHorizontalOverflow, waitUntil, text,
} from './harness.mjs';

let server;
let browser;
let media;  // folder of fixtures
let clip;   // 3 s, 320x240

before(async () => {
  media = tempDir('media');
  clip = makeTestVideo(media, 'clip.mp4');
  ({ server, browser } = await startServerAndBrowser());
});

after(() => stopServerAndBrowser({ server, browser }));

async function chooseClip(page, how = 'shortcut') {
  if (how === 'shortcut') await page.keyboard.press('Control+o');
  else await page.click('#select-file');
  await page.waitForFunction(() => {
    const v = document.getElementById('preview');
    return v.readyState >= 1 && Number.isFinite(v.duration);
  }, null, { timeout: 15000 });
}

async function seek(page, seconds) {
  await page.evaluate((t) => new Promise((resolve, reject) => {
    const v = document.getElementById('preview');
    const timer = setTimeout(() => reject(new Error('no seeked event')), 10000);
    v.addEventListener('seeked', () => { clearTimeout(timer); resolve(); }, { once: true });
    v.currentTime = t;
  }), seconds);
}

// The status path of the one task the page followed.
const statusPathOf = (p) => new URL(p.requests.find((r) => new URL(r.url()).pathname.startsWith('/status/')).url()).pathname;
const NAME_ERROR = 'ファイル名には / \\ : * ? " < > | と点・空白のほかに、1 文字以上入れてください。';

describe('converter page with the bridge', () => {
  it('logs and offers the last output folder, and can clear it back to the default', async () => {
    const last = join(tempDir('out'), '出力');
    const p = await openPage(browser, server, { bridge: { get_last_output_dir: last } });
    const { page } = p;
    await page.waitForFunction((dir) => document.getElementById('output-dir-text').textContent === dir, last);
    assert.ok(p.consoleLines.some((l) => l.type === 'info' && l.text === 'Kalvoro: last output folder: ' + last),
      JSON.stringify(p.consoleLines));
    assert.deepEqual(await p.bridgeCalls(), ['get_last_output_dir']);
    assert.equal(await page.locator('#picker-desktop').isVisible(), true);
    assert.equal(await page.locator('#picker-web').isVisible(), false);
    assert.equal(await page.locator('#folder-web').isVisible(), false);
    await screenshot(page, 'bridge-initial');
    await assertNoHorizontalOverflow(page, 'initial');

    await page.click('#clear-folder');
    assert.match(await text(page, '#output-dir-text'), /outputs/);
    assert.equal(await page.locator('#clear-folder').isDisabled(), true);
    await p.close();
  });

  it('logs an empty last folder as empty text when none is remembered', async () => {
    const p = await openPage(browser, server, { bridge: { get_last_output_dir: '' } });
    await waitUntil(() => p.consoleLines.some((l) => l.text.startsWith('Kalvoro: last output folder:')),
      'the last-folder line');
    assert.deepEqual(p.consoleLines.filter((l) => l.text.startsWith('Kalvoro:')),
      [{ type: 'info', text: 'Kalvoro: last output folder: ' }]);
    assert.match(await text(p.page, '#output-dir-text'), /outputs/);
    assert.equal(await p.page.locator('#clear-folder').isDisabled(), true);
    await p.close();
  });

  it('reports a failing dialog and keeps the page usable', async () => {
    const p = await openPage(browser, server,
      { bridge: { select_file: { reject: 'dialog broke' }, select_folder: { reject: 'no folders' } } });
    const { page } = p;
    await page.keyboard.press('Control+o');
    await page.waitForFunction(() => !document.getElementById('input-error').hidden);
    assert.equal(await text(page, '#input-error'), 'ファイルを選べませんでした: dialog broke');
    await page.click('#select-folder');
    await page.waitForFunction(() => /フォルダを選べませんでした/.test(document.getElementById('status-text').textContent));
    assert.equal(await text(page, '#status-text'), 'フォルダを選べませんでした: no folders');
    // A second try reaches the bridge again: nothing stays locked after the failure.
    await page.evaluate(() => { window.__bridge.answers.select_file = null; });
    await page.click('#select-file');
    await page.waitForFunction(() => window.__bridge.calls.filter((c) => c === 'select_file').length === 2);
    await p.close();
  });

  it('chooses a video with Ctrl+O or the button, previews it, seeks, and takes start and end from the player',
    async () => {
      const p = await openPage(browser, server, { bridge: { select_file: clip, get_last_output_dir: '' } });
      const { page } = p;
      await chooseClip(page, 'shortcut');
      assert.deepEqual((await p.bridgeCalls()).filter((c) => c === 'select_file'), ['select_file']);
      assert.equal(await text(page, '#file-name'), 'clip.mp4');
      assert.equal(await text(page, '#file-path'), clip);
      assert.equal(await page.getAttribute('#output-filename', 'placeholder'), 'clip.gif');
      // The status line moves on from asking for a video.
      assert.equal(await text(page, '#status-text'), '範囲と設定を決めて「GIFに変換」を押してください。');

      const video = await page.evaluate(() => {
        const v = document.getElementById('preview');
        return {
          src: v.getAttribute('src'), duration: v.duration,
          seekable: v.seekable.length ? v.seekable.end(0) : 0,
        };
      });
      assert.equal(video.src, '/load-video?path=' + encodeURIComponent(clip));
      assert.ok(Math.abs(video.duration - 3) < 0.1, `duration ${video.duration}`);
      assert.ok(Math.abs(video.seekable - 3) < 0.1, `seekable to ${video.seekable}`);
      assert.match(await text(page, '#video-info'), /動画の長さ: 3(\.\d+)? 秒/);
      const previews = p.requestsTo('/load-video');
      assert.ok(previews.length >= 1);
      assert.equal(new URL(previews[0].url()).searchParams.get('path'), clip);

      await seek(page, 1.5);
      await page.click('#set-start');
      await seek(page, 2.5);
      await page.click('#set-end');
      assert.equal(await page.inputValue('#start-time'), '1.5');
      assert.equal(await page.inputValue('#end-time'), '2.5');
      assert.equal(await text(page, '#clip-length'), '1.0 秒');

      await page.fill('#end-time', '');
      assert.equal(await text(page, '#clip-length'), '1.5 秒（動画の終わりまで）');
      await page.fill('#end-time', '9');  // past the end: the stretch stops at the video's end
      assert.equal(await text(page, '#clip-length'), '1.5 秒');
      await screenshot(page, 'bridge-video-chosen', { window: true });
      await assertNoHorizontalOverflow(page, 'video chosen');

      // The button does the same as the shortcut; a cancelled dialog keeps the current video.
      await page.evaluate(() => { window.__bridge.answers.select_file = null; });
      await page.click('#select-file');
      await page.waitForFunction(() => window.__bridge.calls.filter((c) => c === 'select_file').length === 2);
      assert.equal(await text(page, '#file-name'), 'clip.mp4');
      await p.close();
    });

  const conversions = [
    { name: 'plain', quality: 'standard', width: 200, fps: 10, outputName: 'plain', expectName: 'plain.gif' },
    { name: 'palette', quality: 'high', width: 160, fps: 12, outputName: 'Palette.GIF', expectName: 'Palette.GIF' },
    { name: 'best', quality: 'best', level: 35, width: 120, fps: 10, outputName: 'best', expectName: 'best.gif' },
    { name: 'derived name', quality: 'standard', width: 96, fps: 5, outputName: '', expectName: 'clip.gif' },
    // The service would keep a dot before an added ".gif"; the page drops it first, and then
    // sees the ".gif" that was there.
    { name: 'trailing dot', quality: 'standard', width: 64, fps: 5, outputName: 'Trail.gif. ', expectName: 'Trail.gif' },
  ];
  for (const c of conversions) {
    it(`converts to SUCCESS and shows the GIF: ${c.name}`, async () => {
      const p = await openPage(browser, server, { bridge: { select_file: clip, get_last_output_dir: '' } });
      const { page } = p;
      await chooseClip(page, 'button');
      await page.fill('#start-time', '0.5');
      await page.fill('#end-time', '1.5');
      await page.fill('#fps', String(c.fps));
      await page.fill('#width', String(c.width));
      await page.check(`input[name="quality"][value="${c.quality}"]`);
      // The best mode's level slider shows with that mode alone.
      assert.equal(await page.locator('#level').isVisible(), c.quality === 'best', c.name);
      if (c.level) await page.fill('#level', String(c.level));
      await page.fill('#output-filename', c.outputName);
      await page.click('#convert');
      await waitForOutcome(page);

      const posts = p.requestsTo('/convert', 'POST');
      assert.equal(posts.length, 1, c.name);
      assert.equal(posts[0].headers()['content-type'], 'application/json');
      assert.deepEqual(posts[0].postDataJSON(), {
        input_path: clip, start_time: 0.5, end_time: '1.5', fps: c.fps, width: c.width,
        quality: c.quality, high_quality: c.quality !== 'standard',
        output_filename: c.outputName ? c.expectName : '', output_dir: '',
        ...(c.level ? { level: c.level } : {}),
      }, c.name);

      assert.equal(await text(page, '#status-text'), '変換が終わりました。', c.name);
      const outputPath = await text(page, '#result-path');
      assert.ok(outputPath.endsWith(join('outputs', c.expectName)), `${c.name}: ${outputPath}`);
      const onDisk = join(server.cwd, 'outputs', c.expectName);
      assert.ok(existsSync(onDisk), c.name);
      assert.equal(readFileSync(onDisk).subarray(0, 6).toString('latin1'), 'GIF89a', c.name);

      await page.waitForFunction(() => document.getElementById('result-image').complete);
      const img = await page.evaluate(() => {
        const i = document.getElementById('result-image');
        return { src: i.getAttribute('src'), width: i.naturalWidth, height: i.naturalHeight };
      });
      assert.match(img.src, /^\/result\/[0-9a-f-]{36}$/, c.name);
      assert.equal(img.width, c.width, c.name);
      assert.equal(img.height, c.width * 3 / 4, c.name);  // the 4:3 fixture keeps its aspect
      const size = statSync(onDisk).size;
      await page.waitForFunction(() => /バイト/.test(document.getElementById('result-size').textContent));
      assert.ok((await text(page, '#result-size')).startsWith(size.toLocaleString('en-US') + ' バイト'), c.name);
      assert.equal(await text(page, '#result-dimensions'), `${img.width} × ${img.height} ピクセル`);
      // The GIF travels once, for the image; its size comes without a second copy.
      assert.equal(p.requestsTo(img.src, 'GET').length, 1, c.name);

      // Web mode: a download link instead of the folder button.
      assert.equal(await page.locator('#open-folder').isVisible(), false, c.name);
      assert.equal(await page.getAttribute('#download-link', 'href'),
        '/download/' + encodeURIComponent(c.expectName), c.name);
      assert.equal(await text(page, '#download-note'), 'ダウンロードすると、サービス側の GIF ファイルは削除されます。');
      await screenshot(page, `bridge-success-${c.name.replace(/ /g, '-')}`, { window: true });
      await assertNoHorizontalOverflow(page, c.name);
      await p.close();
    });
  }

  it('plays other videos through /preview-video: as they are, or a stand-in, or one after an MP4 it cannot decode',
    async () => {
      const source = ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=25:duration=3'];
      const x265 = ['-c:v', 'libx265', '-x265-params', 'log-level=error', '-tag:v', 'hvc1'];
      const make = (name, args) => {
        const path = join(media, name);
        execFileSync('ffmpeg', [...source, ...args, path]);
        return path;
      };
      const cases = [
        { input: 'a VP9 WebM, played as it is', path: make('screen.webm', ['-c:v', 'libvpx-vp9', '-deadline', 'realtime']),
          routes: ['/preview-video'], standIn: false },
        { input: 'H.264 in MKV: a stand-in', path: make('recording.mkv', ['-c:v', 'libx264', '-pix_fmt', 'yuv420p']),
          routes: ['/preview-video'], standIn: true },
        { input: 'HEVC 10-bit MOV: a stand-in', path: make('phone.MOV', ['-pix_fmt', 'yuv420p10le', ...x265]),
          routes: ['/preview-video'], standIn: true },
        { input: 'HEVC in MP4: /load-video fails, the stand-in plays', path: make('hevc.mp4', ['-pix_fmt', 'yuv420p', ...x265]),
          routes: ['/load-video', '/preview-video'], standIn: true },
      ];
      for (const c of cases) {
        const p = await openPage(browser, server, { bridge: { select_file: c.path, get_last_output_dir: '' } });
        const { page } = p;
        await chooseClip(page);
        const played = await page.evaluate(() => new Promise((resolve) => {
          const v = document.getElementById('preview');
          v.muted = true;
          const from = v.currentTime;
          v.play().catch(() => {});
          setTimeout(() => resolve({ from, to: v.currentTime, height: v.videoHeight }), 1500);
        }));
        assert.ok(played.to > played.from + 0.3, `${c.input}: currentTime ${played.from} -> ${played.to}`);
        assert.equal(played.height, 240, c.input);
        const asked = p.requests.map((r) => new URL(r.url()).pathname)
          .filter((route) => route === '/load-video' || route === '/preview-video');
        assert.deepEqual([...new Set(asked)], c.routes, c.input);
        const reply = await page.evaluate(async (url) => (await fetch(url)).headers.get('content-type'),
          '/preview-video?path=' + encodeURIComponent(c.path));
        assert.equal(reply, c.standIn || c.path.endsWith('.mkv') ? 'video/mp4' : 'video/webm', c.input);
        assert.equal(await page.isHidden('#input-error'), true, c.input);
        await p.close();
      }
    });

  it('brings the whole result card into view once the GIF has loaded, or its top when it cannot fit', async () => {
    const cases = [
      { input: 'the window', viewport: { width: 640, height: 960 }, whole: true },
      { input: 'a short window', viewport: { width: 640, height: 420 }, whole: false },
      { input: 'a wide window', viewport: { width: 1280, height: 900 }, whole: true },
    ];
    for (const c of cases) {
      const p = await openPage(browser, server, { bridge: { select_file: clip, get_last_output_dir: '' } });
      const { page } = p;
      // The estimate's answer comes only after the GIF: the line above the card changes late.
      let release;
      const held = new Promise((resolve) => { release = resolve; });
      await p.context.route('**/estimate', async (route) => {
        const response = await route.fetch();
        await held;
        await route.fulfill({ response }).catch(() => {});
      });
      await page.setViewportSize(c.viewport);
      await chooseClip(page);
      await page.fill('#end-time', '1');
      await page.fill('#width', '320');
      await page.click('#convert');
      await waitForOutcome(page);
      await page.waitForFunction(() => document.getElementById('result-image').naturalWidth > 0);
      await page.waitForTimeout(100);
      release();
      await page.waitForFunction(() => document.getElementById('estimate').dataset.state !== 'stale');
      await page.waitForTimeout(100);
      const card = await page.evaluate(() => {
        const r = document.getElementById('outcome').getBoundingClientRect();
        return { top: r.top, bottom: r.bottom, height: r.height, room: window.innerHeight };
      });
      if (c.whole) assert.ok(card.top >= 0 && card.bottom <= card.room, `${c.input}: ${JSON.stringify(card)}`);
      else assert.ok(card.height > card.room && card.top >= 0 && card.top < 40, `${c.input}: ${JSON.stringify(card)}`);
      const facts = await page.locator('.facts dt').allInnerTexts();
      assert.deepEqual(facts, ['ファイルサイズ', '解像度', '保存先'], c.input);
      assert.equal(await text(page, '#result-dimensions'), '320 × 240 ピクセル', c.input);
      await screenshot(page, `bridge-result-in-view-${c.viewport.width}x${c.viewport.height}`, { window: true, full: false });
      await assertNoHorizontalOverflow(page, c.input);
      // An estimate still on its way ends with the page.
      await p.context.unrouteAll({ behavior: 'ignoreErrors' });
      await p.close();
    }
  });

  it('wraps a long status line, never clipping it, with the whole text in its tooltip', async () => {
    for (const width of [360, 640, 1280]) {
      const p = await openPage(browser, server, { bridge: { select_file: clip, get_last_output_dir: '' } });
      const { page } = p;
      // The server's generic error page, which the page can only name by its status: a long line.
      await p.context.route('**/convert', (route) => route.fulfill({
        status: 500, contentType: 'text/html', body: '<!doctype html><title>500 Internal Server Error</title>',
      }));
      await page.setViewportSize({ width, height: 800 });
      await chooseClip(page);
      const oneLine = await page.evaluate(() => document.getElementById('status-text').getBoundingClientRect().height);
      await page.click('#convert');
      await waitForOutcome(page);
      const line = await page.evaluate(() => {
        const t = document.getElementById('status-text');
        const box = t.getBoundingClientRect();
        const bar = document.querySelector('.actions').getBoundingClientRect();
        return { text: t.textContent, title: t.title, scrollWidth: t.scrollWidth, clientWidth: t.clientWidth,
          scrollHeight: t.scrollHeight, clientHeight: t.clientHeight, height: box.height, right: box.right,
          barRight: bar.right };
      });
      assert.match(line.text, /^変換を開始できませんでした: /, String(width));
      // The tooltip holds the whole line, then the service's own English words.
      assert.equal(line.title.split('\n')[0], line.text, String(width));
      assert.ok(line.scrollWidth <= line.clientWidth && line.scrollHeight <= line.clientHeight,
        `${width}: ${JSON.stringify(line)}`);
      assert.ok(line.right <= line.barRight, `${width}: ${JSON.stringify(line)}`);
      // Laid out anew for the longer text: it took more lines at the narrow widths.
      if (width < 1280) assert.ok(line.height > oneLine, `${width}: ${line.height} <= ${oneLine}`);
      await assertNoHorizontalOverflow(page, `status at ${width}`);
      await screenshot(page, `bridge-status-long-${width}`, { window: true, full: false });
      await p.close();
    }
  });

  it('shows the start and the end errors together, and why there is no length', async () => {
    const p = await openPage(browser, server, { bridge: { select_file: clip, get_last_output_dir: '' } });
    const { page } = p;
    await chooseClip(page);
    await page.fill('#start-time', '4.5');
    await page.fill('#end-time', '1');
    assert.equal(await text(page, '#clip-length'), '—（終了が開始より前です）');
    await page.click('#convert');
    assert.match(await text(page, '#start-error'), /動画の長さ/);
    assert.equal(await text(page, '#end-error'), '終了は開始より後にしてください。');
    assert.equal(await page.getAttribute('#end-time', 'aria-invalid'), 'true');
    await page.fill('#end-time', '');
    assert.equal(await text(page, '#clip-length'), '—（開始が動画の終わり以降です）');
    assert.equal(p.requestsTo('/convert').length, 0);
    await page.fill('#end-time', '1');
    await page.click('#convert');
    await screenshot(page, 'bridge-both-time-errors');
    await p.close();
  });

  it('downloads the GIF through the link and keeps showing it from /result', async () => {
    const p = await openPage(browser, server, { bridge: { select_file: clip, get_last_output_dir: '' } });
    const { page } = p;
    await chooseClip(page);
    await page.fill('#output-filename', 'download-me');
    await page.click('#convert');
    await waitForOutcome(page);
    await page.waitForFunction(() => /バイト/.test(document.getElementById('result-size').textContent));
    const shown = Number((await text(page, '#result-size')).split(' ')[0].replace(/,/g, ''));
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download-link')]);
    assert.equal(download.suggestedFilename(), 'download-me.gif');
    const saved = await download.path();
    assert.equal(statSync(saved).size, shown);
    assert.equal(await page.evaluate(() => document.getElementById('result-image').naturalWidth), 640);
    // The service removed its copy with that download: no link that can only fail now.
    assert.equal(await page.locator('#download-link').isVisible(), false);
    assert.equal(await text(page, '#download-note'),
      'ダウンロードしました。サービス側の GIF ファイルは削除されたため、もう一度ダウンロードするには変換し直してください。');
    const again = await page.evaluate(async () => (await fetch(document.getElementById('result-image').src)).status);
    assert.equal(again, 404);
    await screenshot(page, 'bridge-downloaded');
    await p.close();
  });

  it('downloads once on a double click: the link is gone with the first click', async () => {
    const p = await openPage(browser, server, { bridge: { select_file: clip, get_last_output_dir: '' } });
    const { page } = p;
    await chooseClip(page);
    await page.fill('#output-filename', 'double-click');
    await page.click('#convert');
    await waitForOutcome(page);
    await page.waitForFunction(() => document.getElementById('result-image').complete);
    const downloads = [];
    page.on('download', (d) => downloads.push(d));
    await page.dblclick('#download-link');
    await waitUntil(() => downloads.length > 0, 'the download');
    assert.equal(await downloads[0].failure(), null);
    // Both clicks land before the first download has ended: a second one would show by now.
    assert.equal(downloads.length, 1, downloads.map((d) => d.url()).join(' '));
    await p.close();
  });

  it('refuses bad input next to the field without sending anything', async () => {
    const p = await openPage(browser, server, { bridge: { select_file: clip, get_last_output_dir: '' } });
    const { page } = p;

    await page.click('#convert');
    assert.equal(await text(page, '#input-error'), '動画を選択してください。');
    assert.equal(await text(page, '#status-text'), '入力内容を確認してください。');

    // The ranges are the service's, shown beside the names and held by the fields.
    assert.equal(await text(page, 'label[for="fps"]'), 'フレームレート（fps、1〜60）');
    assert.equal(await text(page, 'label[for="width"]'), '幅（ピクセル、16〜4096）');
    assert.deepEqual(await page.evaluate(() => ['fps', 'width', 'size-cap-mb'].map((id) => {
      const input = document.getElementById(id);
      return [input.min, input.max];
    })), [['1', '60'], ['16', '4096'], ['0', '100000']]);

    await chooseClip(page);
    const defaults = { '#start-time': '0', '#end-time': '', '#fps': '15', '#width': '640', '#output-filename': '' };
    // `type` entries go through the keyboard: a number input cannot be filled with non-numbers.
    const cases = [
      { input: 'negative start', fill: { '#start-time': '-1' }, target: '#start-time', want: '開始は 0 以上にしてください。' },
      { input: 'non-numeric start', type: { '#start-time': '1e' }, target: '#start-time', want: '開始には数値（秒）を入力してください。' },
      { input: 'start at the end', fill: { '#start-time': '3' }, target: '#start-time', want: /動画の長さ（3(\.\d+)? 秒）より前/ },
      { input: 'start beyond the end', fill: { '#start-time': '4.5' }, target: '#start-time', want: /動画の長さ/ },
      { input: 'end before start', fill: { '#start-time': '2', '#end-time': '1' }, target: '#end-time', want: '終了は開始より後にしてください。' },
      { input: 'end equal to start', fill: { '#start-time': '1.5', '#end-time': '1.5' }, target: '#end-time', want: '終了は開始より後にしてください。' },
      { input: 'non-numeric end', type: { '#end-time': '2e' }, target: '#end-time', want: /終了には数値/ },
      { input: 'fps 0', fill: { '#fps': '0' }, target: '#fps', want: 'フレームレートは 1〜60 の整数で入力してください。' },
      { input: 'fps 61', fill: { '#fps': '61' }, target: '#fps', want: /1〜60/ },
      { input: 'fps 12.5', fill: { '#fps': '12.5' }, target: '#fps', want: /整数/ },
      { input: 'fps empty', fill: { '#fps': '' }, target: '#fps', want: /1〜60/ },
      { input: 'width 15', fill: { '#width': '15' }, target: '#width', want: '幅は 16〜4096 の整数で入力してください。' },
      { input: 'width 4097', fill: { '#width': '4097' }, target: '#width', want: /16〜4096/ },
      { input: 'width 320.5', fill: { '#width': '320.5' }, target: '#width', want: /整数/ },
      // Less than a byte, or more than the service's range allows.
      { input: 'size cap 1e-7 MB', select: { '#size-cap': 'custom' }, fill: { '#size-cap-mb': '1e-7' },
        target: '#size-cap-mb', want: 'サイズの上限は 0 より大きく 100,000 以下の MB の数値で入力してください。' },
      { input: 'size cap 100001 MB', select: { '#size-cap': 'custom' }, fill: { '#size-cap-mb': '100001' },
        target: '#size-cap-mb', want: /100,000 以下/ },
      // Names the service would clean down to "gif", a file ffmpeg cannot write.
      { input: 'name ".gif" alone', fill: { '#output-filename': '.gif' }, target: '#output-filename', want: NAME_ERROR },
      { input: 'name of removed characters', fill: { '#output-filename': '?*:' }, target: '#output-filename', want: NAME_ERROR },
      { input: 'name of dots and spaces', fill: { '#output-filename': ' . . ' }, target: '#output-filename', want: NAME_ERROR },
    ];
    const errorOf = { '#start-time': '#start-error', '#end-time': '#end-error', '#fps': '#fps-error',
      '#width': '#width-error', '#output-filename': '#output-filename-error', '#size-cap-mb': '#size-cap-error' };
    for (const c of cases) {
      await page.selectOption('#size-cap', '');
      for (const [sel, value] of Object.entries(defaults)) await page.fill(sel, value);
      for (const [sel, value] of Object.entries(c.select || {})) await page.selectOption(sel, value);
      for (const [sel, value] of Object.entries(c.fill || {})) await page.fill(sel, value);
      for (const [sel, value] of Object.entries(c.type || {})) {
        await page.fill(sel, '');
        await page.type(sel, value);
      }
      await page.click('#convert');
      const shown = await text(page, errorOf[c.target]);
      if (c.want instanceof RegExp) assert.match(shown, c.want, c.input);
      else assert.equal(shown, c.want, c.input);
      assert.equal(await page.getAttribute(c.target, 'aria-invalid'), 'true', c.input);
      assert.equal(await page.evaluate(() => '#' + document.activeElement.id), c.target, c.input);
      // The field and its message are in sight, not under the sticky bar with the start button.
      const sight = await page.evaluate((sel) => {
        const field = document.querySelector(sel).closest('.field').getBoundingClientRect();
        return { top: field.top, bottom: field.bottom, bar: document.querySelector('.actions').getBoundingClientRect().top };
      }, errorOf[c.target]);
      // Within half a pixel: layout positions are fractional, scroll offsets are not.
      assert.ok(sight.top >= -0.5 && sight.bottom <= sight.bar + 0.5, `${c.input}: ${JSON.stringify(sight)}`);
      if (c.input === 'end before start') await screenshot(page, 'bridge-check-error');
    }
    assert.equal(p.requestsTo('/convert').length, 0);

    // Several faults at once are all marked; correcting them sends exactly one request.
    await page.fill('#start-time', '-1');
    await page.fill('#fps', '0');
    await page.fill('#width', '9999');
    await page.click('#convert');
    for (const sel of ['#start-error', '#fps-error', '#width-error']) {
      assert.equal(await page.locator(sel).isVisible(), true, sel);
    }
    await screenshot(page, 'bridge-checks-several');
    await assertNoHorizontalOverflow(page, 'checks');
    assert.equal(p.requestsTo('/convert').length, 0);
    for (const [sel, value] of Object.entries(defaults)) await page.fill(sel, value);
    await page.click('#convert');
    for (const sel of ['#start-error', '#end-error', '#fps-error', '#width-error', '#output-filename-error', '#input-error']) {
      assert.equal(await page.locator(sel).isVisible(), false, sel);
    }
    await waitForOutcome(page);
    assert.equal(p.requestsTo('/convert').length, 1);
    await p.close();
  });

  it('in desktop mode offers "フォルダを開く", posts the output path and shows the reply', async () => {
    const p = await openPage(browser, server, { bridge: { select_file: clip, get_last_output_dir: '' } });
    const { page } = p;
    // kalvoro-server runs in web mode: present its real status replies as the desktop app's.
    await p.context.route('**/status/*', async (route) => {
      const response = await route.fetch();
      const body = await response.json();
      body.is_desktop_app = true;
      delete body.download_url;
      await route.fulfill({ response, json: body });
    });
    await chooseClip(page);
    await page.click('#convert');
    await waitForOutcome(page);
    assert.equal(await page.locator('#open-folder').isVisible(), true);
    assert.equal(await page.locator('#download-link').isVisible(), false);
    // The folder line shows the service's path made absolute; the service gets it back as it gave it.
    const outputPath = (await (await p.requestsTo(statusPathOf(p), 'GET').at(-1).response()).json()).output_path;
    assert.equal(await text(page, '#result-path'), join(server.cwd, outputPath));
    await page.click('#open-folder');
    await page.waitForFunction(() => !document.getElementById('action-message').hidden);
    const posts = p.requestsTo('/open-folder', 'POST');
    assert.equal(posts.length, 1);
    assert.deepEqual(posts[0].postDataJSON(), { path: outputPath });
    // The real service refuses in web mode; the page shows its error text.
    assert.equal(await text(page, '#action-message'), 'この機能はデスクトップアプリでだけ使えます。');
    assert.equal(await page.getAttribute('#action-message', 'title'), 'This feature is only available in the desktop app.');
    await screenshot(page, 'bridge-desktop-open-folder');
    await p.close();
  });

  it('shows the service\'s error replies, its generic failure too', async () => {
    const notVideo = join(media, 'not-a-video.mp4');
    writeFileSync(notVideo, 'plain text, not a video\n');
    const blocked = join(tempDir('blocked'), 'a-file');
    writeFileSync(blocked, 'x');
    const cases = [
      { input: 'a .mp4 that ffprobe cannot read', file: notVideo, folder: null,
        want: '変換を開始できませんでした: 動画の映像が見つかりません' },
      { input: 'an output folder below a file', file: clip, folder: join(blocked, 'sub'),
        want: '変換を開始できませんでした: 保存先のフォルダに書き込めません' },
      // A plain file where the copy should go: the service's generic failure, in JSON.
      { input: 'no upload folder', file: clip, folder: tempDir('open'), blockUploads: true,
        want: '変換を開始できませんでした: サービスで予期しないエラーが起きました。詳しくはログを確認してください。' },
    ];
    const uploads = join(server.cwd, 'uploads');
    for (const c of cases) {
      const p = await openPage(browser, server,
        { bridge: { select_file: c.file, select_folder: c.folder, get_last_output_dir: '' } });
      const { page } = p;
      await page.keyboard.press('Control+o');
      await page.waitForFunction(() => document.getElementById('file-path').textContent !== '');
      if (c.folder) {
        await page.click('#select-folder');
        await page.waitForFunction((f) => document.getElementById('output-dir-text').textContent === f, c.folder);
        await page.waitForFunction(() => Number.isFinite(document.getElementById('preview').duration));
      } else {
        await page.waitForFunction(() => !document.getElementById('input-error').hidden);
        // The player cannot play it; its stand-in is refused as no video.
        assert.equal(await text(page, '#input-error'),
          '動画をプレビューできませんでした: 動画の映像が見つかりません', c.input);
      }
      if (c.blockUploads) {
        rmSync(uploads, { recursive: true });
        writeFileSync(uploads, 'a file in the folder\'s place');
      }
      await page.click('#convert');
      await waitForOutcome(page);
      if (c.blockUploads) {
        rmSync(uploads);
        mkdirSync(uploads);
      }
      assert.equal(await text(page, '#status-text'), c.want, c.input);
      assert.equal(await page.locator('#result').isVisible(), false, c.input);
      const posts = p.requestsTo('/convert', 'POST');
      assert.equal(posts.length, 1, c.input);
      assert.equal(posts[0].postDataJSON().output_dir, c.folder || '', c.input);
      await screenshot(page, 'bridge-error-' + c.input.replace(/[^a-z0-9]+/gi, '-'));
      await p.close();
    }
  });
});

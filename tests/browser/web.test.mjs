// The pages in an ordinary browser (no bridge) against a real kalvoro-server in web mode.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  startServerAndBrowser, stopServerAndBrowser, openPage, makeTestVideo, tempDir, screenshot, waitForOutcome,
  assertNoHorizontalOverflow, text,
} from './harness.mjs';

let server;
let browser;
let clip;

before(async () => {
  clip = makeTestVideo(tempDir('media'), 'web clip.mp4');
  ({ server, browser } = await startServerAndBrowser());
});

after(() => stopServerAndBrowser({ server, browser }));

describe('converter page without the bridge', () => {
  it('offers text fields for paths instead of the pickers', async () => {
    const p = await openPage(browser, server);
    const { page } = p;
    for (const [sel, visible] of [['#picker-web', true], ['#folder-web', true],
      ['#picker-desktop', false], ['#folder-desktop', false], ['#select-file', false]]) {
      assert.equal(await page.locator(sel).isVisible(), visible, sel);
    }
    // Every control has a label or a name of its own.
    const unlabelled = await page.evaluate(() => [...document.querySelectorAll('input, button, video, a')]
      .filter((c) => !(c.labels && c.labels.length) && !c.getAttribute('aria-label')
        && !c.getAttribute('aria-labelledby') && !c.textContent.trim())
      .map((c) => c.id || c.outerHTML));
    assert.deepEqual(unlabelled, []);
    assert.equal(await text(page, '#clip-length'), '動画の終わりまで');
    // Ctrl+O goes to the path field, where the dialog would have opened.
    await page.keyboard.press('Control+o');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'input-path');
    await screenshot(page, 'web-initial');
    await assertNoHorizontalOverflow(page, 'web initial');
    await page.setViewportSize({ width: 360, height: 800 });
    await assertNoHorizontalOverflow(page, 'web at 360px');
    await screenshot(page, 'web-narrow', { window: true, full: false });
    await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    await screenshot(page, 'web-narrow-bottom', { window: true, full: false });
    await p.close();
  });

  it('previews a typed path and converts it into a typed folder', async () => {
    const p = await openPage(browser, server);
    const { page } = p;
    await page.fill('#input-path', clip);
    await page.press('#input-path', 'Enter');
    await page.waitForFunction(() => Number.isFinite(document.getElementById('preview').duration));
    assert.ok(Math.abs(await page.evaluate(() => document.getElementById('preview').duration) - 3) < 0.1);
    assert.equal(await page.getAttribute('#output-filename', 'placeholder'), 'web clip.gif');
    assert.equal(p.requestsTo('/convert').length, 0, 'Enter in the path field only loads the preview');

    const folder = join(tempDir('typed'), 'new', 'gifs');
    await page.fill('#output-dir-input', folder);
    await page.fill('#width', '120');
    await page.fill('#end-time', '1');
    await page.click('#convert');
    await waitForOutcome(page);
    assert.equal(await text(page, '#status-text'), '変換が終わりました。');
    assert.deepEqual(p.requestsTo('/convert', 'POST')[0].postDataJSON(), {
      input_path: clip, start_time: 0, end_time: '1', fps: 15, width: 120, quality: 'standard', high_quality: false,
      output_filename: '', output_dir: folder,
    });
    assert.equal(await text(page, '#result-path'), join(folder, 'web clip.gif'));
    assert.ok(existsSync(join(folder, 'web clip.gif')));
    await page.waitForFunction(() => document.getElementById('result-image').naturalWidth > 0);
    assert.equal(await page.evaluate(() => document.getElementById('result-image').naturalWidth), 120);
    // Downloads come only from the service's "outputs" folder: no link for a typed folder.
    assert.equal(await page.locator('#download-link').isVisible(), false);
    assert.match(await text(page, '#download-note'), /「outputs」フォルダに保存した GIF だけ/);
    await screenshot(page, 'web-success');
    await assertNoHorizontalOverflow(page, 'web success');
    await p.close();
  });

  it('checks the start against the video typed last, not the one previewed before', async () => {
    const longer = makeTestVideo(tempDir('media'), 'longer.mp4', 5);
    const p = await openPage(browser, server);
    const { page } = p;
    await page.fill('#input-path', clip);
    await page.click('#load-path');
    await page.waitForFunction(() => Number.isFinite(document.getElementById('preview').duration));
    // A new path typed and sent straight away: its 5 s are not known yet, the 3 s of the old are.
    await page.fill('#input-path', longer);
    await page.fill('#start-time', '4');
    await page.click('#convert');
    await waitForOutcome(page);
    assert.equal(await page.locator('#start-error').isVisible(), false);
    assert.equal(await text(page, '#status-text'), '変換が終わりました。');
    const posts = p.requestsTo('/convert', 'POST');
    assert.equal(posts.length, 1);
    assert.equal(posts[0].postDataJSON().input_path, longer);
    assert.equal(posts[0].postDataJSON().start_time, 4);
    await p.close();
  });

  it('shows the service\'s errors in Japanese, the English original in the tooltip', async () => {
    const media = tempDir('errors');
    const notVideo = join(media, 'not-a-video.mp4');
    writeFileSync(notVideo, 'plain text, not a video\n');
    const textFile = join(media, 'notes.txt');
    writeFileSync(textFile, 'notes\n');
    const missing = join(media, 'missing.mp4');
    // where: the field's message after "読み込む", or the status line after "GIFに変換".
    const cases = [
      { input: 'preview of a missing file', path: missing, where: '#input-error', english: 'File not found',
        want: '動画をプレビューできませんでした: ファイルが見つかりません。' },
      // Not an MP4 name: /preview-video, whose ffprobe finds no video in it.
      { input: 'preview of a text file', path: textFile, where: '#input-error', english: '',
        want: '動画をプレビューできませんでした: 動画の映像が見つかりません' },
      { input: 'conversion of a missing file', path: missing, where: '#status-text',
        english: 'Input file not found or path not provided',
        want: '変換を開始できませんでした: 動画ファイルが見つからないか、パスが指定されていません。' },
      { input: 'conversion of a file ffprobe cannot read', path: notVideo, where: '#status-text',
        // The service's own Japanese: no English original behind it.
        english: '', want: '変換を開始できませんでした: 動画の映像が見つかりません' },
      // Typed and sent at once: the page does not know the length yet, the service does.
      { input: 'a start past the end', path: clip, start: '5', where: '#status-text',
        english: 'Conversion duration must be positive.',
        want: '変換を開始できませんでした: 変換する長さが 0 秒です。開始と終了を確かめてください。' },
    ];
    for (const c of cases) {
      const p = await openPage(browser, server);
      const { page } = p;
      await page.fill('#input-path', c.path);
      if (c.start) await page.fill('#start-time', c.start);
      if (c.where === '#input-error') {
        await page.click('#load-path');
        await page.waitForFunction(() => !document.getElementById('input-error').hidden);
      } else {
        await page.click('#convert');
        await waitForOutcome(page);
        assert.equal(p.requestsTo('/convert', 'POST').length, 1, c.input);
      }
      assert.equal(await text(page, c.where), c.want, c.input);
      const tooltip = await page.getAttribute(c.where, 'title');
      assert.ok(tooltip.includes(c.english), `${c.input}: ${tooltip}`);
      if (c.where === '#status-text') {
        assert.equal(tooltip, c.english ? `${c.want}\n${c.english}` : c.want, c.input);
      }
      await screenshot(page, 'web-error-' + c.input.replace(/[^a-z0-9]+/gi, '-'));
      await p.close();
    }
  });

  it('refuses an empty path itself', async () => {
    const p = await openPage(browser, server);
    const { page } = p;
    await page.click('#convert');
    assert.equal(await text(page, '#input-error'), '動画ファイルのパスを入力してください。');
    assert.equal(p.requestsTo('/convert', 'POST').length, 0);
    await p.close();
  });
});

describe('licence notices page', () => {
  const notices = [
    { id: 'ffmpeg', name: 'FFmpeg', licence: ['LGPL-2.1-or-later', 'GPL-2.0-or-later'], holder: 'Fabrice Bellard' },
    { id: 'webkitgtk', name: 'WebKitGTK', licence: ['LGPL-2.1', 'BSD-2-Clause'], holder: 'Apple Inc' },
    { id: 'gtk', name: 'GTK', licence: ['LGPL-2.1-or-later'], holder: 'The GTK Team' },
    { id: 'gifsicle', name: 'Gifsicle', licence: ['GPL-2.0'], holder: 'Eddie Kohler' },
    { id: 'nlohmann-json', name: 'nlohmann/json', licence: ['MIT'], holder: 'Niels Lohmann' },
    { id: 'boost', name: 'Boost', licence: ['Boost Software License 1.0'], holder: 'Boost project contributors' },
    { id: 'glib', name: 'GLib', licence: ['LGPL-2.1-or-later'], holder: 'GLib contributors' },
  ];

  it('is linked from the converter page, lists each notice and links back', async () => {
    const p = await openPage(browser, server);
    const { page } = p;
    await page.click('a[href="/licenses"]');
    await page.waitForURL(/\/licenses$/);
    assert.equal(await page.getAttribute('html', 'lang'), 'ja');
    for (const n of notices) {
      const section = page.locator(`#${n.id}`);
      assert.equal(await section.locator('h2').innerText(), n.name, n.id);
      const licence = await section.locator('.license-name').innerText();
      for (const l of n.licence) assert.ok(licence.includes(l), `${n.id}: ${licence}`);
      assert.ok((await section.innerText()).includes(n.holder), n.id);
    }
    await screenshot(page, 'licenses');
    await assertNoHorizontalOverflow(page, 'licenses');
    await page.click('a[href="/"] >> nth=0');
    await page.waitForURL((u) => new URL(u).pathname === '/');
    assert.equal(await page.locator('#convert').innerText(), 'GIFに変換');
    await p.close();
  });
});

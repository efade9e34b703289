// The "最近の変換" section against a real kalvoro-server (web mode) and the real ffmpeg: the
// empty state, conversions newest first with their previews, a removed GIF, a failure, and
// the folder button of the desktop window.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { join } from 'node:path';
import {
  startServerAndBrowser, stopServerAndBrowser, openPage, makeTestVideo, tempDir, screenshot, waitForOutcome,
  assertNoHorizontalOverflow, text,
} from './harness.mjs';

let server;
let browser;
let clip;

before(async () => {
  clip = makeTestVideo(tempDir('history'), 'clip.mp4');
  ({ server, browser } = await startServerAndBrowser());
});

after(() => stopServerAndBrowser({ server, browser }));

// The list as shown: one object per entry, newest first.
const entriesOf = (page) => page.evaluate(() => [...document.querySelectorAll('#history-list > li')].map((li) => {
  const image = li.querySelector('img.thumb');
  const link = li.querySelector('a');
  const message = li.querySelector('.entry-message');
  return {
    name: li.querySelector('.entry-name').textContent,
    state: li.querySelector('.entry-state').textContent,
    preview: image ? { src: image.getAttribute('src'), loaded: image.complete && image.naturalWidth > 0 } : null,
    download: link && !link.hidden ? link.getAttribute('href') : null,
    button: li.querySelector('button') ? li.querySelector('button').textContent : null,
    message: message ? message.textContent : null,
  };
}));

async function convert(page, name, extra = async () => {}) {
  await page.fill('#output-filename', name);
  await page.fill('#width', '96');
  await extra();
  await page.click('#convert');
  await waitForOutcome(page);
}

async function listed(page, count) {
  // The previews load once they come into sight.
  await page.locator('#history').scrollIntoViewIfNeeded();
  await page.waitForFunction((n) => document.querySelectorAll('#history-list > li').length === n
    && [...document.querySelectorAll('#history-list img.thumb')].every((i) => i.complete), count, { timeout: 10000 });
  return entriesOf(page);
}

describe('recent conversions', () => {
  it('says in one line that there are none yet', async () => {
    const p = await openPage(browser, server);
    const { page } = p;
    await page.waitForFunction(() => document.getElementById('history-note').textContent !== '読み込み中…');
    assert.equal(await text(page, '#history-note'), 'まだ変換した GIF はありません。');
    assert.equal(await page.locator('#history-list').isVisible(), false);
    await screenshot(page, 'history-empty');
    await p.close();
  });

  it('lists conversions newest first with previews and downloads, and marks a removed GIF', async () => {
    const p = await openPage(browser, server);
    const { page } = p;
    await page.fill('#input-path', clip);
    await page.click('#load-path');
    await page.waitForFunction(() => Number.isFinite(document.getElementById('preview').duration));
    await convert(page, 'first');
    assert.deepEqual((await listed(page, 1)).map((e) => e.name), ['first.gif']);
    await convert(page, 'second');
    // Refreshed when the conversion ended, without a reload.
    const entries = await listed(page, 2);
    const ids = entries.map((e) => e.preview && e.preview.src.replace('/result/', ''));
    assert.deepEqual(entries, [
      { name: 'second.gif', state: '完了', preview: { src: '/result/' + ids[0], loaded: true },
        download: '/download/second.gif', button: null, message: null },
      { name: 'first.gif', state: '完了', preview: { src: '/result/' + ids[1], loaded: true },
        download: '/download/first.gif', button: null, message: null },
    ]);
    await screenshot(page, 'history-two');
    await assertNoHorizontalOverflow(page, 'history');

    rmSync(join(server.cwd, 'outputs', 'second.gif'));
    await page.reload();
    const after = await listed(page, 2);
    assert.deepEqual(after[0], { name: 'second.gif', state: '削除済み', preview: null, download: null,
      button: null, message: null });
    assert.equal(after[1].state, '完了');
    await screenshot(page, 'history-removed');
    await page.setViewportSize({ width: 1280, height: 900 });
    await screenshot(page, 'history-removed-1280');
    await assertNoHorizontalOverflow(page, 'history at 1280');
    await p.close();
  });

  it('shows a failed conversion with its message, and opens the folder in the desktop window', async () => {
    const p = await openPage(browser, server, { bridge: { select_file: clip, get_last_output_dir: '' } });
    const { page } = p;
    await page.keyboard.press('Control+o');
    await page.waitForFunction(() => Number.isFinite(document.getElementById('preview').duration));
    // No GIF of this clip fits in 1 KB.
    await convert(page, 'too big', async () => {
      await page.selectOption('#size-cap', 'custom');
      await page.fill('#size-cap-mb', '0.001');
    });
    const entries = await listed(page, 3);
    assert.deepEqual(entries[0], { name: 'too big.gif', state: '失敗', preview: null, download: null,
      button: null, message: '指定したサイズに収まりませんでした。' });
    // In the desktop window a finished GIF's folder opens instead of a download.
    const done = entries.find((e) => e.state === '完了');
    assert.equal(done.button, 'フォルダを開く');
    assert.equal(done.download, null);
    const doneItem = page.locator('#history-list > li', { hasText: done.name });
    await doneItem.locator('button').click();
    await doneItem.locator('.entry-action-message').waitFor();
    const posts = p.requestsTo('/open-folder', 'POST');
    assert.equal(posts.length, 1);
    assert.deepEqual(posts[0].postDataJSON(), { path: join('outputs', done.name) });
    // The service here is in web mode and says so.
    assert.equal(await doneItem.locator('.entry-action-message').innerText(), 'この機能はデスクトップアプリでだけ使えます。');
    await screenshot(page, 'history-failed-desktop');
    await p.close();
  });
});

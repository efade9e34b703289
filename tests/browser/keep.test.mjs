// Nothing the user set is lost: the form across the licence page and a reload, the settings
// across runs, and what belongs to the video before cleared when another is chosen. Against a
// real kalvoro-server and the real ffmpeg.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import {
  startServerAndBrowser, stopServerAndBrowser, openPage, makeTestVideo, tempDir, screenshot, waitForOutcome,
  text,
} from './harness.mjs';

let server;
let browser;
let clip;
let other;

before(async () => {
  const media = tempDir('keep');
  clip = makeTestVideo(media, 'clip.mp4');
  other = makeTestVideo(media, 'other.mp4', 2);
  ({ server, browser } = await startServerAndBrowser());
});

after(() => stopServerAndBrowser({ server, browser }));

async function previewed(page) {
  await page.waitForFunction(() => Number.isFinite(document.getElementById('preview').duration), null,
    { timeout: 15000 });
}

// What the form shows, field by field.
const formOf = (page) => page.evaluate(() => {
  const value = (id) => document.getElementById(id).value;
  return {
    start: value('start-time'), end: value('end-time'), fps: value('fps'), width: value('width'),
    quality: document.querySelector('input[name="quality"]:checked').value,
    level: value('level'), levelShown: !document.getElementById('level-row').hidden,
    sizeCap: value('size-cap'), sizeCapMb: value('size-cap-mb'),
    sizeCapMbShown: !document.getElementById('size-cap-custom').hidden,
    outputFilename: value('output-filename'),
  };
});

const SET = { start: '0.5', end: '2', fps: '12', width: '200', quality: 'best', level: '35', levelShown: true,
  sizeCap: 'custom', sizeCapMb: '3.5', sizeCapMbShown: true, outputFilename: 'kept' };
const SETTINGS_ONLY = { start: '0', end: '', fps: '12', width: '200', quality: 'best', level: '35',
  levelShown: true, sizeCap: 'custom', sizeCapMb: '3.5', sizeCapMbShown: true, outputFilename: '' };

async function fillForm(page) {
  await page.fill('#start-time', SET.start);
  await page.fill('#end-time', SET.end);
  await page.fill('#fps', SET.fps);
  await page.fill('#width', SET.width);
  await page.check(`input[name="quality"][value="${SET.quality}"]`);
  await page.fill('#level', SET.level);
  await page.selectOption('#size-cap', SET.sizeCap);
  await page.fill('#size-cap-mb', SET.sizeCapMb);
  await page.fill('#output-filename', SET.outputFilename);
}

describe('what the user set', () => {
  it('stays across a visit to the licences and a reload, video and folder included', async () => {
    const folder = join(tempDir('out'), 'gifs');
    const p = await openPage(browser, server,
      { bridge: { select_file: clip, select_folder: folder, get_last_output_dir: '/remembered' } });
    const { page } = p;
    await page.keyboard.press('Control+o');
    await previewed(page);
    await fillForm(page);
    await page.click('#select-folder');
    await page.waitForFunction((f) => document.getElementById('output-dir-text').textContent === f, folder);

    const check = async (when) => {
      await previewed(page);
      assert.deepEqual(await formOf(page), SET, when);
      assert.equal(await text(page, '#file-path'), clip, when);
      assert.equal(await text(page, '#output-dir-text'), folder, when);
      assert.equal(await text(page, '#clip-length'), '1.5 秒', when);
      assert.equal(await text(page, '#status-text'), '範囲と設定を決めて「GIFに変換」を押してください。', when);
    };
    await page.click('a[href="/licenses"]');
    await page.waitForURL(/\/licenses$/);
    await page.goBack();
    await check('back from the licences');
    await page.reload();
    // The folder remembered by the shell comes late and does not replace the one chosen.
    await page.waitForFunction(() => window.__bridge.calls.includes('get_last_output_dir'));
    await check('after a reload');
    await screenshot(page, 'keep-reloaded');
    await p.close();
  });

  it('gives back the folder the shell remembers after a visit and a reload when none was chosen', async () => {
    const last = join(tempDir('last'), 'gifs');
    const p = await openPage(browser, server, { bridge: { get_last_output_dir: last } });
    const { page } = p;
    const folderShown = () => page.waitForFunction(
      (d) => document.getElementById('output-dir-text').textContent === d, last);
    await folderShown();
    await page.click('a[href="/licenses"]');
    await page.waitForURL(/\/licenses$/);
    await page.goBack();
    await folderShown();
    await page.reload();
    await folderShown();
    assert.equal(await page.locator('#clear-folder').isDisabled(), false);
    await p.close();
  });

  it('takes a video the shell hands over while the page loads, not the kept one nor its stretch', async () => {
    const p = await openPage(browser, server, { bridge: { select_file: clip, get_last_output_dir: '' } });
    const { page } = p;
    // As a video dropped while the page reloads: in the list before the page's scripts run.
    await p.context.addInitScript(() => {
      const path = sessionStorage.getItem('test.shellInput');
      if (path) (window.kalvoroInputs = window.kalvoroInputs || []).push({ path });
    });
    await page.keyboard.press('Control+o');
    await previewed(page);
    await page.fill('#start-time', '0.5');
    await page.fill('#end-time', '2');
    await page.fill('#width', '96');
    await page.evaluate((path) => sessionStorage.setItem('test.shellInput', path), other);
    await page.reload();
    await page.waitForFunction(() => document.getElementById('file-name').textContent === 'other.mp4');
    await previewed(page);
    await page.waitForTimeout(300);
    assert.equal(await text(page, '#file-path'), other);
    assert.equal(await page.inputValue('#start-time'), '0');
    assert.equal(await page.inputValue('#end-time'), '');
    assert.equal(await page.inputValue('#width'), '96');
    assert.deepEqual(await page.evaluate(() => window.kalvoroInputs), []);
    // What is kept now is the video given.
    await page.evaluate(() => sessionStorage.removeItem('test.shellInput'));
    await page.reload();
    await previewed(page);
    assert.equal(await text(page, '#file-path'), other);
    await p.close();
  });

  it('takes a video dropped on the window while the licences are shown, back on the converter page', async () => {
    const p = await openPage(browser, server, { bridge: { select_file: clip, get_last_output_dir: '' } });
    const { page } = p;
    await page.keyboard.press('Control+o');
    await previewed(page);
    await page.click('a[href="/licenses"]');
    await page.waitForURL(/\/licenses$/);
    // What the shell runs for a drop, as it runs it on whichever page is shown.
    await page.evaluate((path) => {
      (window.kalvoroInputs = window.kalvoroInputs || []).push({ path });
      window.dispatchEvent(new Event('kalvoro-input'));
    }, other);
    await page.waitForURL((url) => url.pathname === '/');
    await page.waitForFunction(() => document.getElementById('file-name').textContent === 'other.mp4');
    await previewed(page);
    assert.equal(await text(page, '#file-path'), other);
    // Taken once: a reload keeps it as the chosen video and carries nothing again.
    assert.equal(await page.evaluate(() => sessionStorage.getItem('kalvoro.carriedInputs')), null);
    await p.close();
  });

  it('in a browser keeps the typed paths', async () => {
    const p = await openPage(browser, server);
    const { page } = p;
    const folder = join(tempDir('typed'), 'gifs');
    await page.fill('#input-path', clip);
    await page.click('#load-path');
    await previewed(page);
    await page.fill('#start-time', '1');
    await page.fill('#output-dir-input', folder);
    await page.reload();
    await previewed(page);
    assert.equal(await page.inputValue('#input-path'), clip);
    assert.equal(await page.inputValue('#output-dir-input'), folder);
    assert.equal(await page.inputValue('#start-time'), '1');
    assert.equal(await page.getAttribute('#preview', 'src'), '/load-video?path=' + encodeURIComponent(clip));
    await p.close();
  });

  it('keeps the settings for the next run, but not the stretch, the name or the video', async () => {
    const p = await openPage(browser, server, { bridge: { select_file: clip, get_last_output_dir: '' } });
    await p.page.keyboard.press('Control+o');
    await previewed(p.page);
    await fillForm(p.page);
    // A new tab of the same browser: a run of its own.
    const next = await p.context.newPage();
    await next.goto(server.url);
    await next.waitForFunction(() => window.__bridge.calls.includes('get_last_output_dir'));
    assert.deepEqual(await formOf(next), SETTINGS_ONLY);
    assert.equal(await text(next, '#file-name'), 'まだ選択されていません');
    await screenshot(next, 'keep-next-run');
    await next.close();
    await p.close();
  });

  it('belonging to the video before is cleared when another is chosen', async () => {
    const p = await openPage(browser, server, { bridge: { select_file: clip, get_last_output_dir: '' } });
    const { page } = p;
    await page.keyboard.press('Control+o');
    await previewed(page);
    await page.fill('#start-time', '0.5');
    await page.fill('#end-time', '1.5');
    await page.fill('#width', '96');
    await page.click('#convert');
    await waitForOutcome(page);
    assert.equal(await page.locator('#result').isVisible(), true);
    // A fault of the stretch, marked.
    await page.fill('#end-time', '0.2');
    await page.click('#convert');
    assert.equal(await page.locator('#end-error').isVisible(), true);

    await page.evaluate((path) => { window.__bridge.answers.select_file = path; }, other);
    await page.keyboard.press('Control+o');
    await page.waitForFunction(() => document.getElementById('file-name').textContent === 'other.mp4');
    await previewed(page);
    for (const sel of ['#outcome', '#end-error', '#start-error']) {
      assert.equal(await page.locator(sel).isVisible(), false, sel);
    }
    assert.equal(await page.inputValue('#start-time'), '0');
    assert.equal(await page.inputValue('#end-time'), '');
    assert.equal(await page.getAttribute('#end-time', 'aria-invalid'), null);
    assert.equal(await text(page, '#status-text'), '範囲と設定を決めて「GIFに変換」を押してください。');
    assert.match(await text(page, '#clip-length'), /^2(\.\d+)? 秒（動画の終わりまで）$/);
    // The settings are the user's, not the video's.
    assert.equal(await page.inputValue('#width'), '96');
    await screenshot(page, 'keep-another-video');
    await p.close();
  });
});

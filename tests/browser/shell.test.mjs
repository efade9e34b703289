// The page's ways to the shell's desktop features, against a real kalvoro-server and a stand-in
// bridge: the result and the entries of 最近の変換 copied, opened and dragged out through the
// shell, each task's settings handed to the shell and put back with "この設定で再び"; none of it
// in a browser. The name field says the name the service writes in both.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startServerAndBrowser, stopServerAndBrowser, openPage, makeTestVideo, tempDir, screenshot,
  waitForOutcome, text,
} from './harness.mjs';

let server;
let browser;
let clip;

before(async () => {
  clip = makeTestVideo(tempDir('shell'), 'clip.mp4');
  ({ server, browser } = await startServerAndBrowser());
});

after(() => stopServerAndBrowser({ server, browser }));

const SHELL = {
  select_file: null, get_last_output_dir: '', copy_file_to_clipboard: null, open_file: null,
  keep_task_settings: null, kept_task_settings: {},
};

async function chooseClip(page) {
  await page.keyboard.press('Control+o');
  await page.waitForFunction(() => Number.isFinite(document.getElementById('preview').duration),
    null, { timeout: 15000 });
}

// The service here serves in web mode; the desktop window's service says it is the desktop's.
async function asDesktopService(page) {
  await page.route(/\/status\//, async (route) => {
    const response = await route.fetch();
    const data = await response.json();
    await route.fulfill({ response, json: { ...data, is_desktop_app: true } });
  });
}

// The form's fields as the user set them.
const fieldsOf = (page) => page.evaluate(() => {
  const value = (id) => document.getElementById(id).value;
  return {
    start: value('start-time'), end: value('end-time'), fps: value('fps'), width: value('width'),
    quality: document.querySelector('input[name="quality"]:checked').value,
    sizeCap: value('size-cap'), sizeCapMb: value('size-cap-mb'), name: value('output-filename'),
    preview: document.getElementById('preview').getAttribute('src'),
  };
});

const entryButtons = (page) => page.evaluate(() => [...document.querySelectorAll('#history-list > li')]
  .map((li) => [...li.querySelectorAll('button, a')].filter((b) => !b.hidden).map((b) => b.textContent)));

describe('the shell\'s desktop features on the page', () => {
  it('hands the shell each task\'s settings, and puts them back into the form from 最近の変換', async () => {
    const p = await openPage(browser, server, { bridge: { ...SHELL, select_file: clip, kept_task_settings: 'kept' } });
    const { page } = p;
    await chooseClip(page);
    await page.fill('#start-time', '0.5');
    await page.fill('#end-time', '2');
    await page.fill('#fps', '12');
    await page.fill('#width', '96');
    await page.check('input[name="quality"][value="high"]');
    await page.selectOption('#size-cap', 'custom');
    await page.fill('#size-cap-mb', '7.3');
    await page.fill('#output-filename', '夏/の:思い出?');
    assert.equal(await text(page, '#output-filename-preview'), '「夏の思い出.gif」として保存します。');
    const set = await fieldsOf(page);
    await page.click('#convert');
    await waitForOutcome(page);

    const [post] = p.requestsTo('/convert', 'POST');
    const sent = post.postDataJSON();
    const taskId = (await (await post.response()).json()).task_id;
    assert.deepEqual(await p.bridgeArgs('keep_task_settings'), [[taskId, sent]]);

    // Another start: the list asks the shell which tasks it kept, and offers those again.
    await page.fill('#fps', '30');
    await page.fill('#width', '200');
    await page.check('input[name="quality"][value="standard"]');
    await page.selectOption('#size-cap', '');
    await page.fill('#output-filename', 'other');
    await page.reload();
    const again = page.locator('#history-list > li', { hasText: '夏の思い出.gif' }).getByRole('button', { name: 'この設定で再び' });
    await again.waitFor();
    const asked = await p.bridgeArgs('kept_task_settings');
    assert.ok(asked.some(([ids]) => ids.includes(taskId)), JSON.stringify(asked));
    await screenshot(page, 'shell-again-offered');
    await again.click();
    await page.waitForFunction(() => Number.isFinite(document.getElementById('preview').duration),
      null, { timeout: 15000 });
    assert.deepEqual(await fieldsOf(page), { ...set, name: '夏/の:思い出?.gif' });
    assert.equal(await page.locator('#output-filename-preview').isVisible(), true);
    await page.click('#convert');
    await waitForOutcome(page);
    const posts = p.requestsTo('/convert', 'POST');
    assert.equal(posts.length, 2);
    assert.deepEqual(posts[1].postDataJSON(), sent);
    await p.close();
  });

  it('copies and opens the GIF through the shell, and says so when it has gone', async () => {
    const p = await openPage(browser, server, { bridge: { ...SHELL, select_file: clip } });
    const { page } = p;
    await asDesktopService(page);
    await chooseClip(page);
    await page.fill('#width', '96');
    await page.fill('#output-filename', 'copied');
    await page.click('#convert');
    await waitForOutcome(page);
    const outputPath = (await (await page.request.get(new URL('/tasks?limit=1', server.url).href)).json())
      .tasks[0].output_path;

    await page.click('#copy-gif');
    await page.locator('#action-message').waitFor();
    assert.deepEqual(await p.bridgeArgs('copy_file_to_clipboard'), [[outputPath]]);
    assert.equal(await text(page, '#action-message'), 'クリップボードにコピーしました。ほかのアプリに貼り付けられます。');
    await page.evaluate(() => { window.__bridge.answers.copy_file_to_clipboard = { error: 'ファイルが見つかりません' }; });
    await page.click('#copy-gif');
    await page.waitForFunction(() => document.getElementById('action-message').classList.contains('field-error'));
    assert.equal(await text(page, '#action-message'), 'コピーできませんでした: ファイルが見つかりません');

    // Dropped on the page itself, the picture goes nowhere.
    const from = await page.locator('#result-image').boundingBox();
    const to = await page.locator('#history-heading').boundingBox();
    await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
    await page.mouse.down();
    for (let step = 1; step <= 10; step += 1) {
      await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2 + (to.y - from.y) * step / 10);
    }
    await page.mouse.up();
    await page.waitForTimeout(500);
    assert.equal(new URL(page.url()).pathname, '/');
    assert.equal(await page.locator('#result-image').isVisible(), true);

    const entry = page.locator('#history-list > li', { hasText: 'copied.gif' });
    assert.match(await entry.locator('.entry-facts').innerText(), /^\d{4}\/\d\d\/\d\d \d\d:\d\d・\d+\.\d KB$/);
    assert.deepEqual((await entryButtons(page))[0], ['開く', 'コピー', 'フォルダを開く']);
    await entry.getByRole('button', { name: '開く', exact: true }).click();
    await entry.locator('.entry-action-message').waitFor();
    assert.equal(await entry.locator('.entry-action-message').innerText(), 'GIF を開きました。');
    await entry.getByRole('button', { name: 'コピー' }).click();
    await page.waitForFunction(() => document.querySelector('.entry-action-message.field-error'));
    assert.equal(await entry.locator('.entry-action-message').innerText(), 'コピーできませんでした: ファイルが見つかりません');
    assert.deepEqual(await p.bridgeArgs('open_file'), [[outputPath]]);
    await screenshot(page, 'shell-file-actions', { window: true });
    await p.close();
  });

  it('offers none of them in a browser, where the name field still says what is written', async () => {
    const p = await openPage(browser, server);
    const { page } = p;
    await page.fill('#input-path', clip);
    await page.click('#load-path');
    await page.waitForFunction(() => Number.isFinite(document.getElementById('preview').duration));
    await page.fill('#width', '96');
    for (const [typed, shown] of [['a<b>:c', '「abc.gif」として保存します。'], ['plain', null], ['', null]]) {
      await page.fill('#output-filename', typed);
      assert.equal(await page.locator('#output-filename-preview').isVisible(), shown !== null, typed);
      if (shown) assert.equal(await text(page, '#output-filename-preview'), shown, typed);
    }
    await page.fill('#output-filename', 'web');
    await page.click('#convert');
    await waitForOutcome(page);
    assert.equal(await page.locator('#copy-gif').isVisible(), false);
    await page.locator('#history-list > li').first().waitFor();
    assert.deepEqual((await entryButtons(page))[0], ['ダウンロード']);
    await p.close();
  });
});

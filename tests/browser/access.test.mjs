// A page of another loopback origin, in the same browser that holds the service's cookie,
// tries to use the service: a form post, a no-cors fetch with a JSON text body, an image and a
// video. None starts a conversion, opens a folder or gets a byte of a file; the service's own
// page still works.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { startServer, launchBrowser, openPage, makeTestVideo, tempDir } from './harness.mjs';

let server;
let browser;
let attacker;
let secret;

// The attacker's page: every attempt at once, each reporting what it got.
function attackPage(endpoint, secretPath) {
  const preview = `${endpoint}load-video?path=${encodeURIComponent(secretPath)}`;
  const body = JSON.stringify({ input_path: secretPath, output_dir: '/tmp' });
  return `<!doctype html><meta charset="utf-8"><title>elsewhere</title>
<iframe name="sink"></iframe>
<form id="convert" method="POST" action="${endpoint}convert" enctype="text/plain" target="sink">
  <input name='${body.slice(0, -1)}, "x": "' value='"}'>
</form>
<form id="folder" method="POST" action="${endpoint}open-folder" enctype="text/plain" target="sink">
  <input name='{"path": "/tmp", "x": "' value='"}'>
</form>
<img id="img" src="${preview}">
<video id="video" src="${preview}" preload="auto" muted></video>
<script>
  window.results = { img: 'waiting', video: 'waiting', fetch: 'waiting' };
  const img = document.getElementById('img');
  img.onload = () => { results.img = 'loaded'; };
  img.onerror = () => { results.img = 'error'; };
  const video = document.getElementById('video');
  video.onloadedmetadata = () => { results.video = 'loaded'; };
  video.onerror = () => { results.video = 'error'; };
  fetch('${endpoint}convert', { method: 'POST', mode: 'no-cors', credentials: 'include',
    headers: { 'Content-Type': 'text/plain' }, body: ${JSON.stringify(body)} })
    .then(() => { results.fetch = 'sent'; }, () => { results.fetch = 'failed'; });
  document.getElementById('convert').submit();
  setTimeout(() => document.getElementById('folder').submit(), 100);
</script>`;
}

before(async () => {
  secret = makeTestVideo(tempDir('secret'), 'secret.mp4');
  server = await startServer();
  browser = await launchBrowser();
  attacker = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(attackPage(server.url, secret));
  });
  await new Promise((resolve) => attacker.listen(0, '127.0.0.1', resolve));
});

after(async () => {
  await browser?.close();
  await server?.stop();
  attacker?.close();
});

describe('a page of another origin', () => {
  it('gets nothing from the service whose cookie the browser holds', async () => {
    // The user's own page first: the browser now holds the key's cookie.
    const own = await openPage(browser, server);
    const { page, context } = own;
    const cookies = await context.cookies(server.url);
    assert.deepEqual(cookies.map((c) => [c.name, c.httpOnly, c.sameSite]),
      [['kalvoro_key', true, 'Strict']]);
    assert.equal(new URL(page.url()).search, '', 'the key left the address bar');

    const statuses = [];
    const evil = await context.newPage();
    evil.on('response', (response) => {
      if (response.url().startsWith(server.url)) {
        statuses.push([new URL(response.url()).pathname, response.status()]);
      }
    });
    await evil.goto(`http://127.0.0.1:${attacker.address().port}/`);
    await evil.waitForFunction(() => window.results.img !== 'waiting'
      && window.results.video !== 'waiting' && window.results.fetch !== 'waiting', null,
    { timeout: 15000 });
    await evil.waitForTimeout(500);  // the second form's post
    const results = await evil.evaluate(() => window.results);
    assert.equal(results.img, 'error');
    assert.equal(results.video, 'error');
    // The service refused every one of them.
    assert.ok(statuses.length >= 3, JSON.stringify(statuses));
    for (const [path, status] of statuses) assert.equal(status, 403, path);
    assert.deepEqual(readdirSync(join(server.cwd, 'uploads')), []);
    assert.deepEqual(readdirSync(join(server.cwd, 'outputs')), []);

    // The user's page still works with its cookie.
    const reply = await page.evaluate(async () => (await fetch('/status/none')).status);
    assert.equal(reply, 404);
    await evil.close();
    await own.close();
  });

  it('cannot come in without the key, nor with a wrong one', async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    for (const target of ['/', '/static/js/main.js', '/status/x', `/?key=${'0'.repeat(64)}`]) {
      const response = await page.goto(new URL(target, server.url).href);
      assert.equal(response.status(), 403, target);
    }
    await context.close();
  });
});

// Reading the service's replies: its JSON errors, and the server's generic pages without JSON.
import { it } from 'node:test';
import assert from 'node:assert/strict';
import { bridge, previewUrl, readReply, serviceError } from '../../desktop_app/static/js/bridge.js';

it('finds no bridge outside the desktop window', () => {
  assert.equal(bridge, null);
});

it('previews MP4 names through /load-video, other videos and stand-ins through /preview-video', () => {
  const cases = [
    { path: '/v/clip.mp4', want: '/load-video?path=%2Fv%2Fclip.mp4' },
    { path: 'C:\\v\\CLIP.MP4', want: '/load-video?path=C%3A%5Cv%5CCLIP.MP4' },
    { path: '/v/IMG_0001.MOV', want: '/preview-video?path=%2Fv%2FIMG_0001.MOV' },
    { path: '/v/screen.webm', want: '/preview-video?path=%2Fv%2Fscreen.webm' },
    { path: '/v/clip.mp4.mkv', want: '/preview-video?path=%2Fv%2Fclip.mp4.mkv' },
    { path: '/v/a b&c=d.mkv', want: '/preview-video?path=%2Fv%2Fa%20b%26c%3Dd.mkv' },
    { path: '/v/clip.mp4', standIn: true, want: '/preview-video?path=%2Fv%2Fclip.mp4' },
  ];
  for (const c of cases) {
    assert.equal(previewUrl(c.path, { standIn: c.standIn }), c.want, c.path);
  }
});

it('gives the service\'s reason in Japanese, or the HTTP status when the reply has none', async () => {
  const HTTP_ONLY = (text) => ({ text, original: '' });
  const cases = [
    { body: '{"error": "File not found"}', status: 404, statusText: 'Not Found',
      want: { text: 'ファイルが見つかりません。', original: 'File not found' } },
    { body: '{"error": "指定したサイズに収まりませんでした。"}', status: 500, statusText: '',
      want: HTTP_ONLY('指定したサイズに収まりませんでした。') },
    { body: '{"error": ""}', status: 400, statusText: 'Bad Request',
      want: HTTP_ONLY('サーバーから予期しない応答がありました（HTTP 400 Bad Request）。') },
    { body: '<html>500 Internal Server Error</html>', status: 500, statusText: 'Internal Server Error',
      want: HTTP_ONLY('サーバーから予期しない応答がありました（HTTP 500 Internal Server Error）。') },
    { body: '', status: 415, statusText: '', want: HTTP_ONLY('サーバーから予期しない応答がありました（HTTP 415）。') },
    { body: '{"error": 5}', status: 500, statusText: '', want: HTTP_ONLY('サーバーから予期しない応答がありました（HTTP 500）。') },
  ];
  const messages = new Map([['File not found', 'ファイルが見つかりません。']]);
  for (const c of cases) {
    const response = new Response(c.body, { status: c.status, statusText: c.statusText });
    assert.deepEqual(serviceError(response, await readReply(response), messages), c.want, c.body);
  }
});

it('reads no JSON from an empty or non-JSON body', async () => {
  assert.equal(await readReply(new Response('')), null);
  assert.equal(await readReply(new Response('not json')), null);
  assert.deepEqual(await readReply(new Response('{"state": "PENDING"}')), { state: 'PENDING' });
});

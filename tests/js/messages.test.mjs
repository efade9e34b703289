// Putting the service's English error texts into Japanese by the table it gives (the table
// itself is the service's: tests/messages_test.cc, and the page shows it in the browser tests).
import { it } from 'node:test';
import assert from 'node:assert/strict';
import { localizeError } from '../../desktop_app/static/js/messages.js';

const TABLE = new Map([
  ['File not found', 'ファイルが見つかりません。'],
  ['File not found or already deleted.', 'ファイルが見つかりません。すでに削除された可能性があります。'],
  ['Forbidden', 'この操作は許可されていません。'],
  ['Forbidden host', 'このアドレスからの接続は受け付けていません。'],
  // A reply the service gives in Japanese already.
  ['動画の映像が見つかりません', '動画の映像が見つかりません'],
]);

it('gives the Japanese of a known text and keeps the English beside it', () => {
  for (const [english, japanese] of TABLE) {
    if (english === japanese) continue;
    assert.deepEqual(localizeError(english, TABLE), { text: japanese, original: english }, english);
  }
});

it('matches whole texts only and leaves unknown ones as they are', () => {
  const cases = ['File not found!', 'file not found', ' File not found', 'Forbidden hosts',
    '変換エラー (FFmpeg)。詳細はログファイルを確認してください。', ''];
  for (const message of cases) {
    assert.deepEqual(localizeError(message, TABLE), { text: message, original: '' }, JSON.stringify(message));
  }
  assert.deepEqual(localizeError('File not found', new Map()), { text: 'File not found', original: '' });
  // Japanese already: nothing behind it to show.
  assert.deepEqual(localizeError('動画の映像が見つかりません', TABLE),
    { text: '動画の映像が見つかりません', original: '' });
});

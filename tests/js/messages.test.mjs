// The table of the service's English error texts and the Japanese the page shows for them.
import { it } from 'node:test';
import assert from 'node:assert/strict';
import { localizeError, SERVICE_ERRORS } from '../../desktop_app/static/js/messages.js';

// Every text the service's routes answer with; a new one belongs here and in the table.
const KNOWN = [
  'Invalid JSON request', 'Input file not found or path not provided', 'Invalid parameter type',
  'Could not get video information.', 'Conversion duration must be positive.',
  'File not found or already deleted.', 'File not found', 'Invalid file type. Only MP4 is supported.',
  'Could not send file. See logs for details.', 'Could not estimate the size. See logs for details.',
  'This feature is only available in the desktop app.',
  'Invalid path', 'Could not open folder. See logs for details.', 'Result not found', 'Forbidden host',
  'Forbidden', 'Folder not found', 'Another conversion is writing this file', 'Task already finished',
  'No free name for this file',
  'Internal server error. See logs for details.',
];

it('gives Japanese for each known text and keeps the English beside it', () => {
  assert.deepEqual([...SERVICE_ERRORS.keys()].sort(), [...KNOWN].sort());
  const seen = new Set();
  for (const english of KNOWN) {
    const { text, original } = localizeError(english);
    assert.equal(original, english);
    assert.match(text, /[\u3040-\u30ff\u4e00-\u9fff]/, english);
    assert.ok(!seen.has(text), `${english}: same text as another message`);
    seen.add(text);
  }
});

it('matches whole texts only and leaves unknown ones as they are', () => {
  const cases = ['File not found!', 'file not found', ' File not found', 'Forbidden hosts',
    '変換エラー (FFmpeg)。詳細はログファイルを確認してください。', ''];
  for (const message of cases) {
    assert.deepEqual(localizeError(message), { text: message, original: '' }, JSON.stringify(message));
  }
  // Close texts keep apart.
  assert.notEqual(localizeError('File not found').text, localizeError('File not found or already deleted.').text);
  assert.notEqual(localizeError('Forbidden').text, localizeError('Forbidden host').text);
});

// One entry of the "最近の変換" list from a task of GET /tasks.
import { it } from 'node:test';
import assert from 'node:assert/strict';
import { historyEntryView } from '../../desktop_app/static/js/history.js';

const ID = '0b4b7a52-5d1e-4c4f-9d53-1a2b3c4d5e6f';
const FOLDERS = { cwd: '/home/u', outputFolder: '/home/u/outputs' };
const task = (fields) => ({ task_id: ID, state: 'SUCCESS', output_path: 'outputs/clip.gif', exists: true, ...fields });
const NONE = { message: null, facts: null, previewUrl: null, openPath: null, downloadUrl: null };

it('shows each state with what can be done with it', () => {
  const cases = [
    { input: 'done, desktop', task: task({}), desktop: true,
      want: { state: '完了', kind: 'done', previewUrl: '/result/' + ID, openPath: 'outputs/clip.gif' } },
    { input: 'done, web, in outputs', task: task({ output_path: 'outputs/a b.gif' }), desktop: false,
      want: { state: '完了', kind: 'done', name: 'a b.gif', path: '/home/u/outputs/a b.gif',
        previewUrl: '/result/' + ID, downloadUrl: '/download/a%20b.gif' } },
    // The service downloads from its outputs folder only.
    { input: 'done, web, another folder', task: task({ output_path: '/tmp/gifs/clip.gif' }), desktop: false,
      want: { state: '完了', kind: 'done', path: '/tmp/gifs/clip.gif', previewUrl: '/result/' + ID } },
    { input: 'removed since', task: task({ exists: false }), desktop: true, want: { state: '削除済み', kind: 'deleted' } },
    { input: 'failed', task: task({ state: 'FAILURE', error: '変換エラー (FFmpeg)。', exists: false }), desktop: true,
      want: { state: '失敗', kind: 'failed', message: '変換エラー (FFmpeg)。' } },
    { input: 'failed without a message', task: task({ state: 'FAILURE', exists: false }), desktop: false,
      want: { state: '失敗', kind: 'failed', message: '変換に失敗しました。' } },
    { input: 'cancelled', task: task({ state: 'FAILURE', error: '変換をキャンセルしました。', exists: false }),
      desktop: true, want: { state: 'キャンセル', kind: 'cancelled', message: '変換をキャンセルしました。' } },
    { input: 'running', task: task({ state: 'PENDING', exists: false }), desktop: true,
      want: { state: '変換中', kind: 'running' } },
  ];
  for (const c of cases) {
    const want = { id: ID, name: 'clip.gif', path: '/home/u/outputs/clip.gif', ...NONE, ...c.want };
    assert.deepEqual(historyEntryView(c.task, { desktop: c.desktop, ...FOLDERS }), want, c.input);
  }
});

it('names an entry without a path by its task, and offers no download while the folder is unknown', () => {
  const view = historyEntryView(task({ output_path: undefined }), { desktop: false, ...FOLDERS });
  assert.equal(view.name, ID);
  const unknown = historyEntryView(task({}), { desktop: false, cwd: '', outputFolder: '' });
  assert.equal(unknown.path, 'outputs/clip.gif');
  assert.equal(unknown.downloadUrl, null);
});

it('says when and how large a GIF that is there is, as far as the service tells', () => {
  // TZ=Asia/Tokyo, as CMakeLists.txt runs these tests.
  const cases = [
    { input: 'both', fields: { size: 1536, modified: 1700000000 }, facts: '2023/11/15 07:13・1.5 KB' },
    { input: 'size only', fields: { size: 0 }, facts: '0 バイト' },
    { input: 'time only', fields: { modified: 0 }, facts: '1970/01/01 09:00' },
    { input: 'neither', fields: {}, facts: null },
    { input: 'not numbers', fields: { size: '12', modified: null }, facts: null },
    { input: 'removed since', fields: { exists: false, size: 10, modified: 0 }, facts: null },
  ];
  for (const c of cases) {
    assert.equal(historyEntryView(task(c.fields), { desktop: true, ...FOLDERS }).facts, c.facts, c.input);
  }
});

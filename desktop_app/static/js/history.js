// What the "最近の変換" list shows for one task of GET /tasks. Pure: importable without a page.
import { resultUrl } from './bridge.js';
import { compactBytes, formatDateTime } from './format.js';
import { CANCELLED_ERROR } from './messages.js';
import { absolutePath, baseName, dirName } from './names.js';

// When and how large the GIF is ("2024/05/01 09:05・1.5 MB"), from what the service says of a
// file that is there; null when it says neither.
function factsOf(task) {
  const facts = [];
  if (Number.isFinite(task.modified)) facts.push(formatDateTime(task.modified));
  if (Number.isSafeInteger(task.size) && task.size >= 0) facts.push(compactBytes(task.size));
  return facts.length ? facts.join('・') : null;
}

// The entry for task ({task_id, state, output_path, error, exists, size, modified}). desktop:
// the shell acts on the GIF (its folder, the GIF itself, the clipboard); folders: {cwd,
// outputFolder} of the service, "" while unknown (a web-mode download comes only from the
// outputs folder). Gives {id, name, path, state, kind, message, facts, previewUrl, openPath,
// downloadUrl}, the last five null when they do not apply.
export function historyEntryView(task, { desktop, cwd, outputFolder }) {
  const outputPath = typeof task.output_path === 'string' ? task.output_path : '';
  const path = absolutePath(outputPath, cwd);
  const view = {
    id: String(task.task_id),
    name: baseName(path) || String(task.task_id),
    path,
    state: '',
    kind: '',
    message: null,
    facts: null,
    previewUrl: null,
    openPath: null,
    downloadUrl: null,
  };
  if (task.state === 'SUCCESS' && task.exists === false) {
    return { ...view, state: '削除済み', kind: 'deleted' };
  }
  if (task.state === 'SUCCESS') {
    const inOutputs = Boolean(outputFolder) && dirName(path) === outputFolder;
    return {
      ...view,
      state: '完了',
      kind: 'done',
      facts: factsOf(task),
      previewUrl: resultUrl(view.id),
      openPath: desktop ? outputPath : null,
      downloadUrl: !desktop && inOutputs ? '/download/' + encodeURIComponent(view.name) : null,
    };
  }
  if (task.state === 'FAILURE') {
    const error = typeof task.error === 'string' && task.error ? task.error : '変換に失敗しました。';
    return error === CANCELLED_ERROR
      ? { ...view, state: 'キャンセル', kind: 'cancelled', message: error }
      : { ...view, state: '失敗', kind: 'failed', message: error };
  }
  if (task.state === 'PENDING') return { ...view, state: '変換中', kind: 'running' };
  return { ...view, state: String(task.state), kind: 'unknown' };
}

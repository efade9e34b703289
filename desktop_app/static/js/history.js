// What the "最近の変換" list shows for one task of GET /tasks. Pure: importable without a page.
import { resultUrl } from './bridge.js';
import { CANCELLED_ERROR } from './messages.js';
import { absolutePath, baseName, dirName } from './names.js';

// The entry for task ({task_id, state, output_path, error, exists}). desktop: the folder can be
// opened; folders: {cwd, outputFolder} of the service, "" while unknown (a web-mode download
// comes only from the outputs folder). Gives {id, name, path, state, kind, message,
// previewUrl, openPath, downloadUrl}, the last four null when they do not apply.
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

// The "最近の変換" section: the service's newest tasks with their GIFs, refreshed when a
// conversion ends.
import { bridge, errorText, getJson, serviceError, serviceFolders } from './bridge.js';
import { historyEntryView } from './history.js';
import { requestOpenFolder } from './outcome.js';

const SHOWN_TASKS = 10;

const note = document.getElementById('history-note');
const list = document.getElementById('history-list');

let generation = 0;  // a refresh answered after a newer one started is dropped

function make(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function entryNode(view) {
  const item = make('li', `history-entry ${view.kind}`);
  item.dataset.taskId = view.id;
  if (view.previewUrl) {
    const image = make('img', 'thumb');
    image.src = view.previewUrl;
    image.alt = '';
    image.loading = 'lazy';
    item.append(image);
  } else {
    item.append(make('span', 'thumb empty'));
  }
  const body = make('div', 'entry-body');
  const name = make('p', 'entry-name', view.name);
  name.title = view.path || view.name;
  body.append(name, make('p', 'entry-state', view.state));
  if (view.message) body.append(make('p', 'entry-message', view.message));
  const message = make('p', 'small entry-action-message');
  message.hidden = true;
  if (view.openPath !== null) {
    const button = make('button', 'button secondary small-button', 'フォルダを開く');
    button.type = 'button';
    button.addEventListener('click', async () => {
      const { message: text, isError, detail } = await requestOpenFolder(view.openPath);
      message.textContent = text;
      message.title = detail;
      message.classList.toggle('field-error', isError);
      message.hidden = false;
    });
    body.append(button);
  } else if (view.downloadUrl !== null) {
    const link = make('a', 'button secondary small-button', 'ダウンロード');
    link.href = view.downloadUrl;
    link.setAttribute('download', view.name);
    // One download removes the service's file, as with the result's own link.
    link.addEventListener('click', () => {
      link.hidden = true;
      message.textContent = 'ダウンロードしました。サービス側の GIF ファイルは削除されました。';
      message.hidden = false;
    });
    body.append(link);
  }
  body.append(message);
  item.append(body);
  return item;
}

function showNote(text, detail = '') {
  note.textContent = text;
  note.title = detail;
  note.hidden = false;
  list.hidden = true;
}

// Asks the service for its newest tasks and shows them.
export async function refreshHistory() {
  const mine = ++generation;
  let reply;
  let folders;
  try {
    [reply, folders] = await Promise.all([getJson(`/tasks?limit=${SHOWN_TASKS}`), serviceFolders()]);
  } catch (err) {
    if (mine === generation) showNote('履歴を読み込めませんでした: ' + errorText(err));
    return;
  }
  if (mine !== generation) return;
  const { response, data } = reply;
  if (!response.ok || !data || !Array.isArray(data.tasks)) {
    const { text, original } = serviceError(response, data);
    showNote('履歴を読み込めませんでした: ' + text, original);
    return;
  }
  if (data.tasks.length === 0) {
    showNote('まだ変換した GIF はありません。');
    return;
  }
  const options = { desktop: bridge !== null, ...folders };
  list.replaceChildren(...data.tasks.map((task) => entryNode(historyEntryView(task, options))));
  note.hidden = true;
  list.hidden = false;
}

// The "最近の変換" section: the service's newest tasks with their GIFs, refreshed when a
// conversion ends. In the desktop window each GIF opens, goes to the clipboard and shows its
// folder, and a task the shell kept the settings of can be set up again with them.
import {
  bridge, bridgeOffers, errorText, fileAction, getJson, serviceError, serviceFolders,
} from './bridge.js';
import { historyEntryView } from './history.js';
import { keptTaskSettings } from './keep.js';
import { requestOpenFolder } from './outcome.js';

const SHOWN_TASKS = 10;

const note = document.getElementById('history-note');
const list = document.getElementById('history-list');

let generation = 0;  // a refresh answered after a newer one started is dropped
let listeners = { again() {} };

function make(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function smallButton(text, onClick) {
  const button = make('button', 'button secondary small-button', text);
  button.type = 'button';
  button.addEventListener('click', onClick);
  return button;
}

// The GIF's buttons of the desktop window, each saying how it went in message.
function fileButtons(view, message) {
  const say = (text, isError) => {
    message.textContent = text;
    message.title = '';
    message.classList.toggle('field-error', isError);
    message.hidden = false;
  };
  const buttons = [];
  const action = (text, operation, done, failed) => {
    if (!bridgeOffers(operation)) return;
    buttons.push(smallButton(text, async () => {
      const error = await fileAction(operation, view.openPath);
      say(error ? failed + error : done, Boolean(error));
    }));
  };
  action('開く', 'open_file', 'GIF を開きました。', 'GIF を開けませんでした: ');
  action('コピー', 'copy_file_to_clipboard', 'クリップボードにコピーしました。', 'コピーできませんでした: ');
  return buttons;
}

// settings: the /convert body the task was started with, or undefined when the shell kept none.
function entryNode(view, settings) {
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
  if (view.facts) body.append(make('p', 'entry-facts', view.facts));
  if (view.message) body.append(make('p', 'entry-message', view.message));
  const message = make('p', 'small entry-action-message');
  message.hidden = true;
  const actions = make('div', 'entry-actions');
  if (view.openPath !== null) {
    actions.append(...fileButtons(view, message), smallButton('フォルダを開く', async () => {
      const { message: text, isError, detail } = await requestOpenFolder(view.openPath);
      message.textContent = text;
      message.title = detail;
      message.classList.toggle('field-error', isError);
      message.hidden = false;
    }));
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
    actions.append(link);
  }
  if (settings && view.kind !== 'running') {
    actions.append(smallButton('この設定で再び', () => listeners.again(settings)));
  }
  if (actions.childElementCount) body.append(actions);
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

// again(body) when the user asks for a task's settings back (body: the /convert body it was
// started with).
export function initHistory(handlers) {
  listeners = handlers;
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
  const views = data.tasks.map((task) => historyEntryView(task, options));
  const settings = await keptTaskSettings(views.map((view) => view.id));
  if (mine !== generation) return;
  list.replaceChildren(...views.map((view) => entryNode(view, settings[view.id])));
  note.hidden = true;
  list.hidden = false;
}

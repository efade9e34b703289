// The outcome of a conversion: the GIF with its facts and the way to it (the folder in the
// desktop window, a one-use download link in a browser), or the failure with the way to the log.
import {
  bridge, bridgeOffers, errorText, fetchResultSize, fileAction, postJson, resultUrl, serviceError,
  serviceFolders,
} from './bridge.js';
import { formatBytes } from './format.js';
import { absolutePath, baseName } from './names.js';

const $ = (id) => document.getElementById(id);
const el = {
  outcome: $('outcome'),
  result: $('result'),
  resultImage: $('result-image'),
  resultSize: $('result-size'),
  resultDimensions: $('result-dimensions'),
  resultPath: $('result-path'),
  openFolder: $('open-folder'),
  copyGif: $('copy-gif'),
  downloadLink: $('download-link'),
  downloadNote: $('download-note'),
  actionMessage: $('action-message'),
  failure: $('failure'),
  failureText: $('failure-text'),
  openLogFolder: $('open-log-folder'),
  logLocation: $('log-location'),
  logMessage: $('log-message'),
};

let outputPath = '';  // the GIF's path on the service's machine, as the service gives it

export function clearOutcome() {
  settling.stop();
  el.outcome.hidden = true;
  el.result.hidden = true;
  el.failure.hidden = true;
  el.resultImage.removeAttribute('src');
  el.resultSize.textContent = '—';
  el.resultDimensions.textContent = '—';
  el.resultPath.textContent = '';
  el.resultSize.title = '';
  el.openFolder.hidden = true;
  el.copyGif.hidden = true;
  el.downloadLink.hidden = true;
  el.downloadNote.hidden = true;
  el.downloadLink.removeAttribute('href');
  el.actionMessage.hidden = true;
  el.openLogFolder.hidden = true;
  el.logLocation.hidden = true;
  el.logMessage.hidden = true;
}

// The whole card in sight, or its top when it is taller than the window. It follows the form,
// so the form's sticky bar stays above it.
function scrollOutcomeIntoView() {
  const card = el.outcome.getBoundingClientRect();
  const room = window.innerHeight;
  if (card.top >= 0 && card.bottom <= room) return;
  const by = card.height <= room - 16 ? card.bottom - room + 8 : card.top - 8;
  window.scrollBy({ top: by, behavior: 'instant' });
}

const USER_MOVES = ['wheel', 'touchstart', 'keydown', 'mousedown'];

// Keeps the card in view while the page around it settles (an estimate or a list answered late
// changes heights above it), until the user moves the page or the card goes.
const settling = {
  observer: new ResizeObserver(() => scrollOutcomeIntoView()),
  stop() {
    settling.observer.disconnect();
    for (const type of USER_MOVES) window.removeEventListener(type, settling.stop, true);
  },
  start() {
    settling.stop();
    scrollOutcomeIntoView();
    for (const type of USER_MOVES) window.addEventListener(type, settling.stop, true);
    settling.observer.observe(document.querySelector('main'));
  },
};

function revealOutcome() {
  el.outcome.hidden = false;
  scrollOutcomeIntoView();
}

// A finished task's status reply; outputDir is the output_dir the conversion was sent with.
export async function showSuccess(taskId, data, outputDir) {
  const url = resultUrl(taskId);
  outputPath = typeof data.output_path === 'string' ? data.output_path : '';
  el.resultPath.textContent = outputPath;
  serviceFolders().then(({ cwd }) => {
    if (outputPath) el.resultPath.textContent = absolutePath(outputPath, cwd);
  });
  el.openFolder.hidden = data.is_desktop_app !== true;
  el.copyGif.hidden = data.is_desktop_app !== true || !outputPath || !bridgeOffers('copy_file_to_clipboard');
  if (data.is_desktop_app !== true && typeof data.download_url === 'string') {
    // The service downloads only from its "outputs" folder.
    if (outputDir.trim()) {
      el.downloadNote.textContent = 'ダウンロードできるのは、既定の「outputs」フォルダに保存した GIF だけです。';
    } else {
      el.downloadLink.href = data.download_url;
      el.downloadLink.setAttribute('download', baseName(outputPath) || 'converted.gif');
      el.downloadLink.hidden = false;
      el.downloadNote.textContent = 'ダウンロードすると、サービス側の GIF ファイルは削除されます。';
    }
    el.downloadNote.hidden = false;
  }
  el.result.hidden = false;
  revealOutcome();
  // /result never removes the file, unlike a web-mode download.
  el.resultImage.src = url;
  try {
    const { size, refused } = await fetchResultSize(url);
    if (refused) {
      el.resultSize.textContent = refused.text;
      el.resultSize.title = refused.original;
    }
    else el.resultSize.textContent = Number.isSafeInteger(size) ? formatBytes(size) : '不明';
  } catch (err) {
    el.resultSize.textContent = '取得できませんでした: ' + errorText(err);
  }
}

// A failed task's status reply.
export function showFailure(data) {
  el.failureText.textContent = (typeof data.error === 'string' && data.error) ? data.error : '変換に失敗しました。';
  el.failure.hidden = false;
  revealOutcome();
  if (bridge && typeof bridge.open_log_folder === 'function') el.openLogFolder.hidden = false;
  else el.logLocation.hidden = false;
}

function showActionMessage({ message, isError, detail }) {
  el.actionMessage.textContent = message;
  el.actionMessage.title = detail;
  el.actionMessage.classList.toggle('field-error', isError);
  el.actionMessage.hidden = false;
}

// Asks the service to open path's folder: {message, isError, detail} to show, detail the
// service's English original of a translated reason.
export async function requestOpenFolder(path) {
  try {
    const { response, data } = await postJson('/open-folder', { path });
    if (response.ok) return { message: 'フォルダを開きました。', isError: false, detail: '' };
    // A reason the page knows is about the folder already; another one needs saying what failed.
    const { text, original } = serviceError(response, data);
    return { message: original ? text : 'フォルダを開けませんでした: ' + text, isError: true, detail: original };
  } catch (err) {
    return { message: 'フォルダを開けませんでした: ' + errorText(err), isError: true, detail: '' };
  }
}

async function openOutputFolder() {
  el.actionMessage.hidden = true;
  showActionMessage(await requestOpenFolder(outputPath));
}

async function copyGif() {
  el.actionMessage.hidden = true;
  const error = await fileAction('copy_file_to_clipboard', outputPath);
  showActionMessage(error ? { message: 'コピーできませんでした: ' + error, isError: true, detail: '' }
    : { message: 'クリップボードにコピーしました。ほかのアプリに貼り付けられます。', isError: false, detail: '' });
}

async function openLogFolder() {
  el.logMessage.hidden = true;
  try {
    await bridge.open_log_folder();
  } catch (err) {
    el.logMessage.textContent = 'ログフォルダを開けませんでした: ' + errorText(err);
    el.logMessage.hidden = false;
  }
}

// The service removes its file with the first download, finished or not: one link, one use.
// Hidden within the click itself, so that a second click cannot start a download that can only
// fail; the download still goes ahead.
function linkUsed() {
  el.downloadLink.hidden = true;
  el.downloadNote.textContent =
    'ダウンロードしました。サービス側の GIF ファイルは削除されたため、もう一度ダウンロードするには変換し直してください。';
}

export function initOutcome() {
  el.downloadLink.addEventListener('click', linkUsed);
  el.resultImage.addEventListener('load', () => {
    el.resultDimensions.textContent =
      `${el.resultImage.naturalWidth} × ${el.resultImage.naturalHeight} ピクセル`;
    // The GIF gives the card its height only now.
    settling.start();
  });
  el.resultImage.addEventListener('error', () => {
    if (el.resultImage.getAttribute('src')) el.resultDimensions.textContent = 'GIF を表示できませんでした';
  });
  el.openFolder.addEventListener('click', openOutputFolder);
  el.copyGif.addEventListener('click', copyGif);
  el.openLogFolder.addEventListener('click', openLogFolder);
}

// The video field: choosing a video (the native dialog, or a typed path in a browser), its
// preview, and taking the preview's position for the stretch.
import { bridge, choosePath, errorText, previewRefusal, previewUrl } from './bridge.js';
import { setFieldError } from './fields.js';
import { formatSeconds } from './format.js';
import { baseName } from './names.js';
import { takeCarriedInputs } from './shell_inputs.js';

const $ = (id) => document.getElementById(id);
const el = {
  pickerDesktop: $('picker-desktop'),
  pickerWeb: $('picker-web'),
  selectFile: $('select-file'),
  fileName: $('file-name'),
  filePath: $('file-path'),
  inputPath: $('input-path'),
  loadPath: $('load-path'),
  inputError: $('input-error'),
  previewBox: $('preview-box'),
  video: $('preview'),
  videoInfo: $('video-info'),
  setStart: $('set-start'),
  setEnd: $('set-end'),
};

const chosen = {
  path: '',       // exactly as the dialog (or the text field) gave it
  duration: NaN,  // seconds, once the preview knows it
};

let listeners;  // given by initVideo

// The video last chosen (or loaded from the text field) and its length, NaN while unknown.
export function chosenVideo() {
  return { path: chosen.path, duration: chosen.duration };
}

// The path a conversion is asked for: the chosen one, or in a browser what the field holds now.
export function requestedPath() {
  return bridge ? chosen.path : el.inputPath.value;
}

// What to keep of the field: the chosen path and, in a browser, the path typed.
export function videoState() {
  return { video: chosen.path, typedPath: bridge ? '' : el.inputPath.value };
}

// Puts back what videoState gave; the video is not taken as a new choice.
export function restoreVideo({ video, typedPath }) {
  if (!bridge && typeof typedPath === 'string') el.inputPath.value = typedPath;
  if (typeof video === 'string' && video) setVideo(video, { fresh: false });
}

// Marks the video as missing and gives the control that should take the focus.
export function markVideoMissing() {
  setFieldError(bridge ? null : el.inputPath, el.inputError,
    bridge ? '動画を選択してください。' : '動画ファイルのパスを入力してください。');
  return bridge ? el.selectFile : el.inputPath;
}

// Takes path as the video ("" for none) and starts its preview. fresh: the user chose it anew
// (false when it is the video of the stretch already set: restored, or typed and sent); the
// listener hears fresh only for a video other than the one before.
export function setVideo(path, { fresh = true } = {}) {
  const another = fresh && path !== chosen.path;
  chosen.path = path;
  chosen.duration = NaN;
  setFieldError(bridge ? null : el.inputPath, el.inputError, '');
  el.setStart.disabled = true;
  el.setEnd.disabled = true;
  if (bridge) {
    el.fileName.textContent = baseName(path) || path;
    el.filePath.textContent = path;
    el.filePath.hidden = false;
    el.fileName.title = path;
  }
  if (path) {
    el.videoInfo.textContent = '読み込み中…';
    el.previewBox.hidden = false;
    el.video.src = previewUrl(path);
  } else {
    el.video.removeAttribute('src');
    el.video.load();
    el.previewBox.hidden = true;
  }
  listeners.chosen(path, { fresh: another });
}

// The native dialog; in a browser the path field takes the focus instead.
async function chooseVideo() {
  if (!bridge) {
    el.inputPath.focus();
    return;
  }
  try {
    const path = await choosePath('select_file');
    if (path) setVideo(path);
  } catch (err) {
    setFieldError(null, el.inputError, 'ファイルを選べませんでした: ' + errorText(err));
  }
}

function showMetadata() {
  chosen.duration = el.video.duration;
  const size = el.video.videoWidth ? `、${el.video.videoWidth} × ${el.video.videoHeight} ピクセル` : '';
  el.videoInfo.textContent = Number.isFinite(chosen.duration)
    ? `動画の長さ: ${formatSeconds(chosen.duration)}${size}` : '動画の長さ: 不明';
  el.setStart.disabled = false;
  el.setEnd.disabled = false;
  listeners.measured();
}

async function showPreviewFailure() {
  const url = el.video.getAttribute('src');
  if (!url) return;
  const path = chosen.path;
  // An MP4 the player cannot decode (HEVC, 10-bit) gets its stand-in.
  const standIn = previewUrl(path, { standIn: true });
  if (url !== standIn) {
    el.video.src = standIn;
    return;
  }
  el.previewBox.hidden = true;
  const reason = await previewRefusal(url);
  if (path !== chosen.path) return;
  // Served but not playable: ffmpeg may still read what the player cannot.
  setFieldError(bridge ? null : el.inputPath, el.inputError, reason
    ? `動画をプレビューできませんでした: ${reason.text}`
    : 'この動画はプレビューできません（再生できない形式か、壊れたファイルです）。変換は試せます。');
  el.inputError.title = reason ? reason.original : '';
}

// The shell hands over a video dropped on the window or named on its command line, already
// remembered as a choice in the dialog is, or why what was dropped cannot be the input. It
// leaves them in window.kalvoroInputs, so that one given before this script ran is not lost.
function takeShellInputs() {
  const inputs = window.kalvoroInputs.splice(0);
  if (inputs.length === 0) return;
  const { path, error } = inputs[inputs.length - 1] || {};
  if (typeof path === 'string' && path) setVideo(path);
  else setFieldError(null, el.inputError, typeof error === 'string' ? error : '');
}

// In the desktop window: from now on the shell's inputs are taken, one already in the list
// first. Called once the kept state is back, so that a video given meanwhile wins over it.
export function listenForShellInputs() {
  if (!bridge) return;
  if (!Array.isArray(window.kalvoroInputs)) window.kalvoroInputs = [];
  window.kalvoroInputs.unshift(...takeCarriedInputs());
  window.addEventListener('kalvoro-input', takeShellInputs);
  takeShellInputs();
}

function currentPosition() {
  return Math.round(el.video.currentTime * 100) / 100;
}

// chosen(path, {fresh}) after a video is taken, measured() once its length is known, and
// positionTaken("start" | "end", seconds) for the buttons that take the player's position.
export function initVideo(handlers) {
  listeners = handlers;
  el.video.addEventListener('loadedmetadata', showMetadata);
  el.video.addEventListener('error', showPreviewFailure);
  el.setStart.addEventListener('click', () => listeners.positionTaken('start', currentPosition()));
  el.setEnd.addEventListener('click', () => listeners.positionTaken('end', currentPosition()));
  document.addEventListener('keydown', (event) => {
    const isO = event.code === 'KeyO' || (event.key && event.key.toLowerCase() === 'o');
    if (event.ctrlKey && !event.altKey && !event.shiftKey && !event.metaKey && isO) {
      event.preventDefault();
      chooseVideo();
    }
  });
  if (bridge) {
    el.pickerDesktop.hidden = false;
    el.selectFile.addEventListener('click', chooseVideo);
  } else {
    el.pickerWeb.hidden = false;
    const loadTyped = () => setVideo(el.inputPath.value);
    // Not on 'change': its layout shift on blur would make the click meant for another button miss.
    el.loadPath.addEventListener('click', loadTyped);
    el.inputPath.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') {
        event.preventDefault();
        loadTyped();
      }
    });
  }
}

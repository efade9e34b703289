// The stretch, the GIF settings and where the GIF goes: the fields, their checks, and the
// /convert body built from them.
import { bridge, choosePath, errorText } from './bridge.js';
import { checkEnd, checkInteger, checkStart, clipLengthText, readNumber } from './checks.js';
import { setFieldError } from './fields.js';
import { derivedGifName, gifName } from './names.js';
import { setStatus } from './status.js';
import { chosenVideo, markVideoMissing, requestedPath } from './video.js';

const FPS_RANGE = [1, 60];
const WIDTH_RANGE = [16, 4096];

const $ = (id) => document.getElementById(id);
const el = {
  form: $('convert-form'),
  start: $('start-time'),
  end: $('end-time'),
  startError: $('start-error'),
  endError: $('end-error'),
  clipLength: $('clip-length'),
  fps: $('fps'),
  fpsError: $('fps-error'),
  width: $('width'),
  widthError: $('width-error'),
  highQuality: $('high-quality'),
  outputFilename: $('output-filename'),
  outputFilenameError: $('output-filename-error'),
  folderDesktop: $('folder-desktop'),
  folderWeb: $('folder-web'),
  outputDirText: $('output-dir-text'),
  outputDirInput: $('output-dir-input'),
  selectFolder: $('select-folder'),
  clearFolder: $('clear-folder'),
};

let outputDir = '';  // from the dialog; "" = the service's "outputs" folder

export function updateLength() {
  el.clipLength.textContent = clipLengthText(readNumber(el.start), readNumber(el.end), chosenVideo().duration);
}

// The file-name field's placeholder: the name the service derives from path.
export function showDerivedName(path) {
  el.outputFilename.placeholder = path ? derivedGifName(path) : '動画の名前から自動で付けます';
}

// The player's position as the start or the end of the stretch.
export function takePosition(which, seconds) {
  const [input, errorEl] = which === 'start' ? [el.start, el.startError] : [el.end, el.endError];
  input.value = String(seconds);
  setFieldError(input, errorEl, '');
  updateLength();
}

function setOutputDir(dir) {
  outputDir = dir;
  el.outputDirText.textContent = dir || '既定（サービスの「outputs」フォルダ）';
  el.outputDirText.title = dir;
  el.clearFolder.disabled = !dir;
}

async function chooseFolder() {
  try {
    const dir = await choosePath('select_folder');
    if (dir) setOutputDir(dir);
  } catch (err) {
    setStatus('フォルダを選べませんでした: ' + errorText(err), 'error');
  }
}

// Shows a check's error under its field; the checked value, or null when it is at fault.
function applyCheck(input, errorEl, check) {
  setFieldError(input, errorEl, check.error || '');
  return check.error ? null : check.value;
}

// Gives the /convert body, or null after marking every field at fault.
export function collectRequest() {
  const invalid = [];
  const inputPath = requestedPath();
  if (!inputPath.trim()) invalid.push(markVideoMissing());

  // A path typed since the last preview has no known length yet.
  const video = chosenVideo();
  const duration = inputPath === video.path ? video.duration : NaN;
  const startValue = applyCheck(el.start, el.startError, checkStart(readNumber(el.start), duration));
  if (startValue === null) invalid.push(el.start);
  const endText = applyCheck(el.end, el.endError, checkEnd(readNumber(el.end), startValue));
  if (endText === null) invalid.push(el.end);

  const fps = applyCheck(el.fps, el.fpsError, checkInteger(readNumber(el.fps), FPS_RANGE, 'フレームレート'));
  if (fps === null) invalid.push(el.fps);
  const width = applyCheck(el.width, el.widthError, checkInteger(readNumber(el.width), WIDTH_RANGE, '幅'));
  if (width === null) invalid.push(el.width);

  // The service appends nothing to a given name, and ffmpeg picks the format from the extension.
  const outputFilename = gifName(el.outputFilename.value);
  setFieldError(el.outputFilename, el.outputFilenameError, outputFilename === null
    ? 'ファイル名には / \\ : * ? " < > | と点・空白のほかに、1 文字以上入れてください。' : '');
  if (outputFilename === null) invalid.push(el.outputFilename);

  if (invalid.length) {
    // The whole field, its message included, comes into sight, not only the input itself.
    invalid[0].focus({ preventScroll: true });
    (invalid[0].closest('.field') || invalid[0]).scrollIntoView({ block: 'nearest' });
    return null;
  }

  return {
    input_path: inputPath,
    start_time: startValue,
    end_time: endText,
    fps,
    width,
    high_quality: el.highQuality.checked,
    output_filename: outputFilename,
    output_dir: bridge ? outputDir : el.outputDirInput.value,
  };
}

// submitted() when the form is sent (the button, or Enter in a field).
export function initForm(submitted) {
  el.form.addEventListener('submit', (event) => {
    event.preventDefault();
    submitted();
  });
  for (const [input, errorEl] of [[el.start, el.startError], [el.end, el.endError]]) {
    input.addEventListener('input', () => {
      setFieldError(input, errorEl, '');
      updateLength();
    });
  }
  for (const [input, errorEl] of [[el.fps, el.fpsError], [el.width, el.widthError],
    [el.outputFilename, el.outputFilenameError]]) {
    input.addEventListener('input', () => setFieldError(input, errorEl, ''));
  }
  if (!bridge) {
    el.folderWeb.hidden = false;
    return;
  }
  el.folderDesktop.hidden = false;
  el.selectFolder.addEventListener('click', chooseFolder);
  el.clearFolder.addEventListener('click', () => setOutputDir(''));
  setOutputDir('');
  if (typeof bridge.get_last_output_dir === 'function') {
    Promise.resolve()
      .then(() => bridge.get_last_output_dir())
      .then((value) => {
        const dir = typeof value === 'string' ? value : '';
        console.info('Kalvoro: last output folder: ' + dir);
        // A folder chosen meanwhile wins over the remembered one.
        if (!outputDir) setOutputDir(dir);
      })
      .catch((err) => console.warn('Kalvoro: get_last_output_dir failed: ' + errorText(err)));
  }
}

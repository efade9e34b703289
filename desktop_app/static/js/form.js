// The stretch, the GIF settings and where the GIF goes: the fields, their checks, the /convert
// body built from them, and what of them is kept.
import { bridge, choosePath, errorText, serviceFolders } from './bridge.js';
import {
  checkEnd, checkInteger, checkSizeCap, checkStart, clipLengthText, MB, readNumber, startSeconds,
} from './checks.js';
import { setFieldError } from './fields.js';
import { cleanedGifName, derivedGifName, gifName } from './names.js';
import { settingRange } from './service_tables.js';
import { setStatus } from './status.js';
import { chosenVideo, markVideoMissing, requestedPath } from './video.js';

const QUALITIES = ['standard', 'high', 'best'];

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
  qualities: [...document.querySelectorAll('input[name="quality"]')],
  level: $('level'),
  levelRow: $('level-row'),
  sizeCap: $('size-cap'),
  sizeCapCustom: $('size-cap-custom'),
  sizeCapMb: $('size-cap-mb'),
  sizeCapError: $('size-cap-error'),
  outputFilename: $('output-filename'),
  outputFilenameError: $('output-filename-error'),
  outputFilenamePreview: $('output-filename-preview'),
  folderDesktop: $('folder-desktop'),
  folderWeb: $('folder-web'),
  outputDirText: $('output-dir-text'),
  outputDirInput: $('output-dir-input'),
  outputDirNote: $('output-dir-note'),
  selectFolder: $('select-folder'),
  clearFolder: $('clear-folder'),
};

let outputDir = '';          // from the dialog; "" = the service's "outputs" folder
let folderDecided = false;   // chosen, cleared or restored: the remembered folder no longer applies
let defaultFolder = '';      // the service's outputs folder, absolute, once it has said
let listeners;               // given by initForm

export function updateLength() {
  el.clipLength.textContent = clipLengthText(readNumber(el.start), readNumber(el.end), chosenVideo().duration);
}

// The file-name field's placeholder: the name the service derives from path.
export function showDerivedName(path) {
  el.outputFilename.placeholder = path ? derivedGifName(path) : '動画の名前から自動で付けます';
}

// Under the name field, the name the service writes when it has to clean the typed one.
function showWrittenName() {
  const written = cleanedGifName(el.outputFilename.value);
  el.outputFilenamePreview.textContent = written ? `「${written}」として保存します。` : '';
  el.outputFilenamePreview.hidden = !written;
}

// The size cap choices the list offers besides none and a number of one's own.
export function sizeCapPresets() {
  return [...el.sizeCap.options].map((option) => option.value).filter((value) => value && value !== 'custom');
}

// The player's position as the start or the end of the stretch.
export function takePosition(which, seconds) {
  const [input, errorEl] = which === 'start' ? [el.start, el.startError] : [el.end, el.endError];
  input.value = String(seconds);
  setFieldError(input, errorEl, '');
  updateLength();
  listeners.changed();
}

// Back to the whole video, without the stretch's errors.
export function resetStretch() {
  el.start.value = '0';
  el.end.value = '';
  setFieldError(el.start, el.startError, '');
  setFieldError(el.end, el.endError, '');
  updateLength();
}

function showOutputDir() {
  const fallback = defaultFolder ? `既定（${defaultFolder}）` : '既定（サービスの「outputs」フォルダ）';
  el.outputDirText.textContent = outputDir || fallback;
  el.outputDirText.title = outputDir || defaultFolder;
}

function setOutputDir(dir) {
  outputDir = dir;
  showOutputDir();
  el.clearFolder.disabled = !dir;
}

// Once the service has named its outputs folder, the folder lines say where "default" is.
function showDefaultFolder({ outputFolder }) {
  if (!outputFolder) return;
  defaultFolder = outputFolder;
  showOutputDir();
  el.outputDirInput.placeholder = `空欄で ${outputFolder}`;
  el.outputDirNote.textContent = `フォルダが空欄のときは ${outputFolder} に保存します。`;
}

async function chooseFolder() {
  try {
    const dir = await choosePath('select_folder');
    if (dir) {
      folderDecided = true;
      setOutputDir(dir);
      listeners.changed();
    }
  } catch (err) {
    setStatus('フォルダを選べませんでした: ' + errorText(err), 'error');
  }
}

function selectedQuality() {
  const checked = el.qualities.find((radio) => radio.checked);
  return checked ? checked.value : 'standard';
}

// The ranges the service offers, on the fields and beside their names.
function showRanges() {
  for (const [input, key] of [[el.fps, 'fps'], [el.width, 'width']]) {
    [input.min, input.max] = settingRange(key).map(String);
  }
  el.sizeCapMb.max = String(settingRange('max_bytes')[1] / MB);
  for (const span of document.querySelectorAll('[data-range]')) {
    const [low, high] = settingRange(span.dataset.range);
    span.textContent = `${low}〜${high}`;
  }
}

// The level belongs to the best mode alone.
function showLevel() {
  el.levelRow.hidden = selectedQuality() !== 'best';
}

function showSizeCapField() {
  el.sizeCapCustom.hidden = el.sizeCap.value !== 'custom';
}

// The fields read and checked: {body, faults}, faults as [{input, errorEl, message}] in the
// order of the page, each field with its message ("" for none); body is null while any has one.
function readForm() {
  const faults = [];
  const check = (input, errorEl, result) => {
    faults.push({ input, errorEl, message: result.error || '' });
    return result.error ? null : result.value;
  };
  const inputPath = requestedPath();
  const noVideo = !inputPath.trim();

  // A path typed since the last preview has no known length yet.
  const video = chosenVideo();
  const duration = inputPath === video.path ? video.duration : NaN;
  const start = readNumber(el.start);
  const startValue = check(el.start, el.startError, checkStart(start, duration));
  const endText = check(el.end, el.endError, checkEnd(readNumber(el.end), startSeconds(start)));
  const fps = check(el.fps, el.fpsError,
    checkInteger(readNumber(el.fps), settingRange('fps'), 'フレームレート'));
  const width = check(el.width, el.widthError, checkInteger(readNumber(el.width), settingRange('width'), '幅'));
  const maxBytes = check(el.sizeCap.value === 'custom' ? el.sizeCapMb : el.sizeCap, el.sizeCapError,
    checkSizeCap(el.sizeCap.value, readNumber(el.sizeCapMb), settingRange('max_bytes')));
  // The service appends nothing to a given name, and ffmpeg picks the format from the extension.
  const outputFilename = gifName(el.outputFilename.value);
  check(el.outputFilename, el.outputFilenameError, outputFilename === null
    ? { error: 'ファイル名には / \\ : * ? " < > | と点・空白のほかに、1 文字以上入れてください。' } : {});

  if (noVideo || faults.some((f) => f.message)) return { body: null, noVideo, faults };
  const quality = selectedQuality();
  const body = {
    input_path: inputPath,
    start_time: startValue,
    end_time: endText,
    fps,
    width,
    quality,
    high_quality: quality !== 'standard',
    output_filename: outputFilename,
    output_dir: bridge ? outputDir : el.outputDirInput.value,
  };
  if (quality === 'best') body.level = Number(el.level.value);
  if (maxBytes !== null) body.max_bytes = maxBytes;
  return { body, noVideo, faults };
}

// The /convert body as the fields stand, or null while any is at fault (nothing is marked).
// noVideo: no video is chosen yet.
export function currentRequest() {
  const { body, noVideo } = readForm();
  return { body, noVideo };
}

// Gives the /convert body, or null after marking every field at fault.
export function collectRequest() {
  const { body, noVideo, faults } = readForm();
  const invalid = noVideo ? [markVideoMissing()] : [];
  for (const { input, errorEl, message } of faults) {
    setFieldError(input, errorEl, message);
    if (message) invalid.push(input);
  }
  if (invalid.length) {
    // The whole field, its message included, comes into sight, not only the input itself.
    invalid[0].focus({ preventScroll: true });
    (invalid[0].closest('.field') || invalid[0]).scrollIntoView({ block: 'nearest' });
    return null;
  }
  return body;
}

// The settings remembered across runs, as the fields hold them.
export function settingsState() {
  return {
    fps: el.fps.value,
    width: el.width.value,
    quality: selectedQuality(),
    level: el.level.value,
    sizeCap: el.sizeCap.value,
    sizeCapMb: el.sizeCapMb.value,
  };
}

// Everything this form holds for the tab's next visit: the settings, the stretch, the name
// and the folder.
export function formState() {
  return {
    ...settingsState(),
    start: el.start.value,
    end: el.end.value,
    outputFilename: el.outputFilename.value,
    outputDir: bridge ? outputDir : el.outputDirInput.value,
    // Until then the folder shown is the shell's remembered one, asked for anew on each visit.
    folderDecided,
  };
}

// Puts back what settingsState or formState gave; values of the wrong kind are left out.
export function restoreForm(state) {
  const text = (name) => (typeof state[name] === 'string' ? state[name] : null);
  for (const [name, input] of [['fps', el.fps], ['width', el.width], ['level', el.level], ['start', el.start],
    ['end', el.end], ['sizeCapMb', el.sizeCapMb], ['outputFilename', el.outputFilename]]) {
    if (text(name) !== null) input.value = text(name);
  }
  if (QUALITIES.includes(state.quality)) {
    for (const radio of el.qualities) radio.checked = radio.value === state.quality;
  }
  showLevel();
  if ([...el.sizeCap.options].some((option) => option.value === state.sizeCap)) el.sizeCap.value = state.sizeCap;
  showSizeCapField();
  showWrittenName();
  if (text('outputDir') !== null) {
    if (!bridge) {
      el.outputDirInput.value = text('outputDir');
    } else if (state.folderDecided === true) {
      folderDecided = true;
      setOutputDir(text('outputDir'));
    }
  }
  updateLength();
}

// submitted() when the form is sent (the button, or Enter in a field); changed() after any
// change of what the user set.
export function initForm(handlers) {
  listeners = handlers;
  showRanges();
  el.form.addEventListener('submit', (event) => {
    event.preventDefault();
    listeners.submitted();
  });
  el.form.addEventListener('input', () => listeners.changed());
  el.form.addEventListener('change', () => listeners.changed());
  for (const [input, errorEl] of [[el.start, el.startError], [el.end, el.endError]]) {
    input.addEventListener('input', () => {
      setFieldError(input, errorEl, '');
      updateLength();
    });
  }
  for (const [input, errorEl] of [[el.fps, el.fpsError], [el.width, el.widthError],
    [el.outputFilename, el.outputFilenameError], [el.sizeCapMb, el.sizeCapError]]) {
    input.addEventListener('input', () => setFieldError(input, errorEl, ''));
  }
  el.outputFilename.addEventListener('input', showWrittenName);
  for (const radio of el.qualities) radio.addEventListener('change', showLevel);
  showLevel();
  el.sizeCap.addEventListener('change', () => {
    setFieldError(el.sizeCap, el.sizeCapError, '');
    setFieldError(el.sizeCapMb, el.sizeCapError, '');
    showSizeCapField();
    if (el.sizeCap.value === 'custom') el.sizeCapMb.focus();
  });
  serviceFolders().then(showDefaultFolder);
  if (!bridge) {
    el.folderWeb.hidden = false;
    return;
  }
  el.folderDesktop.hidden = false;
  el.selectFolder.addEventListener('click', chooseFolder);
  el.clearFolder.addEventListener('click', () => {
    folderDecided = true;
    setOutputDir('');
    listeners.changed();
  });
  setOutputDir('');
  if (typeof bridge.get_last_output_dir === 'function') {
    Promise.resolve()
      .then(() => bridge.get_last_output_dir())
      .then((value) => {
        const dir = typeof value === 'string' ? value : '';
        console.info('Kalvoro: last output folder: ' + dir);
        // A folder chosen or restored meanwhile wins over the remembered one.
        if (!folderDecided) setOutputDir(dir);
      })
      .catch((err) => console.warn('Kalvoro: get_last_output_dir failed: ' + errorText(err)));
  }
}

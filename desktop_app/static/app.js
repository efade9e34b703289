// Kalvoro converter page: choose an MP4, preview it, pick a stretch, convert it and follow the task.
// In the desktop window the shell injects `window.kalvoro` (native dialogs); in an ordinary browser
// the page falls back to text fields for paths on the serving machine.
'use strict';

(() => {
  const POLL_INTERVAL_MS = 500;
  const FPS_RANGE = [1, 60];
  const WIDTH_RANGE = [16, 4096];

  const $ = (id) => document.getElementById(id);
  const el = {
    form: $('convert-form'),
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
    start: $('start-time'),
    end: $('end-time'),
    setStart: $('set-start'),
    setEnd: $('set-end'),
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
    convert: $('convert'),
    spinner: $('spinner'),
    status: $('status'),
    statusText: $('status-text'),
    result: $('result'),
    resultImage: $('result-image'),
    resultSize: $('result-size'),
    resultDimensions: $('result-dimensions'),
    resultPath: $('result-path'),
    openFolder: $('open-folder'),
    downloadLink: $('download-link'),
    downloadNote: $('download-note'),
    actionMessage: $('action-message'),
    outcome: $('outcome'),
    failure: $('failure'),
    failureText: $('failure-text'),
    openLogFolder: $('open-log-folder'),
    logLocation: $('log-location'),
    logMessage: $('log-message'),
  };

  // The bridge exists only inside the desktop window.
  const bridge = (window.kalvoro && typeof window.kalvoro.select_file === 'function') ? window.kalvoro : null;

  const state = {
    inputPath: '',   // exactly as the dialog (or the text field) gave it
    outputDir: '',   // "" = the service's "outputs" folder
    duration: NaN,   // seconds, once the preview knows it
    busy: false,     // from the POST until a final state
    choosing: false, // a native dialog is open
    outputPath: '',
    sentOutputDir: '', // output_dir of the running conversion
    pollTimer: 0,
    startedAt: 0,
    clockTimer: 0,
    phase: '',       // what the elapsed-time clock is counting
    tick: () => {},  // shows the clock now
  };

  // ---- small helpers -------------------------------------------------------------------------

  function baseName(path) {
    // Windows paths use "\" (and drive "C:"), POSIX "/": the name is what follows the last of them.
    const parts = String(path).split(/[\\/]/);
    let name = parts[parts.length - 1];
    const drive = name.match(/^[A-Za-z]:(.*)$/);
    if (drive && parts.length === 1) name = drive[1];
    return name;
  }

  // Name the service derives when none is given: the video's name without its extension + ".gif".
  function derivedGifName(path) {
    const name = baseName(path);
    if (!name) return '';
    const dot = name.lastIndexOf('.');
    const stem = (dot > 0 && /[^.]/.test(name.slice(0, dot))) ? name.slice(0, dot) : name;
    return stem + '.gif';
  }

  function formatSeconds(value) {
    const rounded = Math.round(value * 100) / 100;
    return rounded.toLocaleString('ja-JP', { minimumFractionDigits: 1, maximumFractionDigits: 2 }) + ' 秒';
  }

  function formatBytes(size) {
    let text = size.toLocaleString('ja-JP') + ' バイト';
    if (size >= 1024 * 1024) text += `（${(size / (1024 * 1024)).toFixed(1)} MB）`;
    else if (size >= 1024) text += `（${(size / 1024).toFixed(1)} KB）`;
    return text;
  }

  // number inputs: a value the browser could not parse shows up as validity.badInput.
  function readNumber(input) {
    if (input.validity.badInput) return { bad: true };
    const text = input.value.trim();
    if (text === '') return { empty: true };
    const value = Number(text);
    return Number.isFinite(value) ? { value } : { bad: true };
  }

  function setFieldError(input, errorEl, message) {
    if (message) {
      errorEl.textContent = message;
      errorEl.hidden = false;
      if (input) input.setAttribute('aria-invalid', 'true');
    } else {
      errorEl.textContent = '';
      errorEl.hidden = true;
      if (input) input.removeAttribute('aria-invalid');
    }
  }

  function setStatus(text, kind) {
    el.statusText.textContent = text;
    el.status.classList.toggle('error', kind === 'error');
    el.status.classList.toggle('done', kind === 'done');
    el.spinner.hidden = kind !== 'busy';
  }

  // The route's own replies carry {error}; the framework's pages do not, so fall back to the status.
  async function readReply(response) {
    let data = null;
    try {
      const text = await response.text();
      data = text ? JSON.parse(text) : null;
    } catch (_) {
      data = null;
    }
    return data;
  }

  function replyError(response, data) {
    if (data && typeof data.error === 'string' && data.error) return data.error;
    const status = `${response.status}${response.statusText ? ' ' + response.statusText : ''}`;
    return `サーバーから予期しない応答がありました（HTTP ${status}）。`;
  }

  function bridgeErrorText(err) {
    return (err && err.message) ? err.message : String(err);
  }

  // ---- choosing the video ------------------------------------------------------------------

  function previewUrl(path) {
    return '/load-video?path=' + encodeURIComponent(path);
  }

  function setInput(path) {
    state.inputPath = path;
    state.duration = NaN;
    setFieldError(bridge ? null : el.inputPath, el.inputError, '');
    el.setStart.disabled = true;
    el.setEnd.disabled = true;
    el.outputFilename.placeholder = path ? derivedGifName(path) : '動画の名前から自動で付けます';
    if (bridge) {
      el.fileName.textContent = baseName(path) || path;
      el.filePath.textContent = path;
      el.filePath.hidden = false;
      el.fileName.title = path;
    }
    if (!path) {
      el.video.removeAttribute('src');
      el.video.load();
      el.previewBox.hidden = true;
      updateLength();
      return;
    }
    el.videoInfo.textContent = '読み込み中…';
    el.previewBox.hidden = false;
    el.video.src = previewUrl(path);
    updateLength();
    if (!state.busy) setStatus('範囲と設定を決めて「GIFに変換」を押してください。');
  }

  async function chooseFile() {
    if (!bridge) {
      el.inputPath.focus();
      return;
    }
    if (state.choosing) return;
    state.choosing = true;
    try {
      const path = await bridge.select_file();
      if (typeof path === 'string' && path) setInput(path);
    } catch (err) {
      setFieldError(null, el.inputError, 'ファイルを選べませんでした: ' + bridgeErrorText(err));
    } finally {
      state.choosing = false;
    }
  }

  el.video.addEventListener('loadedmetadata', () => {
    state.duration = el.video.duration;
    const size = el.video.videoWidth ? `、${el.video.videoWidth} × ${el.video.videoHeight} ピクセル` : '';
    el.videoInfo.textContent = Number.isFinite(state.duration)
      ? `動画の長さ: ${formatSeconds(state.duration)}${size}` : '動画の長さ: 不明';
    el.setStart.disabled = false;
    el.setEnd.disabled = false;
    updateLength();
  });

  el.video.addEventListener('error', async () => {
    if (!el.video.getAttribute('src')) return;
    const path = state.inputPath;
    el.previewBox.hidden = true;
    let reason = '';
    // The player hides the reply; ask once more to show the service's own reason.
    try {
      const response = await fetch(previewUrl(path), { headers: { Range: 'bytes=0-0' } });
      if (!response.ok) reason = replyError(response, await readReply(response));
    } catch (_) {
      reason = '';
    }
    if (path !== state.inputPath) return;
    // Served but not playable: ffmpeg may still read what the player cannot.
    setFieldError(bridge ? null : el.inputPath, el.inputError, reason
      ? `動画をプレビューできませんでした: ${reason}`
      : 'この動画はプレビューできません（再生できない形式か、壊れたファイルです）。変換は試せます。');
  });

  // ---- the stretch ---------------------------------------------------------------------------

  function currentPosition() {
    return Math.round(el.video.currentTime * 100) / 100;
  }

  el.setStart.addEventListener('click', () => {
    el.start.value = String(currentPosition());
    setFieldError(el.start, el.startError, '');
    updateLength();
  });
  el.setEnd.addEventListener('click', () => {
    el.end.value = String(currentPosition());
    setFieldError(el.end, el.endError, '');
    updateLength();
  });

  function updateLength() {
    const start = readNumber(el.start);
    const end = readNumber(el.end);
    const known = Number.isFinite(state.duration);
    const startValue = start.empty ? 0 : start.value;
    let text = '—';
    if (!start.bad && !end.bad && startValue >= 0) {
      if (end.empty) {
        if (known) {
          const length = state.duration - startValue;
          if (length > 0) text = `${formatSeconds(length)}（動画の終わりまで）`;
        } else {
          text = '動画の終わりまで';
        }
      } else {
        const length = (known ? Math.min(end.value, state.duration) : end.value) - startValue;
        if (length > 0) text = formatSeconds(length);
      }
    }
    el.clipLength.textContent = text;
  }

  for (const input of [el.start, el.end]) {
    input.addEventListener('input', () => {
      setFieldError(input, input === el.start ? el.startError : el.endError, '');
      updateLength();
    });
  }
  el.fps.addEventListener('input', () => setFieldError(el.fps, el.fpsError, ''));
  el.width.addEventListener('input', () => setFieldError(el.width, el.widthError, ''));
  el.outputFilename.addEventListener('input',
    () => setFieldError(el.outputFilename, el.outputFilenameError, ''));

  // ---- output folder ---------------------------------------------------------------------------

  function setOutputDir(dir) {
    state.outputDir = dir;
    el.outputDirText.textContent = dir || '既定（サービスの「outputs」フォルダ）';
    el.outputDirText.title = dir;
    el.clearFolder.disabled = !dir;
  }

  async function chooseFolder() {
    if (state.choosing) return;
    state.choosing = true;
    try {
      const dir = await bridge.select_folder();
      if (typeof dir === 'string' && dir) setOutputDir(dir);
    } catch (err) {
      setStatus('フォルダを選べませんでした: ' + bridgeErrorText(err), 'error');
    } finally {
      state.choosing = false;
    }
  }

  // ---- checks before sending -------------------------------------------------------------------

  function checkInteger(input, errorEl, [low, high], what) {
    const read = readNumber(input);
    const message = `${what}は ${low}〜${high} の整数で入力してください。`;
    if (read.bad || read.empty || !Number.isInteger(read.value) || read.value < low || read.value > high) {
      setFieldError(input, errorEl, message);
      return null;
    }
    setFieldError(input, errorEl, '');
    return read.value;
  }

  // The typed GIF name with ".gif" added when missing, "" for none, or null when the service's
  // cleaning (drop / \ < > : " | ? *, strip spaces and dots at both ends) would leave no name
  // before ".gif": it would then write "gif", which ffmpeg cannot.
  function gifName(typed) {
    if (!typed.trim()) return '';
    // Dots and spaces at the end go first, or the service would keep them before an added ".gif".
    let name = typed.trim().replace(/[ .]+$/, '');
    if (!/\.gif$/i.test(name)) name += '.gif';
    const stem = name.slice(0, -4).replace(/[/\\<>:"|?*]/g, '');
    return /^[ .]*$/.test(stem) ? null : name;
  }

  // Gives the /convert body, or null after marking every field at fault.
  function collectRequest() {
    const invalid = [];
    const inputPath = bridge ? state.inputPath : el.inputPath.value;
    if (!inputPath.trim()) {
      setFieldError(bridge ? null : el.inputPath, el.inputError,
        bridge ? '動画を選択してください。' : '動画ファイルのパスを入力してください。');
      invalid.push(bridge ? el.selectFile : el.inputPath);
    }

    // A path typed since the last preview has no known length yet.
    const duration = inputPath === state.inputPath ? state.duration : NaN;
    let startValue = null;
    const start = readNumber(el.start);
    if (start.bad) {
      setFieldError(el.start, el.startError, '開始には数値（秒）を入力してください。');
    } else if (!start.empty && start.value < 0) {
      setFieldError(el.start, el.startError, '開始は 0 以上にしてください。');
    } else if (Number.isFinite(duration) && (start.empty ? 0 : start.value) >= duration) {
      setFieldError(el.start, el.startError,
        `開始は動画の長さ（${formatSeconds(duration)}）より前にしてください。`);
    } else {
      startValue = start.empty ? 0 : start.value;
      setFieldError(el.start, el.startError, '');
    }
    if (startValue === null) invalid.push(el.start);

    let endText = '';
    const end = readNumber(el.end);
    if (end.bad) {
      setFieldError(el.end, el.endError, '終了には数値（秒）を入力するか、空欄にしてください。');
      invalid.push(el.end);
    } else if (!end.empty && startValue !== null && end.value <= startValue) {
      setFieldError(el.end, el.endError, '終了は開始より後にしてください。');
      invalid.push(el.end);
    } else {
      if (!end.empty) endText = String(end.value);
      setFieldError(el.end, el.endError, '');
    }

    const fps = checkInteger(el.fps, el.fpsError, FPS_RANGE, 'フレームレート');
    if (fps === null) invalid.push(el.fps);
    const width = checkInteger(el.width, el.widthError, WIDTH_RANGE, '幅');
    if (width === null) invalid.push(el.width);

    // The service appends nothing to a given name, and ffmpeg picks the format from the extension.
    const outputFilename = gifName(el.outputFilename.value);
    if (outputFilename === null) {
      setFieldError(el.outputFilename, el.outputFilenameError,
        'ファイル名には / \\ : * ? " < > | と点・空白のほかに、1 文字以上入れてください。');
      invalid.push(el.outputFilename);
    } else {
      setFieldError(el.outputFilename, el.outputFilenameError, '');
    }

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
      output_dir: bridge ? state.outputDir : el.outputDirInput.value,
    };
  }

  // ---- conversion and following it ---------------------------------------------------------------

  function clearOutcome() {
    el.outcome.hidden = true;
    el.result.hidden = true;
    el.failure.hidden = true;
    el.resultImage.removeAttribute('src');
    el.resultSize.textContent = '—';
    el.resultDimensions.textContent = '—';
    el.resultPath.textContent = '';
    el.openFolder.hidden = true;
    el.downloadLink.hidden = true;
    el.downloadNote.hidden = true;
    el.downloadLink.removeAttribute('href');
    el.actionMessage.hidden = true;
    el.openLogFolder.hidden = true;
    el.logLocation.hidden = true;
    el.logMessage.hidden = true;
  }

  function setBusy(busy) {
    state.busy = busy;
    el.convert.disabled = busy;
    el.convert.setAttribute('aria-busy', busy ? 'true' : 'false');
    if (!busy) {
      rememberTask(null);
      clearTimeout(state.pollTimer);
      clearInterval(state.clockTimer);
      state.pollTimer = 0;
      state.clockTimer = 0;
    }
  }

  // The seconds are hidden from assistive technology: in the live region they would be
  // announced anew every second.
  const clock = document.createElement('span');
  clock.setAttribute('aria-hidden', 'true');

  // One clock from the click to the final state; `phase` names what is being waited for.
  function startClock(phase, startedAt = Date.now()) {
    state.phase = phase;
    state.startedAt = startedAt;
    const tick = () => {
      const label = `${state.phase}… `;
      if (clock.parentNode !== el.statusText || el.statusText.firstChild.nodeValue !== label) {
        setStatus(label, 'busy');
        el.statusText.append(clock);
      }
      clock.textContent = `${Math.floor((Date.now() - startedAt) / 1000)}秒`;
    };
    state.tick = tick;
    tick();
    state.clockTimer = setInterval(tick, 1000);
  }

  function setPhase(phase) {
    state.phase = phase;
    state.tick();
  }

  function finishWithError(message) {
    setBusy(false);
    setStatus(message, 'error');
  }

  async function submit(event) {
    event.preventDefault();
    if (state.busy) return;
    const body = collectRequest();
    if (!body) {
      setStatus('入力内容を確認してください。', 'error');
      return;
    }
    if (!bridge && body.input_path !== state.inputPath) setInput(body.input_path);
    state.sentOutputDir = body.output_dir;
    clearOutcome();
    setBusy(true);
    // The service copies and probes the video before it answers, which takes a while for a big one.
    startClock('準備中');
    let response;
    let data;
    try {
      response = await fetch('/convert', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
      });
      data = await readReply(response);
    } catch (err) {
      finishWithError('サービスに接続できませんでした: ' + bridgeErrorText(err));
      return;
    }
    if (response.status !== 202 || !data || typeof data.task_id !== 'string') {
      finishWithError('変換を開始できませんでした: ' + replyError(response, data));
      return;
    }
    const taskId = data.task_id;
    const statusUrl = (typeof data.status_url === 'string' && data.status_url.startsWith('/'))
      ? data.status_url : '/status/' + encodeURIComponent(taskId);
    setPhase('変換中');
    rememberTask({ taskId, statusUrl, outputDir: body.output_dir, startedAt: state.startedAt });
    poll(taskId, statusUrl);
  }

  // The task being followed survives a visit to another page of the service (the licences)
  // and a reload, so the page picks the conversion up again instead of losing it.
  const FOLLOWED_TASK_KEY = 'kalvoro.followedTask';

  function rememberTask(task) {
    try {
      if (task) sessionStorage.setItem(FOLLOWED_TASK_KEY, JSON.stringify(task));
      else sessionStorage.removeItem(FOLLOWED_TASK_KEY);
    } catch (err) {
      // Storage may be unavailable; following then simply ends with the page.
    }
  }

  function resumeFollowedTask() {
    let task = null;
    try {
      task = JSON.parse(sessionStorage.getItem(FOLLOWED_TASK_KEY) || 'null');
    } catch (err) {
      task = null;
    }
    if (!task || typeof task.taskId !== 'string' || typeof task.statusUrl !== 'string' ||
        !task.statusUrl.startsWith('/')) {
      rememberTask(null);
      return;
    }
    state.sentOutputDir = typeof task.outputDir === 'string' ? task.outputDir : '';
    setBusy(true);
    startClock('変換中', Number.isFinite(task.startedAt) ? task.startedAt : Date.now());
    poll(task.taskId, task.statusUrl);
  }

  async function poll(taskId, statusUrl) {
    let response;
    let data;
    try {
      response = await fetch(statusUrl, { cache: 'no-store' });
      data = await readReply(response);
    } catch (err) {
      finishWithError('変換の状況を取得できませんでした: ' + bridgeErrorText(err));
      return;
    }
    if (response.status === 404 && data && data.state === 'NOT_FOUND') {
      finishWithError('タスクが見つかりません。サービスが再起動された可能性があります。');
      return;
    }
    if (!response.ok || !data) {
      finishWithError(replyError(response, data));
      return;
    }
    if (data.state === 'PENDING') {
      state.pollTimer = setTimeout(() => poll(taskId, statusUrl), POLL_INTERVAL_MS);
    } else if (data.state === 'SUCCESS') {
      setBusy(false);
      await showSuccess(taskId, data);
    } else if (data.state === 'FAILURE') {
      setBusy(false);
      showFailure(data);
    } else {
      finishWithError(`不明な状態です: ${String(data.state)}`);
    }
  }

  function revealOutcome() {
    el.outcome.hidden = false;
    el.outcome.scrollIntoView({ block: 'start' });
  }

  async function showSuccess(taskId, data) {
    const resultUrl = '/result/' + encodeURIComponent(taskId);
    state.outputPath = typeof data.output_path === 'string' ? data.output_path : '';
    setStatus('変換が終わりました。', 'done');
    el.resultPath.textContent = state.outputPath;
    el.openFolder.hidden = data.is_desktop_app !== true;
    if (data.is_desktop_app !== true && typeof data.download_url === 'string') {
      // The service downloads only from its "outputs" folder.
      if (state.sentOutputDir.trim()) {
        el.downloadNote.textContent = 'ダウンロードできるのは、既定の「outputs」フォルダに保存した GIF だけです。';
      } else {
        el.downloadLink.href = data.download_url;
        el.downloadLink.setAttribute('download', baseName(state.outputPath) || 'converted.gif');
        el.downloadLink.hidden = false;
        el.downloadNote.textContent = 'ダウンロードすると、サービス側の GIF ファイルは削除されます。';
      }
      el.downloadNote.hidden = false;
    }
    el.result.hidden = false;
    revealOutcome();
    // /result never removes the file, unlike a web-mode download.
    el.resultImage.src = resultUrl;
    try {
      // HEAD: the image already fetches the GIF; a large one need not come twice.
      const response = await fetch(resultUrl, { method: 'HEAD', cache: 'no-store' });
      if (!response.ok) {
        // A HEAD reply has no body: ask again for the service's reason.
        const reply = await fetch(resultUrl, { cache: 'no-store' });
        el.resultSize.textContent = replyError(reply, await readReply(reply));
        return;
      }
      const header = response.headers.get('Content-Length');
      const length = header === null ? NaN : Number(header);
      el.resultSize.textContent = Number.isSafeInteger(length) ? formatBytes(length) : '不明';
    } catch (err) {
      el.resultSize.textContent = '取得できませんでした: ' + bridgeErrorText(err);
    }
  }

  // The service removes its file with the first download, finished or not: one link, one use.
  el.downloadLink.addEventListener('click', () => {
    setTimeout(() => {
      el.downloadLink.hidden = true;
      el.downloadNote.textContent =
        'ダウンロードしました。サービス側の GIF ファイルは削除されたため、もう一度ダウンロードするには変換し直してください。';
    }, 0);
  });

  el.resultImage.addEventListener('load', () => {
    el.resultDimensions.textContent =
      `${el.resultImage.naturalWidth} × ${el.resultImage.naturalHeight} ピクセル`;
  });
  el.resultImage.addEventListener('error', () => {
    if (el.resultImage.getAttribute('src')) el.resultDimensions.textContent = 'GIF を表示できませんでした';
  });

  function showFailure(data) {
    const message = (typeof data.error === 'string' && data.error) ? data.error : '変換に失敗しました。';
    setStatus('変換に失敗しました。', 'error');
    el.failureText.textContent = message;
    el.failure.hidden = false;
    revealOutcome();
    if (bridge && typeof bridge.open_log_folder === 'function') el.openLogFolder.hidden = false;
    else el.logLocation.hidden = false;
  }

  async function openOutputFolder() {
    el.actionMessage.hidden = true;
    try {
      const response = await fetch('/open-folder', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ path: state.outputPath }),
      });
      const data = await readReply(response);
      showActionMessage(response.ok ? 'フォルダを開きました。'
        : 'フォルダを開けませんでした: ' + replyError(response, data), !response.ok);
    } catch (err) {
      showActionMessage('フォルダを開けませんでした: ' + bridgeErrorText(err), true);
    }
  }

  function showActionMessage(message, isError) {
    el.actionMessage.textContent = message;
    el.actionMessage.classList.toggle('field-error', isError);
    el.actionMessage.hidden = false;
  }

  async function openLogFolder() {
    el.logMessage.hidden = true;
    try {
      await bridge.open_log_folder();
    } catch (err) {
      el.logMessage.textContent = 'ログフォルダを開けませんでした: ' + bridgeErrorText(err);
      el.logMessage.hidden = false;
    }
  }

  // ---- wiring ------------------------------------------------------------------------------

  el.form.addEventListener('submit', submit);
  el.openFolder.addEventListener('click', openOutputFolder);
  el.openLogFolder.addEventListener('click', openLogFolder);

  document.addEventListener('keydown', (event) => {
    const isO = event.code === 'KeyO' || (event.key && event.key.toLowerCase() === 'o');
    if (event.ctrlKey && !event.altKey && !event.shiftKey && !event.metaKey && isO) {
      event.preventDefault();
      chooseFile();
    }
  });

  if (bridge) {
    el.pickerDesktop.hidden = false;
    el.folderDesktop.hidden = false;
    el.selectFile.addEventListener('click', chooseFile);
    el.selectFolder.addEventListener('click', chooseFolder);
    el.clearFolder.addEventListener('click', () => setOutputDir(''));
    // The shell hands over a video dropped on the window or named on its command line, already
    // remembered as a choice in the dialog is; or why what was dropped cannot be the input.
    window.addEventListener('kalvoro-input', (event) => {
      const { path, error } = event.detail || {};
      if (typeof path === 'string' && path) setInput(path);
      else setFieldError(null, el.inputError, typeof error === 'string' ? error : '');
    });
    setOutputDir('');
    if (typeof bridge.get_last_output_dir === 'function') {
      Promise.resolve()
        .then(() => bridge.get_last_output_dir())
        .then((value) => {
          const dir = typeof value === 'string' ? value : '';
          console.info('Kalvoro: last output folder: ' + dir);
          // A folder chosen meanwhile wins over the remembered one.
          if (!state.outputDir) setOutputDir(dir);
        })
        .catch((err) => console.warn('Kalvoro: get_last_output_dir failed: ' + bridgeErrorText(err)));
    }
  } else {
    el.pickerWeb.hidden = false;
    el.folderWeb.hidden = false;
    const loadTyped = () => setInput(el.inputPath.value);
    // Not on 'change': its layout shift on blur would make the click meant for another button miss.
    el.loadPath.addEventListener('click', loadTyped);
    el.inputPath.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') {
        event.preventDefault();
        loadTyped();
      }
    });
  }
  updateLength();
  resumeFollowedTask();
})();

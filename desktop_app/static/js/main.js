// Kalvoro converter page: choose an MP4, preview it, pick a stretch, convert it and follow the task.
// In the desktop window the shell injects `window.kalvoro` (native dialogs); in an ordinary browser
// the page falls back to text fields for paths on the serving machine.
import { formStateFromRequest } from './again.js';
import { bridge } from './bridge.js';
import { initDragOut } from './drag_out.js';
import { refreshEstimate } from './estimate.js';
import {
  collectRequest, currentRequest, formState, initForm, resetStretch, restoreForm, settingsState,
  showDerivedName, sizeCapPresets, takePosition, updateLength,
} from './form.js';
import { initFollow, isBusy, startTask } from './follow.js';
import { keep, keepTaskSettings, keptForm, keptSettings, startKeeping } from './keep.js';
import { clearOutcome, initOutcome } from './outcome.js';
import { initHistory, refreshHistory } from './recent.js';
import { setStatus } from './status.js';
import {
  chosenVideo, initVideo, listenForShellInputs, restoreVideo, setVideo, videoState,
} from './video.js';

let restoring = true;  // while the kept state is put back, nothing is kept or asked anew

function changed() {
  if (restoring) return;
  keep({ ...formState(), ...videoState() }, settingsState());
  refreshEstimate(currentRequest());
}

initVideo({
  chosen(path, { fresh }) {
    showDerivedName(path);
    // Another video: the old stretch, result and messages belong to the one before.
    if (fresh) resetStretch();
    if (fresh && !isBusy()) clearOutcome();
    if ((fresh || path) && !isBusy()) {
      setStatus(path ? '範囲と設定を決めて「GIFに変換」を押してください。' : '動画を選んで「GIFに変換」を押してください。');
    }
    updateLength();
    changed();
  },
  measured() {
    updateLength();
    changed();
  },
  positionTaken: takePosition,
});
initForm({
  submitted() {
    if (isBusy()) return;
    const body = collectRequest();
    if (!body) {
      setStatus('入力内容を確認してください。', 'error');
      return;
    }
    // In a browser a path sent without "読み込む" gets its preview now.
    if (!bridge && body.input_path !== chosenVideo().path) setVideo(body.input_path, { fresh: false });
    startTask(body);
  },
  changed,
});
initOutcome();
initDragOut();

const settings = await keptSettings();
if (settings) restoreForm(settings);
const kept = keptForm();
if (kept) {
  restoreVideo(kept);
  restoreForm(kept);
}
startKeeping(settingsState());
restoring = false;
updateLength();
changed();
// A video the shell gives now is a new choice: the kept stretch belonged to the one before.
listenForShellInputs();

// "この設定で再び": the task's video, stretch and settings back in the form, to be converted anew.
function runAgain(body) {
  const state = formStateFromRequest(body, sizeCapPresets());
  restoring = true;
  if (state.video) setVideo(state.video);
  restoreForm(state);
  restoring = false;
  changed();
  if (!isBusy()) setStatus('前の設定を入れました。「GIFに変換」を押してください。');
  document.getElementById('convert-form').scrollIntoView({ block: 'start' });
}

initHistory({ again: runAgain });
initFollow({ finished: refreshHistory, started: keepTaskSettings });
refreshHistory();

// Kalvoro converter page: choose an MP4, preview it, pick a stretch, convert it and follow the task.
// In the desktop window the shell injects `window.kalvoro` (native dialogs); in an ordinary browser
// the page falls back to text fields for paths on the serving machine.
import { bridge } from './bridge.js';
import { collectRequest, initForm, showDerivedName, takePosition, updateLength } from './form.js';
import { isBusy, resumeFollowedTask, startTask } from './follow.js';
import { initOutcome } from './outcome.js';
import { setStatus } from './status.js';
import { chosenVideo, initVideo, setVideo } from './video.js';

initVideo({
  chosen(path) {
    showDerivedName(path);
    updateLength();
    if (path && !isBusy()) setStatus('範囲と設定を決めて「GIFに変換」を押してください。');
  },
  measured: updateLength,
  positionTaken: takePosition,
});
initForm(() => {
  if (isBusy()) return;
  const body = collectRequest();
  if (!body) {
    setStatus('入力内容を確認してください。', 'error');
    return;
  }
  // In a browser a path sent without "読み込む" gets its preview now.
  if (!bridge && body.input_path !== chosenVideo().path) setVideo(body.input_path);
  startTask(body);
});
initOutcome();

updateLength();
resumeFollowedTask();

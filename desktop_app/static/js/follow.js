// Following a conversion: starting it, polling its status to a final state, the clock on the
// status line, and picking the task up again after a reload or a visit to another page.
import { errorText, fetchStatus, postJson, replyError } from './bridge.js';
import { clearOutcome, showFailure, showSuccess } from './outcome.js';
import { setStatus, showClock } from './status.js';

const POLL_INTERVAL_MS = 500;
// The task being followed survives a visit to another page of the service (the licences)
// and a reload, so the page picks the conversion up again instead of losing it.
const FOLLOWED_TASK_KEY = 'kalvoro.followedTask';

const convertButton = document.getElementById('convert');

const following = {
  busy: false,      // from the POST until a final state
  outputDir: '',    // output_dir of the task followed
  pollTimer: 0,
  clockTimer: 0,
  phase: '',        // what the clock is counting
  startedAt: 0,     // ms since the epoch
};

export function isBusy() {
  return following.busy;
}

function rememberTask(task) {
  try {
    if (task) sessionStorage.setItem(FOLLOWED_TASK_KEY, JSON.stringify(task));
    else sessionStorage.removeItem(FOLLOWED_TASK_KEY);
  } catch (err) {
    // Storage may be unavailable; following then simply ends with the page.
  }
}

function setBusy(busy) {
  following.busy = busy;
  convertButton.disabled = busy;
  convertButton.setAttribute('aria-busy', busy ? 'true' : 'false');
  if (!busy) {
    rememberTask(null);
    clearTimeout(following.pollTimer);
    clearInterval(following.clockTimer);
    following.pollTimer = 0;
    following.clockTimer = 0;
  }
}

function tick() {
  showClock(`${following.phase}… `, Math.floor((Date.now() - following.startedAt) / 1000));
}

// One clock from the click to the final state; the phase names what is being waited for.
function startClock(phase, startedAt = Date.now()) {
  following.phase = phase;
  following.startedAt = startedAt;
  tick();
  following.clockTimer = setInterval(tick, 1000);
}

function setPhase(phase) {
  following.phase = phase;
  tick();
}

function finishWithError(message) {
  setBusy(false);
  setStatus(message, 'error');
}

async function poll(taskId, statusUrl) {
  let reply;
  try {
    reply = await fetchStatus(statusUrl);
  } catch (err) {
    finishWithError('変換の状況を取得できませんでした: ' + errorText(err));
    return;
  }
  const { response, data } = reply;
  if (response.status === 404 && data && data.state === 'NOT_FOUND') {
    finishWithError('タスクが見つかりません。サービスが再起動された可能性があります。');
    return;
  }
  if (!response.ok || !data) {
    finishWithError(replyError(response, data));
    return;
  }
  if (data.state === 'PENDING') {
    following.pollTimer = setTimeout(() => poll(taskId, statusUrl), POLL_INTERVAL_MS);
  } else if (data.state === 'SUCCESS') {
    setBusy(false);
    setStatus('変換が終わりました。', 'done');
    await showSuccess(taskId, data, following.outputDir);
  } else if (data.state === 'FAILURE') {
    setBusy(false);
    setStatus('変換に失敗しました。', 'error');
    showFailure(data);
  } else {
    finishWithError(`不明な状態です: ${String(data.state)}`);
  }
}

// Sends the /convert body and follows the task it starts to a final state.
export async function startTask(body) {
  following.outputDir = body.output_dir;
  clearOutcome();
  setBusy(true);
  // The service copies and probes the video before it answers, which takes a while for a big one.
  startClock('準備中');
  let reply;
  try {
    reply = await postJson('/convert', body);
  } catch (err) {
    finishWithError('サービスに接続できませんでした: ' + errorText(err));
    return;
  }
  const { response, data } = reply;
  if (response.status !== 202 || !data || typeof data.task_id !== 'string') {
    finishWithError('変換を開始できませんでした: ' + replyError(response, data));
    return;
  }
  const taskId = data.task_id;
  const statusUrl = (typeof data.status_url === 'string' && data.status_url.startsWith('/'))
    ? data.status_url : '/status/' + encodeURIComponent(taskId);
  setPhase('変換中');
  rememberTask({ taskId, statusUrl, outputDir: body.output_dir, startedAt: following.startedAt });
  poll(taskId, statusUrl);
}

// Follows the task this tab was following before, if any.
export function resumeFollowedTask() {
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
  following.outputDir = typeof task.outputDir === 'string' ? task.outputDir : '';
  setBusy(true);
  startClock('変換中', Number.isFinite(task.startedAt) ? task.startedAt : Date.now());
  poll(task.taskId, task.statusUrl);
}

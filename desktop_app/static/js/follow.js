// Following a conversion: starting it, waiting on its status to a final state, the clock and
// the progress bar, cancelling it, and picking the task up again after a reload or a visit to
// another page.
import { errorText, fetchStatus, postJson, serviceError } from './bridge.js';
import { CANCELLED_ERROR } from './messages.js';
import { clearOutcome, showFailure, showSuccess } from './outcome.js';
import { hideProgress, setStatus, showClock, showProgress } from './status.js';

// The service answers a status request at once when the task changes, else after this wait.
const STATUS_WAIT_MS = 25000;
// A reply that came at once with nothing new (a service that does not hold the request) is
// followed by the next request only after this gap.
const UNCHANGED_GAP_MS = 500;
// The task being followed survives a visit to another page of the service (the licences)
// and a reload, so the page picks the conversion up again instead of losing it.
const FOLLOWED_TASK_KEY = 'kalvoro.followedTask';

const convertButton = document.getElementById('convert');
const cancelButton = document.getElementById('cancel');
const cancelError = document.getElementById('cancel-error');

const following = {
  busy: false,        // from the POST until a final state
  taskId: '',         // "" until the service names the task
  outputDir: '',      // output_dir of the task followed
  cancelWanted: false,
  pollTimer: 0,
  pollAbort: null,    // the status request in flight
  clockTimer: 0,
  phase: '',          // what the clock is counting
  startedAt: 0,       // ms since the epoch
};

let listeners = { finished() {} };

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
  cancelButton.hidden = !busy;
  cancelButton.disabled = false;
  cancelError.hidden = true;
  if (!busy) {
    rememberTask(null);
    following.taskId = '';
    following.cancelWanted = false;
    clearTimeout(following.pollTimer);
    clearInterval(following.clockTimer);
    if (following.pollAbort) following.pollAbort.abort();
    following.pollAbort = null;
    following.pollTimer = 0;
    following.clockTimer = 0;
    hideProgress();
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

function finishWithError(message, detail = '') {
  setBusy(false);
  setStatus(message, 'error', detail);
  listeners.finished();
}

// A final status reply of the task followed; later replies for it are ignored.
async function finish(taskId, data) {
  if (!following.busy || taskId !== following.taskId) return;
  setBusy(false);
  if (data.state === 'SUCCESS') {
    setStatus('変換が終わりました。', 'done');
    listeners.finished();
    await showSuccess(taskId, data, following.outputDir);
  } else if (data.error === CANCELLED_ERROR) {
    setStatus(CANCELLED_ERROR);
    listeners.finished();
  } else {
    setStatus('変換に失敗しました。', 'error');
    showFailure(data);
    listeners.finished();
  }
}

async function poll(taskId, statusUrl, lastProgress) {
  const asked = Date.now();
  following.pollAbort = new AbortController();
  let reply;
  try {
    reply = await fetchStatus(statusUrl, STATUS_WAIT_MS, following.pollAbort.signal);
  } catch (err) {
    if (taskId !== following.taskId) return;
    finishWithError('変換の状況を取得できませんでした: ' + errorText(err));
    return;
  }
  if (taskId !== following.taskId) return;
  const { response, data } = reply;
  if (response.status === 404 && data && data.state === 'NOT_FOUND') {
    finishWithError('タスクが見つかりません。サービスが再起動された可能性があります。');
    return;
  }
  if (!response.ok || !data) {
    const { text, original } = serviceError(response, data);
    finishWithError(text, original);
    return;
  }
  if (data.state === 'PENDING') {
    const progress = Number.isFinite(data.progress) ? data.progress : null;
    showProgress(progress, Number.isFinite(data.eta_seconds) ? data.eta_seconds : null);
    const gap = progress !== lastProgress ? 0 : Math.max(0, UNCHANGED_GAP_MS - (Date.now() - asked));
    following.pollTimer = setTimeout(() => poll(taskId, statusUrl, progress), gap);
  } else if (data.state === 'SUCCESS' || data.state === 'FAILURE') {
    await finish(taskId, data);
  } else {
    finishWithError(`不明な状態です: ${String(data.state)}`);
  }
}

function follow(taskId, statusUrl) {
  following.taskId = taskId;
  if (following.cancelWanted) sendCancel(taskId);
  poll(taskId, statusUrl, undefined);
}

function cancelFailed(message) {
  following.cancelWanted = false;
  cancelButton.disabled = false;
  setPhase('変換中');
  cancelError.textContent = 'キャンセルできませんでした: ' + message;
  cancelError.hidden = false;
}

async function sendCancel(taskId) {
  let reply;
  try {
    reply = await postJson('/cancel/' + encodeURIComponent(taskId));
  } catch (err) {
    if (taskId === following.taskId) cancelFailed(errorText(err));
    return;
  }
  if (taskId !== following.taskId) return;
  const { response, data } = reply;
  if (response.ok && data && data.state === 'FAILURE') {
    await finish(taskId, data);
  } else if (response.status === 404 && data && data.state === 'NOT_FOUND') {
    finishWithError('タスクが見つかりません。サービスが再起動された可能性があります。');
  } else if (response.status !== 409) {
    // 409: the task ended meanwhile, and its status reply is on its way.
    cancelFailed(serviceError(response, data).text);
  }
}

// Asks the service to stop the task; before the service has named it, as soon as it does.
function cancelTask() {
  if (!following.busy || following.cancelWanted) return;
  following.cancelWanted = true;
  cancelButton.disabled = true;
  cancelError.hidden = true;
  setPhase('キャンセル中');
  if (following.taskId) sendCancel(following.taskId);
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
    const { text, original } = serviceError(response, data);
    finishWithError('変換を開始できませんでした: ' + text, original);
    return;
  }
  const taskId = data.task_id;
  const statusUrl = (typeof data.status_url === 'string' && data.status_url.startsWith('/'))
    ? data.status_url : '/status/' + encodeURIComponent(taskId);
  if (!following.cancelWanted) setPhase('変換中');
  rememberTask({ taskId, statusUrl, outputDir: body.output_dir, startedAt: following.startedAt });
  follow(taskId, statusUrl);
}

// Follows the task this tab was following before, if any.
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
  following.outputDir = typeof task.outputDir === 'string' ? task.outputDir : '';
  setBusy(true);
  startClock('変換中', Number.isFinite(task.startedAt) ? task.startedAt : Date.now());
  follow(task.taskId, task.statusUrl);
}

// finished() after each task followed reaches its end, whichever it is. Picks up the task
// this tab was following, if any.
export function initFollow(handlers) {
  listeners = handlers;
  cancelButton.addEventListener('click', cancelTask);
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && following.busy && !event.defaultPrevented) {
      event.preventDefault();
      cancelTask();
    }
  });
  resumeFollowedTask();
}

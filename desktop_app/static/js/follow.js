// Following a conversion: starting it, waiting on its status to a final state, the clock and
// the progress bar, cancelling it, and picking the task up again after a reload or a visit to
// another page.
import { errorText, fetchStatus, getJson, postJson, serviceError } from './bridge.js';
import { CANCELLED_ERROR } from './messages.js';
import { clearOutcome, showFailure, showSuccess } from './outcome.js';
import { startedTaskId } from './started.js';
import { hideProgress, setStatus, showClock, showProgress } from './status.js';

// The service answers a status request at once when the task changes, else after this wait.
const STATUS_WAIT_MS = 25000;
// A reply that came at once with nothing new (a service that does not hold the request) is
// followed by the next request only after this gap.
const UNCHANGED_GAP_MS = 500;
// A status request that gets no answer or a 5xx is tried again after each of these waits in
// turn; the task is given up only when the last one fails too.
const RETRY_WAITS_MS = [500, 1000, 2000, 4000];
// The task being followed survives a visit to another page of the service (the licences)
// and a reload, so the page picks the conversion up again instead of losing it. Before the
// service has named it, the start is kept with the id of the newest task before it.
const FOLLOWED_TASK_KEY = 'kalvoro.followedTask';
// The service lists a task only once it has copied and probed the video: a start whose answer
// was lost is looked for this long after its click, once per gap.
const START_SEARCH_MS = 60000;
const START_SEARCH_GAP_MS = 1000;
const TASKS_SEARCHED = 50;
const NOT_FOUND_TEXT = 'タスクが見つかりません。サービスが再起動された可能性があります。';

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

// The phase while nothing goes wrong: the conversion, or the cancel asked for.
function runningPhase() {
  return following.cancelWanted ? 'キャンセル中' : '変換中';
}

// One status request for the task; failures counts the failed ones just before it.
async function poll(taskId, statusUrl, lastProgress, failures = 0) {
  const asked = Date.now();
  following.pollAbort = new AbortController();
  let reply;
  let failure = null;  // {text, original} of a request to try again
  try {
    reply = await fetchStatus(statusUrl, STATUS_WAIT_MS, following.pollAbort.signal);
  } catch (err) {
    if (taskId !== following.taskId || err.name === 'AbortError') return;
    failure = { text: errorText(err), original: '' };
  }
  if (taskId !== following.taskId) return;
  if (!failure && reply.response.status >= 500) failure = serviceError(reply.response, reply.data);
  if (failure) {
    // A service busy or briefly out of reach does not end the conversion: it is asked again.
    if (failures >= RETRY_WAITS_MS.length) {
      finishWithError('変換の状況を取得できませんでした: ' + failure.text, failure.original);
      return;
    }
    setPhase('状況を取得できません。再試行中');
    following.pollTimer = setTimeout(() => poll(taskId, statusUrl, lastProgress, failures + 1),
      RETRY_WAITS_MS[failures]);
    return;
  }
  if (failures > 0) setPhase(runningPhase());
  const { response, data } = reply;
  if (response.status === 404 && data && data.state === 'NOT_FOUND') {
    finishWithError(NOT_FOUND_TEXT);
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
  setPhase(runningPhase());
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
    finishWithError(NOT_FOUND_TEXT);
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

// The id of the newest task the service lists ("" for none), or null when it cannot tell.
async function newestTaskId() {
  const tasks = await listedTasks(1);
  if (!tasks) return null;
  return tasks.length && typeof tasks[0].task_id === 'string' ? tasks[0].task_id : '';
}

// GET /tasks's list, newest first, or null when the service cannot give it.
async function listedTasks(limit) {
  try {
    const { response, data } = await getJson(`/tasks?limit=${limit}`);
    return response.ok && data && Array.isArray(data.tasks) ? data.tasks : null;
  } catch (err) {
    return null;
  }
}

// The task the service named for this start, followed from now on and kept for a reload.
function followStarted(taskId, statusUrl) {
  setPhase(runningPhase());
  rememberTask({ taskId, statusUrl, outputDir: following.outputDir, startedAt: following.startedAt });
  follow(taskId, statusUrl);
}

// Sends the /convert body and follows the task it starts to a final state.
export async function startTask(body) {
  following.outputDir = body.output_dir;
  clearOutcome();
  setBusy(true);
  // The service copies and probes the video before it answers, which takes a while for a big one.
  startClock('準備中');
  // Should the answer be lost to a reload, the task is found again as the one after this.
  const newestBefore = await newestTaskId();
  rememberTask({ outputDir: body.output_dir, startedAt: following.startedAt, newestBefore });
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
  followStarted(taskId, (typeof data.status_url === 'string' && data.status_url.startsWith('/'))
    ? data.status_url : '/status/' + encodeURIComponent(taskId));
}

// A start kept without its task: looks for the task among the service's newest until it is
// listed or the search is over. Without the newest id from before the start there is nothing
// to tell it by.
async function findStartedTask(start) {
  while (typeof start.newestBefore === 'string' && Date.now() - start.startedAt < START_SEARCH_MS) {
    const tasks = await listedTasks(TASKS_SEARCHED);
    const taskId = tasks && startedTaskId(tasks, start.newestBefore);
    if (taskId) {
      followStarted(taskId, '/status/' + encodeURIComponent(taskId));
      return;
    }
    await new Promise((resolve) => { following.pollTimer = setTimeout(resolve, START_SEARCH_GAP_MS); });
  }
  finishWithError('開始した変換が見つかりませんでした。「最近の変換」を確かめてください。');
}

// Follows the task this tab was following before, or looks for the one it was starting.
function resumeFollowedTask() {
  let task = null;
  try {
    task = JSON.parse(sessionStorage.getItem(FOLLOWED_TASK_KEY) || 'null');
  } catch (err) {
    task = null;
  }
  const known = task && typeof task.taskId === 'string' && typeof task.statusUrl === 'string' &&
    task.statusUrl.startsWith('/');
  const starting = task && task.taskId === undefined && Number.isFinite(task.startedAt);
  if (!known && !starting) {
    rememberTask(null);
    return;
  }
  following.outputDir = typeof task.outputDir === 'string' ? task.outputDir : '';
  setBusy(true);
  if (starting) {
    startClock('準備中', task.startedAt);
    findStartedTask(task);
    return;
  }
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

// Following a conversion on the page: the state machine of following.js driven by the page's
// requests, timers and storage, and rendered into the convert and cancel buttons, the status
// line with its clock, the progress bar and the outcome.
import { errorText, fetchStatus, getJson, postJson, serviceError } from './bridge.js';
import { idle, shown, step } from './following.js';
import { clearOutcome, showFailure, showSuccess } from './outcome.js';
import { STATUS_WAIT_MS } from './service_tables.js';
import { hideProgress, setStatus, showClock, showProgress } from './status.js';

// The task being followed survives a visit to another page of the service (the licences)
// and a reload, so the page picks the conversion up again instead of losing it. Before the
// service has named it, the start is kept with the id of the newest task before it.
const FOLLOWED_TASK_KEY = 'kalvoro.followedTask';

const convertButton = document.getElementById('convert');
const cancelButton = document.getElementById('cancel');
const cancelError = document.getElementById('cancel-error');

let state = idle();
let waitTimer = 0;      // the next status or task-list request
let pollAbort = null;   // the status request in flight
let clockTimer = 0;
let listeners = { finished() {}, started() {} };

export function isBusy() {
  return shown(state).busy;
}

// A reply as following.js takes it.
const replyOf = ({ response, data }) => ({
  status: response.status, ok: response.ok, data, reason: serviceError(response, data),
});

function tick() {
  const { clock } = shown(state);
  if (clock) showClock(`${clock.label}… `, Math.floor((Date.now() - clock.startedAt) / 1000));
}

function render() {
  const view = shown(state);
  convertButton.disabled = view.busy;
  convertButton.setAttribute('aria-busy', view.busy ? 'true' : 'false');
  cancelButton.hidden = !view.busy;
  cancelButton.disabled = view.cancelDisabled;
  cancelError.textContent = view.cancelError;
  cancelError.hidden = !view.cancelError;
  if (view.progress) showProgress(view.progress.fraction, view.progress.secondsLeft);
  else hideProgress();
  if (!view.busy) {
    clearInterval(clockTimer);
    clearTimeout(waitTimer);
    if (pollAbort) pollAbort.abort();
    clockTimer = 0;
    waitTimer = 0;
    pollAbort = null;
    return;
  }
  if (!clockTimer) clockTimer = setInterval(tick, 1000);
  tick();
}

function dispatch(event) {
  const { state: next, effects } = step(state, event);
  state = next;
  render();
  for (const effect of effects) EFFECTS[effect.type](effect);
}

function remember(task) {
  try {
    if (task) sessionStorage.setItem(FOLLOWED_TASK_KEY, JSON.stringify(task));
    else sessionStorage.removeItem(FOLLOWED_TASK_KEY);
  } catch (err) {
    // Storage may be unavailable; following then simply ends with the page.
  }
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

async function askStatus(taskId, statusUrl) {
  const askedAt = Date.now();
  pollAbort = new AbortController();
  try {
    const reply = replyOf(await fetchStatus(statusUrl, STATUS_WAIT_MS, pollAbort.signal));
    dispatch({ type: 'statusAnswered', taskId, reply, askedAt, now: Date.now() });
  } catch (err) {
    if (err.name !== 'AbortError') dispatch({ type: 'statusFailed', taskId, text: errorText(err) });
  }
}

async function askCancel(taskId) {
  try {
    const reply = replyOf(await postJson('/cancel/' + encodeURIComponent(taskId)));
    dispatch({ type: 'cancelAnswered', taskId, reply });
  } catch (err) {
    dispatch({ type: 'cancelFailed', taskId, text: errorText(err) });
  }
}

async function askConvert(body) {
  try {
    const answer = await postJson('/convert', body);
    if (answer.response.status === 202 && answer.data && typeof answer.data.task_id === 'string') {
      listeners.started(answer.data.task_id, body);
    }
    dispatch({ type: 'convertAnswered', reply: replyOf(answer) });
  } catch (err) {
    dispatch({ type: 'convertFailed', text: errorText(err) });
  }
}

const later = (delayMs, run) => {
  clearTimeout(waitTimer);
  waitTimer = setTimeout(run, delayMs);
};

const EFFECTS = {
  'clear-outcome': () => clearOutcome(),
  remember: ({ task }) => remember(task),
  'list-tasks': ({ limit, delayMs }) => later(delayMs, async () => {
    dispatch({ type: 'listed', tasks: await listedTasks(limit), now: Date.now() });
  }),
  convert: ({ body }) => askConvert(body),
  poll: ({ taskId, statusUrl, delayMs }) => later(delayMs, () => askStatus(taskId, statusUrl)),
  cancel: ({ taskId }) => askCancel(taskId),
  status: ({ text, kind, detail }) => setStatus(text, kind, detail),
  finished: () => listeners.finished(),
  'show-success': ({ taskId, data, outputDir }) => showSuccess(taskId, data, outputDir),
  'show-failure': ({ data }) => showFailure(data),
};

// Sends the /convert body and follows the task it starts to a final state.
export function startTask(body) {
  dispatch({ type: 'start', body, now: Date.now() });
}

// finished() after each task followed reaches its end, whichever it is; started(taskId, body)
// once the service has taken a task this page sent. Picks up the task this tab was following,
// if any.
export function initFollow(handlers) {
  listeners = { finished() {}, started() {}, ...handlers };
  cancelButton.addEventListener('click', () => dispatch({ type: 'cancel' }));
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && isBusy() && !event.defaultPrevented) {
      event.preventDefault();
      dispatch({ type: 'cancel' });
    }
  });
  let task = null;
  try {
    task = JSON.parse(sessionStorage.getItem(FOLLOWED_TASK_KEY) || 'null');
  } catch (err) {
    task = null;
  }
  dispatch({ type: 'resume', task, now: Date.now() });
}

// Following a conversion as a state machine: starting it, waiting on its status to a final state,
// cancelling it, and picking the task up again after a reload or a visit to another page. Pure:
// importable without a page. step(state, event) gives the next state and the effects for the
// view to carry out (requests, timers, storage, the outcome); shown(state) is what the view shows.
//
// A service reply reaches step as {status, ok, data, reason}: reason is the service's reason as
// serviceError gives it, {text, original}.
import { CANCELLED_ERROR } from './messages.js';
import { startedTaskId } from './started.js';

// A reply that came at once with nothing new (a service that does not hold the request) is
// followed by the next request only after this gap.
export const UNCHANGED_GAP_MS = 500;
// A status request that gets no answer or a 5xx is tried again after each of these waits in
// turn; the task is given up only when the last one fails too.
export const RETRY_WAITS_MS = [500, 1000, 2000, 4000];
// The service lists a task only once it has copied and probed the video: a start whose answer
// was lost is looked for this long after its click, once per gap.
export const START_SEARCH_MS = 60000;
export const START_SEARCH_GAP_MS = 1000;
export const TASKS_SEARCHED = 50;
export const NOT_FOUND_TEXT = 'タスクが見つかりません。サービスが再起動された可能性があります。';
export const LOST_START_TEXT = '開始した変換が見つかりませんでした。「最近の変換」を確かめてください。';

const PREPARING = '準備中';
const RUNNING = '変換中';
const CANCELLING = 'キャンセル中';
const RETRYING = '状況を取得できません。再試行中';

// Nothing followed: the state a page starts in, and returns to at each end.
export function idle() {
  return {
    stage: 'idle',        // 'idle', 'preparing' (the POST), 'searching' (a lost start), 'following'
    body: null,           // the /convert body while preparing
    taskId: '',           // "" until the service names the task
    statusUrl: '',
    outputDir: '',        // output_dir of the task followed
    startedAt: 0,         // ms since the epoch, the click
    newestBefore: null,   // the newest task id before the start ("" for none, null unknown)
    phase: '',            // what the clock is counting
    cancelWanted: false,
    cancelError: '',
    progress: null,       // {fraction, secondsLeft}, once the service reports
    lastProgress: undefined,
    failures: 0,          // status requests failed in a row
  };
}

const status = (text, kind = '', detail = '') => ({ type: 'status', text, kind, detail });
const runningPhase = (state) => (state.cancelWanted ? CANCELLING : RUNNING);
const named = (state, taskId) => state.stage === 'following' && taskId === state.taskId;
const statusUrlOf = (taskId) => '/status/' + encodeURIComponent(taskId);

// What the view shows: the buttons, the clock's label and start, the progress bar.
export function shown(state) {
  const busy = state.stage !== 'idle';
  return {
    busy,
    cancelDisabled: busy && state.cancelWanted,
    cancelError: state.cancelError,
    clock: busy ? { label: state.phase, startedAt: state.startedAt } : null,
    progress: busy ? state.progress : null,
  };
}

// The end of following, with what the status line says and then what else (the outcome).
function end(statusEffect, ...after) {
  return { state: idle(), effects: [{ type: 'remember', task: null }, statusEffect, ...after] };
}

function endWithError(text, detail = '') {
  return end(status(text, 'error', detail), { type: 'finished' });
}

// A final status reply of the task followed.
function finish(state, data) {
  if (data.state === 'SUCCESS') {
    return end(status('変換が終わりました。', 'done'), { type: 'finished' },
      { type: 'show-success', taskId: state.taskId, data, outputDir: state.outputDir });
  }
  if (data.error === CANCELLED_ERROR) return end(status(CANCELLED_ERROR), { type: 'finished' });
  return end(status('変換に失敗しました。', 'error'), { type: 'show-failure', data }, { type: 'finished' });
}

// The task the service named for this start, followed from now on and kept for a reload.
function followStarted(state, taskId, statusUrl) {
  const next = { ...state, stage: 'following', taskId, statusUrl, failures: 0, lastProgress: undefined };
  next.phase = runningPhase(next);
  const effects = [{ type: 'remember',
    task: { taskId, statusUrl, outputDir: state.outputDir, startedAt: state.startedAt } }];
  if (state.cancelWanted) effects.push({ type: 'cancel', taskId });
  effects.push({ type: 'poll', taskId, statusUrl, delayMs: 0 });
  return { state: next, effects };
}

function statusFailed(state, { text, original }) {
  if (state.failures >= RETRY_WAITS_MS.length) {
    return endWithError('変換の状況を取得できませんでした: ' + text, original);
  }
  return {
    state: { ...state, phase: RETRYING, failures: state.failures + 1 },
    effects: [{ type: 'poll', taskId: state.taskId, statusUrl: state.statusUrl,
      delayMs: RETRY_WAITS_MS[state.failures] }],
  };
}

function statusAnswered(state, { reply, askedAt, now }) {
  if (reply.status >= 500) return statusFailed(state, reply.reason);
  const { data } = reply;
  const calm = { ...state, failures: 0, phase: runningPhase(state) };
  if (reply.status === 404 && data && data.state === 'NOT_FOUND') return endWithError(NOT_FOUND_TEXT);
  if (!reply.ok || !data) return endWithError(reply.reason.text, reply.reason.original);
  if (data.state === 'SUCCESS' || data.state === 'FAILURE') return finish(state, data);
  if (data.state !== 'PENDING') return endWithError(`不明な状態です: ${String(data.state)}`);
  const fraction = Number.isFinite(data.progress) ? data.progress : null;
  const secondsLeft = Number.isFinite(data.eta_seconds) ? data.eta_seconds : null;
  const gap = fraction !== state.lastProgress ? 0 : Math.max(0, UNCHANGED_GAP_MS - (now - askedAt));
  return {
    state: { ...calm, progress: { fraction, secondsLeft }, lastProgress: fraction },
    effects: [{ type: 'poll', taskId: state.taskId, statusUrl: state.statusUrl, delayMs: gap }],
  };
}

function cancelAnswered(state, { reply }) {
  const { data } = reply;
  if (reply.ok && data && data.state === 'FAILURE') return finish(state, data);
  if (reply.status === 404 && data && data.state === 'NOT_FOUND') return endWithError(NOT_FOUND_TEXT);
  // 409: the task ended meanwhile, and its status reply is on its way.
  if (reply.status === 409) return { state, effects: [] };
  return cancelFailed(state, reply.reason.text);
}

function cancelFailed(state, text) {
  return {
    state: { ...state, cancelWanted: false, cancelError: 'キャンセルできませんでした: ' + text, phase: RUNNING },
    effects: [],
  };
}

// A lost start is looked for while its search lasts; listed: GET /tasks's list, or null.
function search(state, now, listed) {
  if (listed) {
    const taskId = startedTaskId(listed, state.newestBefore);
    if (taskId) return followStarted(state, taskId, statusUrlOf(taskId));
  }
  if (typeof state.newestBefore !== 'string' || now - state.startedAt >= START_SEARCH_MS) {
    return endWithError(LOST_START_TEXT);
  }
  return { state, effects: [{ type: 'list-tasks', limit: TASKS_SEARCHED,
    delayMs: listed === undefined ? 0 : START_SEARCH_GAP_MS }] };
}

// The task a tab was following before (as remember kept it), or the start it was making.
function resume(state, { task, now }) {
  const known = task && typeof task.taskId === 'string' && typeof task.statusUrl === 'string' &&
    task.statusUrl.startsWith('/');
  const starting = task && task.taskId === undefined && Number.isFinite(task.startedAt);
  if (!known && !starting) return { state: idle(), effects: [{ type: 'remember', task: null }] };
  const base = { ...idle(), outputDir: typeof task.outputDir === 'string' ? task.outputDir : '' };
  if (starting) {
    const newestBefore = typeof task.newestBefore === 'string' ? task.newestBefore : null;
    return search({ ...base, stage: 'searching', phase: PREPARING, startedAt: task.startedAt,
      newestBefore }, now, undefined);
  }
  const startedAt = Number.isFinite(task.startedAt) ? task.startedAt : now;
  return followStarted({ ...base, startedAt }, task.taskId, task.statusUrl);
}

const EVENTS = {
  // The user's start with its /convert body; the newest task is asked for first, so that the
  // task is found again should the answer be lost to a reload.
  start(state, { body, now }) {
    if (state.stage !== 'idle') return { state, effects: [] };
    return {
      state: { ...idle(), stage: 'preparing', body, outputDir: body.output_dir, startedAt: now,
        phase: PREPARING },
      effects: [{ type: 'clear-outcome' }, { type: 'list-tasks', limit: 1, delayMs: 0 }],
    };
  },
  // GET /tasks answered (tasks null when it could not tell).
  listed(state, { tasks, now }) {
    if (state.stage === 'searching') return search(state, now, tasks);
    if (state.stage !== 'preparing' || !state.body) return { state, effects: [] };
    let newestBefore = null;
    if (tasks) newestBefore = tasks.length && typeof tasks[0].task_id === 'string' ? tasks[0].task_id : '';
    return {
      state: { ...state, body: null, newestBefore },
      effects: [
        { type: 'remember', task: { outputDir: state.outputDir, startedAt: state.startedAt, newestBefore } },
        { type: 'convert', body: state.body },
      ],
    };
  },
  convertFailed(state, { text }) {
    return state.stage === 'preparing' ? endWithError('サービスに接続できませんでした: ' + text)
      : { state, effects: [] };
  },
  convertAnswered(state, { reply }) {
    if (state.stage !== 'preparing') return { state, effects: [] };
    const { data } = reply;
    if (reply.status !== 202 || !data || typeof data.task_id !== 'string') {
      return endWithError('変換を開始できませんでした: ' + reply.reason.text, reply.reason.original);
    }
    const statusUrl = typeof data.status_url === 'string' && data.status_url.startsWith('/')
      ? data.status_url : statusUrlOf(data.task_id);
    return followStarted(state, data.task_id, statusUrl);
  },
  statusAnswered(state, event) {
    return named(state, event.taskId) ? statusAnswered(state, event) : { state, effects: [] };
  },
  // A status request that got no answer (an aborted one is no event).
  statusFailed(state, { taskId, text }) {
    return named(state, taskId) ? statusFailed(state, { text, original: '' }) : { state, effects: [] };
  },
  // Asks the service to stop the task; before the service has named it, as soon as it does.
  cancel(state) {
    if (state.stage === 'idle' || state.cancelWanted) return { state, effects: [] };
    const next = { ...state, cancelWanted: true, cancelError: '', phase: CANCELLING };
    return { state: next, effects: state.taskId ? [{ type: 'cancel', taskId: state.taskId }] : [] };
  },
  cancelAnswered(state, event) {
    return named(state, event.taskId) ? cancelAnswered(state, event) : { state, effects: [] };
  },
  cancelFailed(state, { taskId, text }) {
    return named(state, taskId) ? cancelFailed(state, text) : { state, effects: [] };
  },
  resume,
};

// The next state and its effects for event ({type, ...}).
export function step(state, event) {
  const handle = EVENTS[event.type];
  if (!handle) throw new Error('unknown event: ' + event.type);
  return handle(state, event);
}

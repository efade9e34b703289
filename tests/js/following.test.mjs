// Following a task as a state machine: a start to each of its ends, the status requests with
// their gaps and retries, cancelling before and after the service names the task, and the task
// picked up again after a reload. Replies are given as following.js takes them.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  LOST_START_TEXT, NOT_FOUND_TEXT, RETRY_WAITS_MS, START_SEARCH_MS, idle, shown, step,
} from '../../desktop_app/static/js/following.js';
import { CANCELLED_ERROR } from '../../desktop_app/static/js/messages.js';

const ID = 'b3a1c2d4-0000-4000-8000-000000000001';
const BODY = { input_path: '/v/clip.mp4', output_dir: '/out' };
const T0 = 1_000_000;

const reply = (status, data, reason = { text: `HTTP ${status}`, original: '' }) =>
  ({ status, ok: status >= 200 && status < 300, data, reason });
const pending = (progress, eta) => reply(200, { state: 'PENDING', progress, eta_seconds: eta });

// Runs events from state; gives the last state and every effect, in order.
function run(events, state = idle()) {
  const effects = [];
  for (const event of events) {
    const next = step(state, event);
    state = next.state;
    effects.push(...next.effects);
  }
  return { state, effects };
}

const types = (effects) => effects.map((e) => e.type);
const lastOf = (effects, type) => effects.filter((e) => e.type === type).at(-1);

// A start the service has named, its first status request asked.
const STARTED = [
  { type: 'start', body: BODY, now: T0 },
  { type: 'listed', tasks: [{ task_id: 'older' }], now: T0 + 10 },
  { type: 'convertAnswered', reply: reply(202, { task_id: ID, status_url: `/status/${ID}` }) },
];
const answer = (r, askedAt = T0 + 100, now = T0 + 100) =>
  ({ type: 'statusAnswered', taskId: ID, reply: r, askedAt, now });

describe('a start', () => {
  it('asks for the newest task, keeps the start, converts and follows the task it names', () => {
    const { state, effects } = run(STARTED);
    assert.deepEqual(effects, [
      { type: 'clear-outcome' },
      { type: 'list-tasks', limit: 1, delayMs: 0 },
      { type: 'remember', task: { outputDir: '/out', startedAt: T0, newestBefore: 'older' } },
      { type: 'convert', body: BODY },
      { type: 'remember', task: { taskId: ID, statusUrl: `/status/${ID}`, outputDir: '/out', startedAt: T0 } },
      { type: 'poll', taskId: ID, statusUrl: `/status/${ID}`, delayMs: 0 },
    ]);
    assert.deepEqual(shown(state), {
      busy: true, cancelDisabled: false, cancelError: '', clock: { label: '変換中', startedAt: T0 }, progress: null,
    });
  });

  it('keeps what the newest task list tells: an id, none ("") or nothing known (null)', () => {
    const cases = [[[{ task_id: 'x' }], 'x'], [[], ''], [null, null], [[{ task_id: 7 }], '']];
    for (const [tasks, want] of cases) {
      const { effects } = run([STARTED[0], { type: 'listed', tasks, now: T0 }]);
      assert.equal(lastOf(effects, 'remember').task.newestBefore, want, JSON.stringify(tasks));
    }
  });

  it('takes the status URL the service gives only when it is a path of its own', () => {
    const cases = [[`/status/${ID}?x=1`, `/status/${ID}?x=1`], ['http://elsewhere/', `/status/${ID}`],
      [undefined, `/status/${ID}`]];
    for (const [given, want] of cases) {
      const { effects } = run([...STARTED.slice(0, 2),
        { type: 'convertAnswered', reply: reply(202, { task_id: ID, status_url: given }) }]);
      assert.equal(lastOf(effects, 'poll').statusUrl, want, String(given));
    }
  });

  it('ends with the reason when the service refuses or cannot be reached', () => {
    const refused = { text: '動画ファイルが見つかりません。', original: 'Input file not found' };
    const cases = [
      { event: { type: 'convertAnswered', reply: reply(400, { error: 'x' }, refused) },
        status: { text: '変換を開始できませんでした: 動画ファイルが見つかりません。', detail: 'Input file not found' } },
      { event: { type: 'convertAnswered', reply: reply(202, { task: ID }) },
        status: { text: '変換を開始できませんでした: HTTP 202', detail: '' } },
      { event: { type: 'convertFailed', text: 'Failed to fetch' },
        status: { text: 'サービスに接続できませんでした: Failed to fetch', detail: '' } },
    ];
    for (const c of cases) {
      const { state, effects } = run([...STARTED.slice(0, 2), c.event]);
      assert.deepEqual(effects.slice(-3), [{ type: 'remember', task: null },
        { type: 'status', kind: 'error', ...c.status }, { type: 'finished' }], c.status.text);
      assert.equal(shown(state).busy, false);
    }
  });

  it('is not made twice while one is followed', () => {
    const { state } = run(STARTED);
    assert.deepEqual(step(state, { type: 'start', body: BODY, now: T0 + 5 }), { state, effects: [] });
  });
});

describe('the status', () => {
  it('shows the progress and asks again at once on a change, after a gap when nothing changed', () => {
    const { state, effects } = run([...STARTED, answer(pending(0.25, 12), T0 + 100, T0 + 200),
      answer(pending(0.25, 11), T0 + 200, T0 + 350), answer(pending(0.25, 11), T0 + 350, T0 + 2000)]);
    assert.deepEqual(effects.filter((e) => e.type === 'poll').map((e) => e.delayMs), [0, 0, 350, 0]);
    assert.deepEqual(shown(state).progress, { fraction: 0.25, secondsLeft: 11 });
    // A service that reports no figures: the bar without a value, the time left not known.
    assert.deepEqual(shown(run([...STARTED, answer(pending(undefined, 'soon'))]).state).progress,
      { fraction: null, secondsLeft: null });
  });

  it('ends with the outcome of a final state, the status line first', () => {
    const success = { state: 'SUCCESS', output_path: 'outputs/clip.gif' };
    const failure = { state: 'FAILURE', error: '変換エラー (FFmpeg)' };
    const cases = [
      { data: success, effects: [{ type: 'status', text: '変換が終わりました。', kind: 'done', detail: '' },
        { type: 'finished' }, { type: 'show-success', taskId: ID, data: success, outputDir: '/out' }] },
      { data: failure, effects: [{ type: 'status', text: '変換に失敗しました。', kind: 'error', detail: '' },
        { type: 'show-failure', data: failure }, { type: 'finished' }] },
      { data: { state: 'FAILURE', error: CANCELLED_ERROR },
        effects: [{ type: 'status', text: CANCELLED_ERROR, kind: '', detail: '' }, { type: 'finished' }] },
    ];
    for (const c of cases) {
      const { state, effects } = run([...STARTED, answer(reply(200, c.data))]);
      assert.deepEqual(effects.slice(STARTED_EFFECTS), [{ type: 'remember', task: null }, ...c.effects],
        JSON.stringify(c.data));
      assert.deepEqual(state, idle());
    }
  });

  it('ends with what went wrong for a reply it cannot follow', () => {
    const cases = [
      [reply(404, { state: 'NOT_FOUND' }), NOT_FOUND_TEXT],
      [reply(200, { state: 'QUEUED' }), '不明な状態です: QUEUED'],
      [reply(403, { error: 'Forbidden' }, { text: 'この操作は許可されていません。', original: 'Forbidden' }),
        'この操作は許可されていません。'],
      [reply(200, null), 'HTTP 200'],
    ];
    for (const [r, text] of cases) {
      const { effects } = run([...STARTED, answer(r)]);
      assert.equal(lastOf(effects, 'status').text, text, JSON.stringify(r));
      assert.equal(types(effects).at(-1), 'finished');
    }
  });

  it('asks again after each failed request in turn, and gives up only after the last wait', () => {
    const failed = { type: 'statusFailed', taskId: ID, text: 'NetworkError' };
    const busy = answer(reply(503, null, { text: 'HTTP 503', original: '' }));
    let { state, effects } = run([...STARTED, failed, busy, failed, busy]);
    assert.deepEqual(effects.slice(STARTED_EFFECTS).map((e) => e.delayMs), RETRY_WAITS_MS);
    assert.equal(shown(state).clock.label, '状況を取得できません。再試行中');
    ({ state, effects } = run([busy], state));
    assert.deepEqual(effects.at(-2), { type: 'status', text: '変換の状況を取得できませんでした: HTTP 503',
      kind: 'error', detail: '' });
    // An answer between the failures starts the count again and names the conversion anew.
    ({ state } = run([...STARTED, failed, failed, answer(pending(0.5, 3)), failed, failed, failed, failed]));
    assert.equal(shown(state).busy, true);
    ({ state } = run([...STARTED, failed, answer(pending(0.5, 3))]));
    assert.equal(shown(state).clock.label, '変換中');
  });

  it('drops replies for another task', () => {
    const { state } = run(STARTED);
    for (const event of [
      { ...answer(reply(200, { state: 'SUCCESS' })), taskId: 'other' },
      { type: 'statusFailed', taskId: 'other', text: 'x' },
      { type: 'cancelAnswered', taskId: 'other', reply: reply(200, { state: 'FAILURE' }) },
    ]) {
      assert.deepEqual(step(state, event), { state, effects: [] }, event.type);
    }
    assert.deepEqual(step(idle(), answer(reply(200, { state: 'SUCCESS' }))), { state: idle(), effects: [] });
  });
});

const STARTED_EFFECTS = run(STARTED).effects.length;

describe('cancelling', () => {
  const cancelled = reply(200, { state: 'FAILURE', error: CANCELLED_ERROR });

  it('asks the service at once for a named task and ends with its answer', () => {
    const { state, effects } = run([...STARTED, { type: 'cancel' }]);
    assert.deepEqual(effects.at(-1), { type: 'cancel', taskId: ID });
    assert.deepEqual(shown(state), { ...shown(state), cancelDisabled: true, clock: { label: 'キャンセル中', startedAt: T0 } });
    assert.deepEqual(run([{ type: 'cancel' }], state).effects, [], 'a second press');
    const end = run([{ type: 'cancelAnswered', taskId: ID, reply: cancelled }], state);
    assert.equal(lastOf(end.effects, 'status').text, CANCELLED_ERROR);
  });

  it('asks as soon as the service names a task it is still preparing', () => {
    const { state, effects } = run([STARTED[0], { type: 'cancel' }, ...STARTED.slice(1)]);
    assert.equal(shown(state).clock.label, 'キャンセル中');
    assert.deepEqual(types(effects).slice(-3), ['remember', 'cancel', 'poll']);
    assert.deepEqual(run([{ type: 'cancel' }]).effects, [], 'nothing to cancel when idle');
  });

  it('waits for the status after a 409, and says why it failed otherwise, ready to try again', () => {
    const { state } = run([...STARTED, { type: 'cancel' }]);
    assert.deepEqual(step(state, { type: 'cancelAnswered', taskId: ID, reply: reply(409, null) }), { state, effects: [] });
    const cases = [
      [{ type: 'cancelFailed', taskId: ID, text: 'Failed to fetch' }, 'キャンセルできませんでした: Failed to fetch'],
      [{ type: 'cancelAnswered', taskId: ID, reply: reply(500, null, { text: 'サーバーから予期しない応答がありました（HTTP 500）。', original: '' }) },
        'キャンセルできませんでした: サーバーから予期しない応答がありました（HTTP 500）。'],
    ];
    for (const [event, text] of cases) {
      const after = run([event], state).state;
      assert.deepEqual(shown(after), { ...shown(after), cancelDisabled: false, cancelError: text,
        clock: { label: '変換中', startedAt: T0 } }, text);
      assert.deepEqual(types(run([{ type: 'cancel' }], after).effects), ['cancel']);
      assert.equal(shown(run([{ type: 'cancel' }], after).state).cancelError, '');
    }
    const gone = run([{ type: 'cancelAnswered', taskId: ID, reply: reply(404, { state: 'NOT_FOUND' }) }], state);
    assert.equal(lastOf(gone.effects, 'status').text, NOT_FOUND_TEXT);
  });
});

describe('after a reload', () => {
  const resume = (task, now = T0 + 5000) => run([{ type: 'resume', task, now }]);

  it('follows the task it followed, its clock from the click', () => {
    const { state, effects } = resume({ taskId: ID, statusUrl: `/status/${ID}`, outputDir: '/out', startedAt: T0 });
    assert.deepEqual(lastOf(effects, 'poll'), { type: 'poll', taskId: ID, statusUrl: `/status/${ID}`, delayMs: 0 });
    assert.deepEqual(shown(state).clock, { label: '変換中', startedAt: T0 });
    assert.equal(resume({ taskId: ID, statusUrl: `/status/${ID}` }).state.startedAt, T0 + 5000);
  });

  it('forgets what it cannot follow', () => {
    for (const task of [null, 'x', { taskId: ID, statusUrl: 'http://elsewhere/' }, { taskId: ID },
      { outputDir: '/out' }, { taskId: 5, statusUrl: '/status/5' }]) {
      assert.deepEqual(resume(task), { state: idle(), effects: [{ type: 'remember', task: null }] },
        JSON.stringify(task));
    }
  });

  it('looks for a start whose answer was lost among the newest tasks while its search lasts', () => {
    const start = { outputDir: '/out', startedAt: T0, newestBefore: 'older' };
    let { state, effects } = resume(start);
    assert.deepEqual(effects, [{ type: 'list-tasks', limit: 50, delayMs: 0 }]);
    assert.deepEqual(shown(state).clock, { label: '準備中', startedAt: T0 });
    // Not listed yet, then the service cannot say: asked again after the gap.
    for (const tasks of [[{ task_id: 'older' }], null]) {
      ({ state, effects } = run([{ type: 'listed', tasks, now: T0 + 6000 }], state));
      assert.deepEqual(effects, [{ type: 'list-tasks', limit: 50, delayMs: 1000 }], JSON.stringify(tasks));
    }
    const found = run([{ type: 'listed', tasks: [{ task_id: ID }, { task_id: 'older' }], now: T0 + 7000 }], state);
    assert.deepEqual(lastOf(found.effects, 'poll'), { type: 'poll', taskId: ID, statusUrl: `/status/${ID}`, delayMs: 0 });
    assert.equal(lastOf(found.effects, 'remember').task.taskId, ID);

    const late = run([{ type: 'listed', tasks: [{ task_id: 'older' }], now: T0 + START_SEARCH_MS }], state);
    assert.equal(lastOf(late.effects, 'status').text, LOST_START_TEXT);
    // Without the newest id from before the start there is nothing to tell it by.
    assert.equal(lastOf(resume({ ...start, newestBefore: null }).effects, 'status').text, LOST_START_TEXT);
  });
});

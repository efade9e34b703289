// Only the newest input is worked on and only its answer counts: quiet time, aborts, stale answers.
import { describe, it, beforeEach, afterEach, mock } from 'node:test';
import assert from 'node:assert/strict';
import { latestOnly } from '../../desktop_app/static/js/latest.js';

// A work function whose calls the test answers by hand, in any order.
function controlledWork() {
  const calls = [];
  const work = (input, signal) => new Promise((resolve, reject) => {
    calls.push({ input, signal, resolve, reject });
  });
  return { calls, work };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

describe('latestOnly', () => {
  let answers;
  let failures;
  let runner;
  let calls;

  beforeEach(() => {
    mock.timers.enable({ apis: ['setTimeout'] });
    answers = [];
    failures = [];
    const controlled = controlledWork();
    calls = controlled.calls;
    runner = latestOnly(controlled.work, {
      delayMs: 300,
      onAnswer: (a) => answers.push(a),
      onFailure: (e) => failures.push(e.message),
    });
  });
  afterEach(() => mock.timers.reset());

  it('waits for quiet, then works on the newest input once', async () => {
    runner.schedule('a');
    mock.timers.tick(200);
    runner.schedule('b');
    mock.timers.tick(299);
    assert.equal(calls.length, 0, 'started before the inputs were quiet');
    mock.timers.tick(1);
    assert.deepEqual(calls.map((c) => c.input), ['b']);
    calls[0].resolve('answer b');
    await settle();
    assert.deepEqual(answers, ['answer b']);
  });

  it('aborts the call in flight for a newer input and drops its late answer', async () => {
    runner.schedule('a');
    mock.timers.tick(300);
    runner.schedule('b');
    assert.equal(calls[0].signal.aborted, true);
    mock.timers.tick(300);
    // The old call answers after the new one started, and again after the new one answered.
    calls[0].resolve('stale a');
    await settle();
    calls[1].resolve('answer b');
    await settle();
    assert.deepEqual(answers, ['answer b']);
    assert.equal(calls[1].signal.aborted, false);
  });

  it('can still abort the newest call after an older one answers late', async () => {
    runner.schedule('a');
    mock.timers.tick(300);
    runner.schedule('b');
    mock.timers.tick(300);
    calls[0].resolve('late a');
    await settle();
    runner.schedule('c');
    assert.equal(calls[1].signal.aborted, true, 'the call for b goes on beside the newer input');
    runner.cancel();
    calls[1].resolve('late b');
    await settle();
    assert.deepEqual(answers, []);
  });

  it('reports the newest failure only, and none for an aborted call', async () => {
    runner.schedule('a');
    mock.timers.tick(300);
    runner.schedule('b');
    calls[0].reject(new Error('aborted a'));
    mock.timers.tick(300);
    calls[1].reject(new Error('b failed'));
    await settle();
    assert.deepEqual(failures, ['b failed']);
    assert.deepEqual(answers, []);
  });

  it('reports nothing after cancel, neither the waiting input nor the call in flight', async () => {
    runner.schedule('a');
    mock.timers.tick(300);
    runner.schedule('b');
    runner.cancel();
    mock.timers.tick(1000);
    assert.equal(calls.length, 1);
    assert.equal(calls[0].signal.aborted, true);
    calls[0].resolve('late a');
    await settle();
    assert.deepEqual(answers, []);
    // Still usable afterwards.
    runner.schedule('c');
    mock.timers.tick(300);
    calls[1].resolve('answer c');
    await settle();
    assert.deepEqual(answers, ['answer c']);
  });
});

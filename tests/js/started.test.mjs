// Finding the task a start made among GET /tasks's list after its answer was lost.
import { it } from 'node:test';
import assert from 'node:assert/strict';
import { startedTaskId } from '../../desktop_app/static/js/started.js';

const listed = (...ids) => ids.map((task_id) => ({ task_id, state: 'PENDING' }));

it('takes the oldest task listed above the one newest before the start', () => {
  const cases = [
    { input: 'one new task', tasks: listed('new', 'old'), before: 'old', want: 'new' },
    // Another tab's start that came later is newer still.
    { input: 'two new tasks', tasks: listed('later', 'mine', 'old', 'older'), before: 'old', want: 'mine' },
    { input: 'none new yet', tasks: listed('old', 'older'), before: 'old', want: null },
    { input: 'no task before', tasks: listed('later', 'mine'), before: '', want: 'mine' },
    { input: 'no task at all', tasks: [], before: '', want: null },
    { input: 'the one before no longer listed', tasks: listed('a', 'b'), before: 'gone', want: null },
    { input: 'an entry without an id', tasks: [{ state: 'PENDING' }, ...listed('old')], before: 'old', want: null },
  ];
  for (const c of cases) assert.equal(startedTaskId(c.tasks, c.before), c.want, c.input);
});

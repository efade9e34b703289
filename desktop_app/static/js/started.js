// Which of the service's tasks a start made, when its answer never reached the page (a reload
// or a visit to the licences while the service still prepared). Pure: importable without a page.

// The id of the task the start made, from GET /tasks's list (newest first), given the id that
// was newest before the start ("" when the service had none): the oldest of the tasks listed
// before that id, as the one that came nearest after the start, or null when there is none yet
// or that id is no longer listed (nothing can be told apart then).
export function startedTaskId(tasks, newestBefore) {
  const ids = tasks.map((task) => (task && typeof task.task_id === 'string' ? task.task_id : ''));
  const known = newestBefore === '' ? ids.length : ids.indexOf(newestBefore);
  if (known <= 0) return null;
  return ids[known - 1] || null;
}

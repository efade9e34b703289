// Asking the service again and again while the user types, keeping only the newest answer.
// Pure: importable without a page; timers come from the global object.

// Calls work(input, signal) once the inputs have been quiet for delayMs, one call at a time:
// a newer input aborts the call in flight, and only the newest call's answer (or failure)
// reaches onAnswer(answer) or onFailure(err). An aborted call reports nothing.
export function latestOnly(work, { delayMs, onAnswer, onFailure }) {
  let timer = null;
  let controller = null;
  let generation = 0;

  function abortInFlight() {
    if (controller) controller.abort();
    controller = null;
  }

  async function run(input, mine) {
    controller = new AbortController();
    const { signal } = controller;
    try {
      const answer = await work(input, signal);
      if (mine === generation && !signal.aborted) onAnswer(answer);
    } catch (err) {
      if (mine === generation && !signal.aborted) onFailure(err);
    } finally {
      if (mine === generation) controller = null;
    }
  }

  return {
    // Takes input as the newest; work starts after delayMs without another.
    schedule(input) {
      const mine = ++generation;
      clearTimeout(timer);
      abortInFlight();
      timer = setTimeout(() => {
        timer = null;
        run(input, mine);
      }, delayMs);
    },
    // Drops the waiting input and the call in flight; nothing is reported for either.
    cancel() {
      ++generation;
      clearTimeout(timer);
      timer = null;
      abortInFlight();
    },
  };
}

// The status line beside the convert button: a message, or a phase with its running seconds.

const status = document.getElementById('status');
const statusText = document.getElementById('status-text');
const spinner = document.getElementById('spinner');

// The seconds are hidden from assistive technology: in the live region they would be
// announced anew every second.
const clock = document.createElement('span');
clock.setAttribute('aria-hidden', 'true');

// kind: "busy" (with the spinner), "error", "done", or none.
export function setStatus(text, kind) {
  statusText.textContent = text;
  status.classList.toggle('error', kind === 'error');
  status.classList.toggle('done', kind === 'done');
  spinner.hidden = kind !== 'busy';
}

// "label 12秒" with the spinner; the label is written anew only when it changes.
export function showClock(label, seconds) {
  if (clock.parentNode !== statusText || statusText.firstChild.nodeValue !== label) {
    setStatus(label, 'busy');
    statusText.append(clock);
  }
  clock.textContent = `${seconds}秒`;
}

// The status line beside the convert button: a message, or a phase with its running seconds;
// and while a task runs, its progress bar with the time left.
import { percent, timeLeftText } from './format.js';

const status = document.getElementById('status');
const statusText = document.getElementById('status-text');
const spinner = document.getElementById('spinner');
const progressBox = document.getElementById('progress-box');
const progress = document.getElementById('progress');
const progressText = document.getElementById('progress-text');

// The seconds are hidden from assistive technology: in the live region they would be
// announced anew every second.
const clock = document.createElement('span');
clock.setAttribute('aria-hidden', 'true');

// The line wraps rather than clipping; the tooltip holds the whole text all the same, with the
// service's English original (detail) when the text is a translation of it. It sits on the
// text, not on the live region, whose name it would become.
function showTitle(text, detail) {
  statusText.title = detail ? `${text}\n${detail}` : text;
}

// kind: "busy" (with the spinner), "error", "done", or none; detail goes to the tooltip only.
export function setStatus(text, kind, detail = '') {
  statusText.textContent = text;
  status.classList.toggle('error', kind === 'error');
  status.classList.toggle('done', kind === 'done');
  spinner.hidden = kind !== 'busy';
  showTitle(text, detail);
}

// "label 12秒" with the spinner; the label is written anew only when it changes.
export function showClock(label, seconds) {
  if (clock.parentNode !== statusText || statusText.firstChild.nodeValue !== label) {
    setStatus(label, 'busy');
    statusText.append(clock);
  }
  clock.textContent = `${seconds}秒`;
}

// The bar at fraction (0 to 1; null before the service reports any) with the time left
// (seconds, or null while the service cannot tell).
export function showProgress(fraction, secondsLeft) {
  const value = fraction === null ? 0 : percent(fraction);
  const left = timeLeftText(secondsLeft);
  progress.value = value;
  progress.setAttribute('aria-valuetext', `${value}%、${left}`);
  progressText.textContent = `${value}% ・ ${left}`;
  progressBox.hidden = false;
}

export function hideProgress() {
  progressBox.hidden = true;
  progress.value = 0;
  progressText.textContent = '';
}

// The rules for the form's numbers: reading a number field, the start and end of the stretch,
// the whole-number settings, and the length the stretch gives. Pure: importable without a page.
import { formatSeconds } from './format.js';

// A number field read as {bad}, {empty} or {value}; a value the browser could not parse shows
// up as validity.badInput.
export function readNumber(field) {
  if (field.validity.badInput) return { bad: true };
  const text = field.value.trim();
  if (text === '') return { empty: true };
  const value = Number(text);
  return Number.isFinite(value) ? { value } : { bad: true };
}

// The start in seconds (empty = 0) as {value}, or {error}; duration is NaN while unknown.
export function checkStart(start, duration) {
  if (start.bad) return { error: '開始には数値（秒）を入力してください。' };
  if (!start.empty && start.value < 0) return { error: '開始は 0 以上にしてください。' };
  const value = start.empty ? 0 : start.value;
  if (Number.isFinite(duration) && value >= duration) {
    return { error: `開始は動画の長さ（${formatSeconds(duration)}）より前にしてください。` };
  }
  return { value };
}

// The end as the text /convert takes ("" = the video's end) as {value}, or {error};
// startValue is null when the start itself is at fault.
export function checkEnd(end, startValue) {
  if (end.bad) return { error: '終了には数値（秒）を入力するか、空欄にしてください。' };
  if (!end.empty && startValue !== null && end.value <= startValue) {
    return { error: '終了は開始より後にしてください。' };
  }
  return { value: end.empty ? '' : String(end.value) };
}

// A whole number within [low, high] as {value}, or {error} naming the setting.
export function checkInteger(read, [low, high], what) {
  if (read.bad || read.empty || !Number.isInteger(read.value) || read.value < low || read.value > high) {
    return { error: `${what}は ${low}〜${high} の整数で入力してください。` };
  }
  return { value: read.value };
}

// The stretch's length as shown beside it; the end is cut to the video once its length is known.
export function clipLengthText(start, end, duration) {
  const known = Number.isFinite(duration);
  const startValue = start.empty ? 0 : start.value;
  if (start.bad || end.bad || !(startValue >= 0)) return '—';
  if (end.empty) {
    if (!known) return '動画の終わりまで';
    const length = duration - startValue;
    return length > 0 ? `${formatSeconds(length)}（動画の終わりまで）` : '—';
  }
  const length = (known ? Math.min(end.value, duration) : end.value) - startValue;
  return length > 0 ? formatSeconds(length) : '—';
}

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
// startValue is the start in seconds, also when it is out of range, and null when the start
// is no number at all.
export function checkEnd(end, startValue) {
  if (end.bad) return { error: '終了には数値（秒）を入力するか、空欄にしてください。' };
  if (!end.empty && startValue !== null && end.value <= startValue) {
    return { error: '終了は開始より後にしてください。' };
  }
  return { value: end.empty ? '' : String(end.value) };
}

// The start in seconds as checkEnd compares it: 0 for an empty field, null for a bad one.
export function startSeconds(start) {
  if (start.bad) return null;
  return start.empty ? 0 : start.value;
}

// A whole number within [low, high] as {value}, or {error} naming the setting.
export function checkInteger(read, [low, high], what) {
  if (read.bad || read.empty || !Number.isInteger(read.value) || read.value < low || read.value > high) {
    return { error: `${what}は ${low}〜${high} の整数で入力してください。` };
  }
  return { value: read.value };
}

// The stretch's length as shown beside it, or "—" with the reason there is none; the end is
// cut to the video once its length is known.
export function clipLengthText(start, end, duration) {
  const known = Number.isFinite(duration);
  const startValue = startSeconds(start);
  const none = (why) => `—（${why}）`;
  if (startValue === null || end.bad) return none('数値を入力してください');
  if (startValue < 0) return none('開始が 0 秒より前です');
  if (!end.empty && end.value < startValue) return none('終了が開始より前です');
  if (!end.empty && end.value === startValue) return none('開始と終了が同じです');
  if (known && startValue >= duration) return none('開始が動画の終わり以降です');
  if (end.empty) return known ? `${formatSeconds(duration - startValue)}（動画の終わりまで）` : '動画の終わりまで';
  return formatSeconds((known ? Math.min(end.value, duration) : end.value) - startValue);
}

export const MB = 1024 * 1024;

// The size cap as max_bytes ({value}, null for none), or {error}. choice is the select's value:
// "" (none), a number of MB, or "custom" for the number in the MB field (read as readNumber does);
// [low, high] is the range of max_bytes.
export function checkSizeCap(choice, customMb, [low, high]) {
  if (choice === '') return { value: null };
  const mb = choice === 'custom' ? customMb : { value: Number(choice) };
  const largestMb = high / MB;
  if (mb.bad || mb.empty || !(mb.value > 0) || mb.value > largestMb || Math.floor(mb.value * MB) < low) {
    return { error: `サイズの上限は 0 より大きく ${largestMb.toLocaleString('ja-JP')} 以下の MB の数値で入力してください。` };
  }
  return { value: Math.floor(mb.value * MB) };
}

// The form's number rules, without a page: fields are stood in for by {value, validity}.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  checkEnd, checkInteger, checkSizeCap, checkStart, clipLengthText, readNumber, startSeconds,
} from '../../desktop_app/static/js/checks.js';

const field = (value, badInput = false) => ({ value, validity: { badInput } });
const read = (value) => readNumber(field(value));

describe('reading a number field', () => {
  it('tells a number, an empty field and a bad one apart', () => {
    const cases = [
      ['1.5', { value: 1.5 }], [' 2 ', { value: 2 }], ['-1', { value: -1 }], ['1e2', { value: 100 }],
      ['', { empty: true }], ['   ', { empty: true }],
      ['1e999', { bad: true }], ['abc', { bad: true }],
    ];
    for (const [text, expected] of cases) assert.deepEqual(readNumber(field(text)), expected, text);
    // What the browser could not parse comes with an empty value.
    assert.deepEqual(readNumber(field('', true)), { bad: true });
  });
});

describe('the stretch', () => {
  it('checks the start against zero and the known length', () => {
    const cases = [
      { start: '', duration: NaN, want: { value: 0 } },
      { start: '0', duration: 3, want: { value: 0 } },
      { start: '2.5', duration: NaN, want: { value: 2.5 } },
      { start: '2.5', duration: 3, want: { value: 2.5 } },
      { start: '-0.1', duration: 3, want: { error: '開始は 0 以上にしてください。' } },
      { start: '3', duration: 3, want: { error: '開始は動画の長さ（3.0 秒）より前にしてください。' } },
      { start: '', duration: 0, want: { error: '開始は動画の長さ（0.0 秒）より前にしてください。' } },
      { start: 'x', duration: 3, want: { error: '開始には数値（秒）を入力してください。' } },
    ];
    for (const c of cases) assert.deepEqual(checkStart(read(c.start), c.duration), c.want, JSON.stringify(c));
  });

  it('checks the end against the start and sends it as text', () => {
    const AFTER = { error: '終了は開始より後にしてください。' };
    const cases = [
      { end: '', startValue: 1, want: { value: '' } },
      { end: '2.50', startValue: 1, want: { value: '2.5' } },
      { end: '1', startValue: 1, want: AFTER },
      { end: '0.5', startValue: 1, want: AFTER },
      // A start that is no number leaves the end alone; one out of range still bounds it.
      { end: '0.5', startValue: null, want: { value: '0.5' } },
      { end: '1', startValue: 4.5, want: AFTER },
      { end: 'x', startValue: 1, want: { error: '終了には数値（秒）を入力するか、空欄にしてください。' } },
    ];
    for (const c of cases) assert.deepEqual(checkEnd(read(c.end), c.startValue), c.want, JSON.stringify(c));
  });

  it('compares the end with the start as typed, even when the start is out of range', () => {
    const cases = [['', 0], ['2.5', 2.5], ['-1', -1], ['9', 9], ['x', null]];
    for (const [text, want] of cases) assert.equal(startSeconds(read(text)), want, text);
    // Both faults at once: a start past the video's end and an end before it.
    const start = read('4.5');
    assert.ok(checkStart(start, 3).error);
    assert.ok(checkEnd(read('1'), startSeconds(start)).error);
  });

  it('shows the length, cut to the video once its length is known, or why there is none', () => {
    const cases = [
      { start: '0.5', end: '1.5', duration: NaN, want: '1.0 秒' },
      { start: '1.5', end: '9', duration: 3, want: '1.5 秒' },
      { start: '1.5', end: '', duration: 3, want: '1.5 秒（動画の終わりまで）' },
      { start: '', end: '', duration: NaN, want: '動画の終わりまで' },
      { start: '3', end: '', duration: 3, want: '—（開始が動画の終わり以降です）' },
      { start: '4', end: '5', duration: 3, want: '—（開始が動画の終わり以降です）' },
      { start: '2', end: '1', duration: NaN, want: '—（終了が開始より前です）' },
      { start: '4.5', end: '1', duration: 3, want: '—（終了が開始より前です）' },
      { start: '1.5', end: '1.5', duration: 3, want: '—（開始と終了が同じです）' },
      { start: '-1', end: '1', duration: NaN, want: '—（開始が 0 秒より前です）' },
      { start: 'x', end: '1', duration: NaN, want: '—（数値を入力してください）' },
      { start: '0', end: 'x', duration: 3, want: '—（数値を入力してください）' },
    ];
    for (const c of cases) {
      assert.equal(clipLengthText(read(c.start), read(c.end), c.duration), c.want, JSON.stringify(c));
    }
  });
});

describe('whole-number settings', () => {
  it('take whole numbers within the range, ends included', () => {
    const ERROR = { error: 'フレームレートは 1〜60 の整数で入力してください。' };
    const cases = [['1', { value: 1 }], ['60', { value: 60 }], ['0', ERROR], ['61', ERROR],
      ['12.5', ERROR], ['', ERROR], ['x', ERROR]];
    for (const [text, want] of cases) {
      assert.deepEqual(checkInteger(read(text), [1, 60], 'フレームレート'), want, text);
    }
  });
});

describe('the size cap', () => {
  it('gives max_bytes in MB of 1024 × 1024 bytes, none, or an error', () => {
    const MB = 1024 * 1024;
    const ERROR = { error: 'サイズの上限は 0 より大きく 100,000 以下の MB の数値で入力してください。' };
    const cases = [
      { choice: '', mb: 'x', want: { value: null } },
      { choice: '10', mb: '', want: { value: 10 * MB } },
      { choice: '25', mb: '3', want: { value: 25 * MB } },
      { choice: 'custom', mb: '4.5', want: { value: 4.5 * MB } },
      { choice: 'custom', mb: '0.001', want: { value: 1048 } },
      { choice: 'custom', mb: '100000', want: { value: 100000 * MB } },
      { choice: 'custom', mb: '0', want: ERROR },
      { choice: 'custom', mb: '-2', want: ERROR },
      { choice: 'custom', mb: '', want: ERROR },
      { choice: 'custom', mb: 'x', want: ERROR },
      { choice: 'custom', mb: '100001', want: ERROR },
      // Too small for one byte.
      { choice: 'custom', mb: '1e-7', want: ERROR },
    ];
    for (const c of cases) {
      assert.deepEqual(checkSizeCap(c.choice, read(c.mb), [1, 100000 * MB]), c.want, JSON.stringify(c));
    }
    // The range is the service's: another one gives other bounds and another message.
    const TWO = { error: 'サイズの上限は 0 より大きく 2 以下の MB の数値で入力してください。' };
    assert.deepEqual(checkSizeCap('custom', read('3'), [1, 2 * MB]), TWO);
    assert.deepEqual(checkSizeCap('custom', read('0.5'), [MB, 2 * MB]), TWO);
    assert.deepEqual(checkSizeCap('custom', read('1.5'), [MB, 2 * MB]), { value: 1.5 * MB });
  });
});

// Texts for seconds, byte counts, estimates and progress.
import { it } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import {
  approximateBytes, compactBytes, formatBytes, formatDateTime, formatSeconds, percent, timeLeftText,
} from '../../desktop_app/static/js/format.js';

it('writes seconds with one or two decimals', () => {
  const cases = [[3, '3.0 秒'], [1.5, '1.5 秒'], [1.234, '1.23 秒'], [2.996, '3.0 秒'], [0, '0.0 秒'],
    [1234.5, '1,234.5 秒']];
  for (const [seconds, text] of cases) assert.equal(formatSeconds(seconds), text, String(seconds));
});

it('writes byte counts with KB or MB from 1 KiB on', () => {
  const cases = [[0, '0 バイト'], [1023, '1,023 バイト'], [1024, '1,024 バイト（1.0 KB）'],
    [1536, '1,536 バイト（1.5 KB）'], [1024 * 1024 - 1, '1,048,575 バイト（1024.0 KB）'],
    [1024 * 1024, '1,048,576 バイト（1.0 MB）'], [5 * 1024 * 1024 + 512 * 1024, '5,767,168 バイト（5.5 MB）']];
  for (const [size, text] of cases) assert.equal(formatBytes(size), text, String(size));
});

it('writes a size in a short line as the desktop notification does', () => {
  const table = JSON.parse(readFileSync(new URL('../cases/short_sizes.json', import.meta.url), 'utf8'));
  assert.ok(table.cases.length > 0);
  for (const { bytes, text } of table.cases) assert.equal(compactBytes(bytes), text, String(bytes));
});

it('writes a moment in the local time to the minute', () => {
  // The tests run with TZ=Asia/Tokyo (see CMakeLists.txt): nine hours ahead of UTC.
  const cases = [[0, '1970/01/01 09:00'], [1700000000, '2023/11/15 07:13'], [1704034799, '2023/12/31 23:59'],
    [1704034800, '2024/01/01 00:00']];
  for (const [seconds, text] of cases) assert.equal(formatDateTime(seconds), text, String(seconds));
});

it('writes an estimate roughly, in the same units', () => {
  const cases = [[0, '約 0 バイト'], [900, '約 900 バイト'], [1024, '約 1 KB'], [1536, '約 2 KB'],
    [1024 * 1024 - 1, '約 1024 KB'], [1024 * 1024, '約 1.0 MB'], [4.2 * 1024 * 1024, '約 4.2 MB'], [25 * 1024 * 1024, '約 25.0 MB']];
  for (const [size, text] of cases) assert.equal(approximateBytes(size), text, String(size));
});

it('writes the time left, rounded up, in seconds, minutes or hours', () => {
  const cases = [[null, '残り時間を計算中…'], [NaN, '残り時間を計算中…'], [-1, '残り時間を計算中…'],
    [0, '残り 約 1 秒'], [0.2, '残り 約 1 秒'], [7.1, '残り 約 8 秒'], [59.5, '残り 約 1 分'], [60, '残り 約 1 分'],
    [125, '残り 約 2 分 5 秒'], [3599, '残り 約 59 分 59 秒'], [3600, '残り 約 1 時間'],
    [3780, '残り 約 1 時間 3 分']];
  for (const [seconds, text] of cases) assert.equal(timeLeftText(seconds), text, String(seconds));
});

it('writes progress as a whole percentage within 0 to 100', () => {
  const cases = [[0, 0], [0.424, 42], [0.425, 43], [1, 100], [1.2, 100], [-0.1, 0], [NaN, 0]];
  for (const [fraction, want] of cases) assert.equal(percent(fraction), want, String(fraction));
});

// Texts for seconds and byte counts.
import { it } from 'node:test';
import assert from 'node:assert/strict';
import { formatBytes, formatSeconds } from '../../desktop_app/static/js/format.js';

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

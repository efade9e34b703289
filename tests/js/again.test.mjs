// "この設定で再び": the form's state from the /convert body a task was started with.
import { it } from 'node:test';
import assert from 'node:assert/strict';
import { formStateFromRequest, sizeCapFields } from '../../desktop_app/static/js/again.js';

const MB = 1024 * 1024;
const PRESETS = ['10', '25'];

it('gives every field back as the form held it', () => {
  const body = { input_path: '/videos/夏.mp4', start_time: 1.5, end_time: '4.2', fps: 12, width: 320,
    quality: 'best', high_quality: true, output_filename: '夏/の:思い出?.gif', output_dir: '/home/u/GIF',
    max_bytes: 25 * MB };
  assert.deepEqual(formStateFromRequest(body, PRESETS), {
    video: '/videos/夏.mp4', start: '1.5', end: '4.2', fps: '12', width: '320', quality: 'best',
    sizeCap: '25', sizeCapMb: '', outputFilename: '夏/の:思い出?.gif', outputDir: '/home/u/GIF',
    folderDecided: true,
  });
});

it('reads what a body leaves out or an older page sent', () => {
  const cases = [
    { input: 'no end, no cap, default folder', body: { start_time: 0, end_time: '', output_dir: '' },
      want: { start: '0', end: '', sizeCap: '', sizeCapMb: '', outputDir: '' } },
    { input: 'only high_quality', body: { high_quality: true }, want: { quality: 'high' } },
    { input: 'neither quality', body: {}, want: { quality: 'standard', start: '0' } },
    { input: 'an unknown quality', body: { quality: 'ultra', high_quality: false }, want: { quality: 'standard' } },
    { input: 'numbers as text', body: { fps: '15', width: '640', start_time: '2' }, want: { fps: '15', width: '640', start: '2' } },
    { input: 'values of the wrong kind', body: { fps: null, width: [1], input_path: 5 }, want: { fps: '', width: '', video: '' } },
  ];
  for (const c of cases) {
    const state = formStateFromRequest(c.body, PRESETS);
    for (const [key, value] of Object.entries(c.want)) assert.equal(state[key], value, `${c.input}: ${key}`);
  }
});

it('takes a listed size cap for its exact bytes, else the shortest number of MB that gives them', () => {
  const cases = [
    [10 * MB, { sizeCap: '10', sizeCapMb: '' }],
    [10 * MB + 1, { sizeCap: 'custom', sizeCapMb: '10.000001' }],
    [Math.floor(2.5 * MB), { sizeCap: 'custom', sizeCapMb: '2.5' }],
    [Math.floor(0.001 * MB), { sizeCap: 'custom', sizeCapMb: '0.001' }],
    [Math.floor(7.3 * MB), { sizeCap: 'custom', sizeCapMb: '7.3' }],
    [1, { sizeCap: 'custom', sizeCapMb: '0.000001' }],
    [undefined, { sizeCap: '', sizeCapMb: '' }],
    [0, { sizeCap: '', sizeCapMb: '' }],
    [2.5, { sizeCap: '', sizeCapMb: '' }],
  ];
  for (const [bytes, want] of cases) {
    const fields = sizeCapFields(bytes, PRESETS);
    assert.deepEqual(fields, want, String(bytes));
    // What the form sends for these fields again is the same cap.
    if (fields.sizeCapMb) assert.equal(Math.floor(Number(fields.sizeCapMb) * MB), bytes, String(bytes));
  }
});

// The settings for the next run kept by the desktop window's shell: read once at the start,
// sent only when they change. The bridge and the storages are stood in for on the global object.
import { it } from 'node:test';
import assert from 'node:assert/strict';

const sent = [];
let held = null;
let failing = false;
globalThis.kalvoro = {
  select_file: async () => null,
  kept_page_settings: async () => {
    if (failing) throw new Error('no bridge today');
    return held;
  },
  keep_page_settings: async (settings) => { sent.push(settings); },
};
const stored = new Map();
for (const name of ['sessionStorage', 'localStorage']) {
  globalThis[name] = {
    getItem: (key) => (stored.has(name + key) ? stored.get(name + key) : null),
    setItem: (key, value) => stored.set(name + key, value),
  };
}
const { keep, keptForm, keptSettings, startKeeping } = await import('../../desktop_app/static/js/keep.js');
const settle = () => new Promise((resolve) => setImmediate(resolve));

it('reads the settings the shell holds, anything but an object counting as none', async () => {
  const cases = [
    [{ fps: '12' }, { fps: '12' }], [null, null], ['fps', null], [[1], null],
  ];
  for (const [value, want] of cases) {
    held = value;
    assert.deepEqual(await keptSettings(), want, JSON.stringify(value));
  }
  failing = true;
  assert.equal(await keptSettings(), null, 'a failing bridge');
  failing = false;
});

it('sends the settings only when they differ from those the page started with or sent last', async () => {
  startKeeping({ fps: '15' });
  keep({ start: '1' }, { fps: '15' });
  keep({ start: '2' }, { fps: '12' });
  keep({ start: '3' }, { fps: '12' });
  keep({ start: '4' }, { fps: '15' });
  await settle();
  assert.deepEqual(sent, [{ fps: '12' }, { fps: '15' }]);
  // The tab's form is kept every time, and never in localStorage.
  assert.deepEqual(keptForm(), { start: '4' });
  assert.equal([...stored.keys()].some((key) => key.startsWith('localStorage')), false);
});

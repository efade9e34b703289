// The page's file-name rules, against the table the service's rule is checked against.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import {
  absolutePath, baseName, cleanedGifName, derivedGifName, dirName, finalGifName, gifName,
} from '../../desktop_app/static/js/names.js';

const table = JSON.parse(readFileSync(new URL('../cases/gif_names.json', import.meta.url), 'utf8'));

// "{hex8}" in a table's final name stands for 8 lower-case hex digits.
function pattern(final) {
  const literal = final.split('{hex8}').map((part) => part.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'));
  return new RegExp('^' + literal.join('[0-9a-f]{8}') + '$');
}

describe('the GIF name the service settles on', () => {
  it('gives the names of the shared table', () => {
    assert.ok(table.cases.length > 0);
    for (const c of table.cases) {
      const name = finalGifName(c.output_filename, c.input_path, table.task_id);
      assert.match(name, pattern(c.final), JSON.stringify(c));
    }
  });

  it('draws the converted_ suffix afresh', () => {
    assert.notEqual(finalGifName('...', '/videos/clip.mp4', ''), finalGifName('...', '/videos/clip.mp4', ''));
  });

  it('shows as the placeholder what the service derives without a given name', () => {
    for (const c of table.cases.filter((row) => row.output_filename === '')) {
      const expected = c.final.startsWith(table.task_id) ? '' : c.final;
      assert.equal(derivedGifName(c.input_path), expected, c.input_path);
    }
  });
});

describe('the typed GIF name the page sends', () => {
  const cases = [
    { typed: '', sent: '' },
    { typed: ' \t\u3000', sent: '' },
    { typed: 'clip', sent: 'clip.gif' },
    { typed: 'clip.gif', sent: 'clip.gif' },
    { typed: 'Palette.GIF', sent: 'Palette.GIF' },
    { typed: '  spaced  ', sent: 'spaced.gif' },
    // Trailing dots and spaces go before ".gif" is looked for, or the service would keep them.
    { typed: 'Trail.gif. ', sent: 'Trail.gif' },
    { typed: 'name...', sent: 'name.gif' },
    { typed: '.hidden', sent: '.hidden.gif' },
    { typed: 'a:b', sent: 'a:b.gif' },
    { typed: '猫の動画', sent: '猫の動画.gif' },
    // Nothing the service would keep before ".gif": it would write "gif".
    { typed: '.gif', sent: null },
    { typed: '?*:', sent: null },
    { typed: ' . . ', sent: null },
    { typed: '<>/\\|".gif', sent: null },
    { typed: '. .GIF', sent: null },
  ];
  it('adds ".gif" when missing and refuses names the service would clean away', () => {
    for (const c of cases) assert.equal(gifName(c.typed), c.sent, JSON.stringify(c.typed));
  });

  it('sends only names whose final name ends in the .gif it has', () => {
    for (const c of cases.filter((row) => row.sent)) {
      assert.match(finalGifName(c.sent, '/videos/clip.mp4', ''), /\.gif$/i, JSON.stringify(c.typed));
    }
  });
});

describe('the name shown under the field before converting', () => {
  it('is the name the service writes, for every name of the shared table the page sends', () => {
    const sent = table.cases.filter((c) => !c.final.includes('{hex8}') && c.output_filename.trim()
      && gifName(c.output_filename) === c.output_filename);
    assert.ok(sent.length > 5);
    for (const c of sent) {
      const shown = cleanedGifName(c.output_filename);
      assert.equal(shown || c.output_filename, c.final, JSON.stringify(c.output_filename));
    }
  });

  it('shows only what cleaning changes', () => {
    const cases = [['夏/の:思い出?', '夏の思い出.gif'], ['.hidden', 'hidden.gif'], ['clip', ''], ['clip.gif', ''],
      ['', ''], ['   ', ''], ['?*:', null]];
    for (const [typed, shown] of cases) assert.equal(cleanedGifName(typed), shown, typed);
  });
});

describe('the name shown for a chosen video', () => {
  it('is what follows the last separator of either kind, or a drive', () => {
    const cases = [
      ['/home/user/clip.mp4', 'clip.mp4'],
      ['C:\\Users\\me\\clip.mp4', 'clip.mp4'],
      ['D:clip.mp4', 'clip.mp4'],
      ['/videos/a:b.mp4', 'a:b.mp4'],
      ['clip.mp4', 'clip.mp4'],
      ['/videos/', ''],
    ];
    for (const [path, name] of cases) assert.equal(baseName(path), name, path);
  });
});

describe('paths the service gives relative to its folder', () => {
  it('reads a relative path against the service folder with its separator', () => {
    const cases = [
      { path: 'outputs/a.gif', base: '/home/u', want: '/home/u/outputs/a.gif' },
      { path: './outputs/a.gif', base: '/home/u/', want: '/home/u/outputs/a.gif' },
      { path: 'outputs/a.gif', base: '/', want: '/outputs/a.gif' },
      { path: 'outputs\\a.gif', base: 'C:\\Users\\u', want: 'C:\\Users\\u\\outputs\\a.gif' },
      // Absolute already, or nothing to read it against.
      { path: '/tmp/a.gif', base: '/home/u', want: '/tmp/a.gif' },
      { path: 'D:\\gifs\\a.gif', base: 'C:\\Users\\u', want: 'D:\\gifs\\a.gif' },
      { path: 'D:/gifs/a.gif', base: '/home/u', want: 'D:/gifs/a.gif' },
      { path: '\\\\server\\a.gif', base: 'C:\\u', want: '\\\\server\\a.gif' },
      { path: 'outputs/a.gif', base: '', want: 'outputs/a.gif' },
      { path: '', base: '/home/u', want: '' },
    ];
    for (const c of cases) assert.equal(absolutePath(c.path, c.base), c.want, JSON.stringify(c));
  });

  it('takes the folder part of a path', () => {
    const cases = [['/home/u/outputs/a.gif', '/home/u/outputs'], ['C:\\u\\a.gif', 'C:\\u'], ['a.gif', ''],
      ['/a.gif', '']];
    for (const [path, want] of cases) assert.equal(dirName(path), want, path);
  });
});

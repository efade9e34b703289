// File-name rules: the GIF name the service settles on, and the names the page shows.
// Pure: importable without a page.

// Shown for a chosen video: Windows paths use "\" (and drive "C:"), POSIX "/", so the name is
// what follows the last of them.
export function baseName(path) {
  const parts = String(path).split(/[\\/]/);
  let name = parts[parts.length - 1];
  const drive = name.match(/^[A-Za-z]:(.*)$/);
  if (drive && parts.length === 1) name = drive[1];
  return name;
}

// True for "/x", "C:\x", "C:/x" and "\\server\x".
function isAbsolutePath(path) {
  return /^(\/|[A-Za-z]:[\\/]|\\\\)/.test(path);
}

// path read against the folder base when it is relative, joined with base's own separator;
// a leading "./" is dropped.
export function absolutePath(path, base) {
  if (!path || !base || isAbsolutePath(path)) return path;
  const separator = base.includes('/') || !base.includes('\\') ? '/' : '\\';
  const rest = path.replace(/^\.[\\/]/, '');
  return base.replace(/[\\/]+$/, '') + separator + rest;
}

// The folder part of path: all before its last separator ("" when it has none).
export function dirName(path) {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return cut < 0 ? '' : path.slice(0, cut);
}

// The source's file name as the service reads input_path: what follows the last "/".
export function sourceName(inputPath) {
  return inputPath.slice(inputPath.lastIndexOf('/') + 1);
}

// The service's blank test for a text field: nothing but Unicode white space is not given.
export function isBlank(text) {
  return /^[\t-\r\x1c-\x20\x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]*$/.test(text);
}

// {stem, extension}: the extension is the last "." and what follows, when something other
// than "." stands before it (".mp4" has none).
export function splitExtension(name) {
  const dot = name.lastIndexOf('.');
  if (dot <= 0 || !/[^.]/.test(name.slice(0, dot))) return { stem: name, extension: '' };
  return { stem: name.slice(0, dot), extension: name.slice(dot) };
}

// The service's cleaning without its fallback: / \ < > : " | ? * and control characters
// (U+0000..U+001F, U+007F..U+009F) dropped, spaces and dots trimmed from both ends; "" when
// nothing is left.
function cleanFilename(name) {
  return name.replace(/[/\\<>:"|?*\x00-\x1f\x7f-\x9f]/g, '').replace(/^[ .]+|[ .]+$/g, '');
}

// The longest GIF name the service gives, in UTF-8 bytes.
const GIF_NAME_MAX_BYTES = 249;

// name shortened as the service shortens a long one: its stem cut at whole characters, the
// extension kept (the whole name cut when the extension alone leaves no room).
function fitName(name) {
  const bytes = (text) => new TextEncoder().encode(text).length;
  if (bytes(name) <= GIF_NAME_MAX_BYTES) return name;
  let { stem, extension } = splitExtension(name);
  if (bytes(extension) >= GIF_NAME_MAX_BYTES) [stem, extension] = [name, ''];
  let kept = '';
  let room = GIF_NAME_MAX_BYTES - bytes(extension);
  for (const character of stem) {
    room -= bytes(character);
    if (room < 0) break;
    kept += character;
  }
  return kept + extension;
}

// The service's sanitize_filename: never empty.
export function sanitizeFilename(name) {
  return cleanFilename(name) || 'converted_' + crypto.randomUUID().slice(0, 8);
}

// The name the service gives the GIF for the /convert fields output_filename and input_path:
// the given name cleaned, nothing appended; else the source's stem + ".gif" cleaned; else, when
// the path ends without a file name, the task id + ".gif"; a long name shortened.
export function finalGifName(outputFilename, inputPath, taskId) {
  if (!isBlank(outputFilename)) return fitName(sanitizeFilename(outputFilename));
  const source = sourceName(inputPath);
  if (source) return fitName(sanitizeFilename(splitExtension(source).stem + '.gif'));
  return taskId + '.gif';
}

// The name the service derives when none is given; "" when the path names no file (the task's
// id, unknown before the conversion, would name it).
export function derivedGifName(inputPath) {
  return sourceName(inputPath) ? finalGifName('', inputPath, '') : '';
}

// The name the GIF is written under when the service's cleaning or shortening changes the typed
// one (beyond the ".gif" added): "夏/の:思い出?" gives "夏の思い出.gif". "" when it is written as
// typed (or nothing is typed), null when the cleaning would leave no name.
export function cleanedGifName(typed) {
  const name = gifName(typed);
  if (!name) return name;
  const written = fitName(cleanFilename(name));
  return written === name ? '' : written;
}

// The typed GIF name with ".gif" added when missing, "" for none, or null when the service's
// cleaning would leave no name before ".gif": it would then write "gif", which ffmpeg cannot.
export function gifName(typed) {
  if (!typed.trim()) return '';
  // Dots and spaces at the end go first, or the service would keep them before an added ".gif".
  let name = typed.trim().replace(/[ .]+$/, '');
  if (!/\.gif$/i.test(name)) name += '.gif';
  return cleanFilename(name.slice(0, -4)) ? name : null;
}

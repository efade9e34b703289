// The shell's script bridge and the service's routes as the page calls them. Importable without
// a page: the bridge is looked up on the global object, where the desktop window injects it.
import { localizeError } from './messages.js';
import { SERVICE_MESSAGES } from './service_tables.js';

// Present only inside the desktop window; null in an ordinary browser.
export const bridge = (globalThis.kalvoro && typeof globalThis.kalvoro.select_file === 'function')
  ? globalThis.kalvoro : null;

let dialogOpen = false;

// The path the native dialog of `method` ("select_file", "select_folder") gives, or "" when it
// gives none or another dialog is still open; rejects with the bridge's error.
export async function choosePath(method) {
  if (dialogOpen) return '';
  dialogOpen = true;
  try {
    const path = await bridge[method]();
    return typeof path === 'string' ? path : '';
  } finally {
    dialogOpen = false;
  }
}

// Runs the bridge's file operation method ("copy_file_to_clipboard", "open_file")
// on path: "" when it is done, else the reason to show.
export async function fileAction(method, path) {
  try {
    const reply = await bridge[method](path);
    return reply && typeof reply.error === 'string' ? reply.error : '';
  } catch (err) {
    return errorText(err);
  }
}

// True inside a desktop window whose shell offers operation.
export function bridgeOffers(operation) {
  return Boolean(bridge) && typeof bridge[operation] === 'function';
}

export function errorText(err) {
  return (err && err.message) ? err.message : String(err);
}

// The reply's JSON, or null when it has none. The route's own replies carry {error}; the
// server's generic error pages do not.
export async function readReply(response) {
  try {
    const text = await response.text();
    return text ? JSON.parse(text) : null;
  } catch (_) {
    return null;
  }
}

// The service's reason from a reply as {text, original}: its error in Japanese with the
// English it replaces (original "" when messages holds no Japanese for it), or the HTTP status
// when it gives none.
export function serviceError(response, data, messages = SERVICE_MESSAGES) {
  if (data && typeof data.error === 'string' && data.error) {
    return localizeError(data.error, messages);
  }
  const status = `${response.status}${response.statusText ? ' ' + response.statusText : ''}`;
  return { text: `サーバーから予期しない応答がありました（HTTP ${status}）。`, original: '' };
}

// Where the player gets the video at path: an MP4 name as it is from /load-video, any other
// (or, with standIn, an MP4 the player could not decode) from /preview-video, which serves it
// as it is when the player can play it and otherwise a stand-in made for it.
export function previewUrl(path, { standIn = false } = {}) {
  const route = !standIn && /\.mp4$/i.test(path) ? '/load-video' : '/preview-video';
  return route + '?path=' + encodeURIComponent(path);
}

export function resultUrl(taskId) {
  return '/result/' + encodeURIComponent(taskId);
}

// The service's reason for not serving the preview at url as serviceError gives it, or null
// when it serves it (the player then cannot play it) or cannot be reached. The player hides the
// reply, so this asks once more.
export async function previewRefusal(url) {
  try {
    const response = await fetch(url, { headers: { Range: 'bytes=0-0' } });
    return response.ok ? null : serviceError(response, await readReply(response));
  } catch (_) {
    return null;
  }
}

// POSTs body as JSON (none when body is undefined); {response, data} with the reply's JSON.
// Rejects when the service cannot be reached or signal aborts.
export async function postJson(url, body, signal) {
  const request = body === undefined ? { method: 'POST', signal }
    : { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body), signal };
  const response = await fetch(url, request);
  return { response, data: await readReply(response) };
}

// A task's status reply as {response, data}, the service holding it up to waitMs while
// nothing changes; rejects when the service cannot be reached or signal aborts.
export async function fetchStatus(statusUrl, waitMs, signal) {
  const url = statusUrl + (statusUrl.includes('?') ? '&' : '?') + 'wait=' + waitMs;
  const response = await fetch(url, { cache: 'no-store', signal });
  return { response, data: await readReply(response) };
}

// GET a JSON reply: {response, data}; rejects when the service cannot be reached.
export async function getJson(url) {
  const response = await fetch(url, { cache: 'no-store' });
  return { response, data: await readReply(response) };
}

let folders = null;

// The service's working folder and outputs folder as absolute paths, {cwd, outputFolder}, each
// "" when the service does not say; asked once.
export function serviceFolders() {
  const text = (value) => (typeof value === 'string' ? value : '');
  folders = folders || getJson('/cwd')
    .then(({ response, data }) => (response.ok && data
      ? { cwd: text(data.cwd), outputFolder: text(data.output_folder) } : { cwd: '', outputFolder: '' }))
    .catch(() => ({ cwd: '', outputFolder: '' }));
  return folders;
}

// The GIF's size as {size} (NaN when the reply names none), or the service's reason as
// {refused} (as serviceError gives it); rejects when the service cannot be reached.
export async function fetchResultSize(url) {
  // HEAD: the image already fetches the GIF; a large one need not come twice.
  const response = await fetch(url, { method: 'HEAD', cache: 'no-store' });
  if (!response.ok) {
    // A HEAD reply has no body: ask again for the service's reason.
    const reply = await fetch(url, { cache: 'no-store' });
    return { refused: serviceError(reply, await readReply(reply)) };
  }
  const header = response.headers.get('Content-Length');
  return { size: header === null ? NaN : Number(header) };
}

// The shell's script bridge and the service's routes as the page calls them. Importable without
// a page: the bridge is looked up on the global object, where the desktop window injects it.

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

export function errorText(err) {
  return (err && err.message) ? err.message : String(err);
}

// The reply's JSON, or null when it has none. The route's own replies carry {error}; the
// framework's pages do not.
export async function readReply(response) {
  try {
    const text = await response.text();
    return text ? JSON.parse(text) : null;
  } catch (_) {
    return null;
  }
}

// The service's reason from a reply, or the HTTP status when it gives none.
export function replyError(response, data) {
  if (data && typeof data.error === 'string' && data.error) return data.error;
  const status = `${response.status}${response.statusText ? ' ' + response.statusText : ''}`;
  return `サーバーから予期しない応答がありました（HTTP ${status}）。`;
}

export function previewUrl(path) {
  return '/load-video?path=' + encodeURIComponent(path);
}

export function resultUrl(taskId) {
  return '/result/' + encodeURIComponent(taskId);
}

// The service's reason for not serving the preview, or "" when it serves it (the player then
// cannot play it) or cannot be reached. The player hides the reply, so this asks once more.
export async function previewRefusal(path) {
  try {
    const response = await fetch(previewUrl(path), { headers: { Range: 'bytes=0-0' } });
    return response.ok ? '' : replyError(response, await readReply(response));
  } catch (_) {
    return '';
  }
}

// POSTs body as JSON; {response, data} with the reply's JSON. Rejects when the service cannot
// be reached.
export async function postJson(url, body) {
  const response = await fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  return { response, data: await readReply(response) };
}

// A task's status reply as {response, data}; rejects when the service cannot be reached.
export async function fetchStatus(statusUrl) {
  const response = await fetch(statusUrl, { cache: 'no-store' });
  return { response, data: await readReply(response) };
}

// The GIF's size as {size} (NaN when the reply names none), or the service's reason as
// {refused}; rejects when the service cannot be reached.
export async function fetchResultSize(url) {
  // HEAD: the image already fetches the GIF; a large one need not come twice.
  const response = await fetch(url, { method: 'HEAD', cache: 'no-store' });
  if (!response.ok) {
    // A HEAD reply has no body: ask again for the service's reason.
    const reply = await fetch(url, { cache: 'no-store' });
    return { refused: replyError(reply, await readReply(reply)) };
  }
  const header = response.headers.get('Content-Length');
  return { size: header === null ? NaN : Number(header) };
}

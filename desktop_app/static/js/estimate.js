// The estimated size of the GIF before converting, asked of the service while the settings
// change: one request at a time, only the newest answer shown.
import { errorText, postJson, serviceError } from './bridge.js';
import { approximateBytes } from './format.js';
import { latestOnly } from './latest.js';

// Typing a number sends one request, not one per key.
const QUIET_MS = 300;

const line = document.getElementById('estimate');

let asked = '';  // what the line shows or is about to show, as a key
let faultTimer = 0;

function show(text, state, detail = '') {
  line.textContent = text;
  line.dataset.state = state;
  line.title = detail;
}

// The reply for a body with the cap it asked for (maxBytes null for none).
function showAnswer({ response, data, maxBytes }) {
  if (response.ok && data && Number.isFinite(data.estimated_bytes)) {
    const size = Number.isInteger(data.width) && Number.isInteger(data.height)
      ? `（${data.width} × ${data.height} ピクセル）` : '';
    // The service then makes the GIF narrower until it fits.
    const over = maxBytes !== null && data.estimated_bytes > maxBytes ? '。上限を超えるため、幅を縮めて変換します' : '';
    show(`推定サイズ ${approximateBytes(data.estimated_bytes)}${size}${over}`, 'ready');
  } else {
    const { text, original } = serviceError(response, data);
    show('推定サイズを出せませんでした: ' + text, 'error', original);
  }
}

async function askEstimate(body, signal) {
  const reply = await postJson('/estimate', body, signal);
  return { ...reply, maxBytes: Number.isInteger(body.max_bytes) ? body.max_bytes : null };
}

const estimates = latestOnly(askEstimate, {
  delayMs: QUIET_MS,
  onAnswer: showAnswer,
  onFailure: (err) => show('推定サイズを出せませんでした: ' + errorText(err), 'error'),
});

// Refreshes the line for the /convert body the form gives (null while it has a fault; noVideo
// when no video is chosen). The name and the folder of the GIF leave its size alone.
export function refreshEstimate({ body, noVideo }) {
  let key = noVideo ? 'no video' : 'fault';
  if (body) {
    const { output_filename: _name, output_dir: _dir, ...inputs } = body;
    key = JSON.stringify(inputs);
  }
  if (key === asked) return;
  asked = key;
  clearTimeout(faultTimer);
  if (noVideo) {
    estimates.cancel();
    show('推定サイズは動画を選ぶと表示します。', 'none');
    return;
  }
  // The last figure stays in sight, marked as out of date, until the new one comes; a field
  // half typed ("1" on the way to "160") is not reported until the typing pauses.
  if (line.dataset.state === 'ready') line.dataset.state = 'stale';
  if (!body) {
    estimates.cancel();
    faultTimer = setTimeout(() => show('推定サイズ —（入力を確かめてください）', 'none'), QUIET_MS);
    return;
  }
  if (line.dataset.state !== 'stale') show('推定サイズを計算中…', 'stale');
  estimates.schedule(body);
}

// "この設定で再び": the form's state again from the /convert body a task was started with, as
// the shell kept it. Pure: importable without a page.

const MB = 1024 * 1024;
const QUALITIES = ['standard', 'high', 'best'];
const MOST_DECIMALS = 6;

// A setting's value as its field holds it; "" for none.
function fieldText(value) {
  if (typeof value === 'number' && Number.isFinite(value)) return String(value);
  return typeof value === 'string' ? value : '';
}

// The size cap's list choice and MB field for max_bytes (absent: none): one of presets (the
// list's MB values) when that gives exactly these bytes, else the shortest number of MB that
// does, as the field takes it.
export function sizeCapFields(maxBytes, presets) {
  if (!Number.isSafeInteger(maxBytes) || maxBytes < 1) return { sizeCap: '', sizeCapMb: '' };
  const bytesOf = (mb) => Math.floor(mb * MB);
  const preset = presets.find((value) => bytesOf(Number(value)) === maxBytes);
  if (preset !== undefined) return { sizeCap: preset, sizeCapMb: '' };
  for (let decimals = 0; decimals <= MOST_DECIMALS; decimals += 1) {
    const mb = Number((maxBytes / MB).toFixed(decimals));
    if (mb > 0 && bytesOf(mb) === maxBytes) return { sizeCap: 'custom', sizeCapMb: String(mb) };
  }
  return { sizeCap: 'custom', sizeCapMb: String(maxBytes / MB) };
}

// The state restoreVideo and restoreForm take, from body; presets as sizeCapFields takes them.
// The folder counts as decided: it is the one the task wrote to.
export function formStateFromRequest(body, presets) {
  let quality = body.high_quality === true ? 'high' : 'standard';
  if (QUALITIES.includes(body.quality)) quality = body.quality;
  return {
    video: typeof body.input_path === 'string' ? body.input_path : '',
    start: fieldText(body.start_time) || '0',
    end: fieldText(body.end_time),
    fps: fieldText(body.fps),
    width: fieldText(body.width),
    quality,
    ...sizeCapFields(body.max_bytes, presets),
    outputFilename: fieldText(body.output_filename),
    outputDir: fieldText(body.output_dir),
    folderDecided: true,
  };
}

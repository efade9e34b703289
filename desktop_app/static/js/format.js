// Texts for seconds and byte counts as the page shows them. Pure: importable without a page.

// "1.5 秒": one or two decimals, rounded to hundredths.
export function formatSeconds(value) {
  const rounded = Math.round(value * 100) / 100;
  return rounded.toLocaleString('ja-JP', { minimumFractionDigits: 1, maximumFractionDigits: 2 }) + ' 秒';
}

// "2,048 バイト（2.0 KB）": the exact count, with KB or MB from 1 KiB on.
export function formatBytes(size) {
  let text = size.toLocaleString('ja-JP') + ' バイト';
  if (size >= 1024 * 1024) text += `（${(size / (1024 * 1024)).toFixed(1)} MB）`;
  else if (size >= 1024) text += `（${(size / 1024).toFixed(1)} KB）`;
  return text;
}

const MB = 1024 * 1024;

// "512 バイト", "2.0 KB", "1.5 MB": a size in a short line, in the units formatBytes uses (as
// the desktop's notification gives it).
export function compactBytes(size) {
  if (size >= MB) return `${(size / MB).toFixed(1)} MB`;
  if (size >= 1024) return `${(size / 1024).toFixed(1)} KB`;
  return `${size} バイト`;
}

// "2024/05/01 09:05": seconds since the epoch in the local time, to the minute.
export function formatDateTime(seconds) {
  return new Date(seconds * 1000).toLocaleString('ja-JP', {
    year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', hour12: false,
  });
}

// "約 4.2 MB": a size known only roughly, in the units formatBytes uses.
export function approximateBytes(size) {
  if (size >= MB) return `約 ${(size / MB).toFixed(1)} MB`;
  if (size >= 1024) return `約 ${Math.round(size / 1024)} KB`;
  return `約 ${Math.max(0, Math.round(size))} バイト`;
}

// "残り 約 8 秒", "残り 約 2 分 5 秒", "残り 約 1 時間 3 分"; null while the service cannot tell yet.
export function timeLeftText(seconds) {
  if (seconds === null || !Number.isFinite(seconds) || seconds < 0) return '残り時間を計算中…';
  const whole = Math.max(1, Math.ceil(seconds));
  if (whole < 60) return `残り 約 ${whole} 秒`;
  if (whole < 3600) {
    const rest = whole % 60;
    return `残り 約 ${Math.floor(whole / 60)} 分` + (rest ? ` ${rest} 秒` : '');
  }
  const minutes = Math.floor((whole % 3600) / 60);
  return `残り 約 ${Math.floor(whole / 3600)} 時間` + (minutes ? ` ${minutes} 分` : '');
}

// A progress fraction (0 to 1, clamped) as a whole percentage.
export function percent(fraction) {
  if (!Number.isFinite(fraction)) return 0;
  return Math.round(Math.min(1, Math.max(0, fraction)) * 100);
}

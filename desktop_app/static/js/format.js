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

// Dragging a GIF of the page (the result, or an entry of 最近の変換) out of the desktop window.
import { bridge } from './bridge.js';

// The page gives the drag the picture's address alone, for which the shell hands other programs
// the file itself; no picture of a frame goes with it, which a chat program would take instead
// of the GIF.
function startDragOut(event) {
  const image = event.target;
  if (!(image instanceof HTMLImageElement) || !/^\/result\//.test(image.getAttribute('src') || '')) return;
  event.dataTransfer.clearData();
  event.dataTransfer.setData('text/uri-list', image.src);
  event.dataTransfer.effectAllowed = 'copy';
}

// A drag of addresses over the page can only have started in it (the shell takes the files other
// programs drag in), and dropped back it does nothing: the web view would put the GIF's address
// into a field or go to it. Told by the drag's types, which every dragover carries, rather than
// by a note taken at dragstart, which the web view may deliver after the drag's first moves.
function keepAddressesOut(event) {
  if (event.dataTransfer && event.dataTransfer.types.includes('text/uri-list')) event.preventDefault();
}

// In the desktop window only; in a browser the drag of a picture stays the browser's.
export function initDragOut() {
  if (!bridge) return;
  document.addEventListener('dragstart', startDragOut);
  document.addEventListener('dragover', keepAddressesOut);
  document.addEventListener('drop', keepAddressesOut);
}

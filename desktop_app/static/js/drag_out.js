// Dragging a GIF of the page (the result, or an entry of 最近の変換) out of the desktop window.
import { bridge } from './bridge.js';

let draggingOut = false;

// The page gives the drag the picture's address alone, for which the shell hands other programs
// the file itself; no picture of a frame goes with it, which a chat program would take instead
// of the GIF.
function startDragOut(event) {
  const image = event.target;
  if (!(image instanceof HTMLImageElement) || !/^\/result\//.test(image.getAttribute('src') || '')) return;
  event.dataTransfer.clearData();
  event.dataTransfer.setData('text/uri-list', image.src);
  event.dataTransfer.effectAllowed = 'copy';
  draggingOut = true;
}

// A GIF dropped back on the page is taken, and nothing happens: a drop the page refused would
// have the window go to the picture's address.
function keepDropOut(event) {
  if (draggingOut) event.preventDefault();
}

// In the desktop window only; in a browser the drag of a picture stays the browser's.
export function initDragOut() {
  if (!bridge) return;
  document.addEventListener('dragstart', startDragOut);
  document.addEventListener('dragend', () => { draggingOut = false; });
  document.addEventListener('dragover', keepDropOut);
  document.addEventListener('drop', keepDropOut);
}

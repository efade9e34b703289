// The shell's inputs (a video dropped on the window, or why a drop cannot be one) are handed to
// whichever page is shown, in window.kalvoroInputs and a 'kalvoro-input' event. The converter
// page takes them; the licences page carries them back to it, so a drop there is not lost.
const CARRIED_KEY = 'kalvoro.carriedInputs';

// On the licences page: any input given returns to the converter page with it.
export function carryShellInputsBack() {
  const carry = () => {
    const inputs = Array.isArray(window.kalvoroInputs) ? window.kalvoroInputs.splice(0) : [];
    if (inputs.length === 0) return;
    try {
      sessionStorage.setItem(CARRIED_KEY, JSON.stringify(inputs));
    } catch (err) {
      return;  // without storage the converter page could not take it
    }
    window.location.assign('/');
  };
  window.addEventListener('kalvoro-input', carry);
  carry();
}

// On the converter page: the inputs carried from another page, oldest first (once).
export function takeCarriedInputs() {
  let inputs = [];
  try {
    inputs = JSON.parse(sessionStorage.getItem(CARRIED_KEY) || '[]');
    sessionStorage.removeItem(CARRIED_KEY);
  } catch (err) {
    inputs = [];
  }
  return Array.isArray(inputs) ? inputs : [];
}

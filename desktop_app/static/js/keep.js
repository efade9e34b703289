// What the user set, kept: all of it for this tab (a visit to the licences, a reload), the
// settings also for the next run. Storage that cannot be used keeps nothing.
const FORM_KEY = 'kalvoro.form';
const SETTINGS_KEY = 'kalvoro.settings';

function read(storageName, key) {
  try {
    const value = JSON.parse(globalThis[storageName].getItem(key) || 'null');
    return value && typeof value === 'object' && !Array.isArray(value) ? value : null;
  } catch (err) {
    return null;
  }
}

function write(storageName, key, value) {
  try {
    globalThis[storageName].setItem(key, JSON.stringify(value));
  } catch (err) {
    // Full or refused: the page works on without it.
  }
}

// form: everything for this tab; settings: what the next run starts with.
export function keep(form, settings) {
  write('sessionStorage', FORM_KEY, form);
  write('localStorage', SETTINGS_KEY, settings);
}

// The object keep stored last for this tab, or null.
export function keptForm() {
  return read('sessionStorage', FORM_KEY);
}

// The settings object keep stored last in this browser, or null.
export function keptSettings() {
  return read('localStorage', SETTINGS_KEY);
}

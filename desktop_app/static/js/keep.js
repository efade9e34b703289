// What the user set, kept: all of it for this tab (a visit to the licences, a reload), the
// settings also for the next run. Storage that cannot be used keeps nothing. Pure: importable
// without a page; the storages and the bridge are looked up on the global object.
//
// The settings for the next run go to the shell's settings file in the desktop window (the
// window's page has another origin, a port of its own, at every run, and so another
// localStorage), and to localStorage in a browser.
import { bridge } from './bridge.js';

const FORM_KEY = 'kalvoro.form';
const SETTINGS_KEY = 'kalvoro.settings';

const keepsInShell = () => Boolean(bridge && typeof bridge.keep_page_settings === 'function'
  && typeof bridge.kept_page_settings === 'function');

const isObject = (value) => Boolean(value) && typeof value === 'object' && !Array.isArray(value);

let lastSettings = null;  // JSON of the settings the shell holds, as far as this page knows

function read(storageName, key) {
  try {
    const value = JSON.parse(globalThis[storageName].getItem(key) || 'null');
    return isObject(value) ? value : null;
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

// form: everything for this tab; settings: what the next run starts with. The shell is asked
// to keep the settings only when they differ from what it holds (see startKeeping).
export function keep(form, settings) {
  write('sessionStorage', FORM_KEY, form);
  if (!keepsInShell()) {
    write('localStorage', SETTINGS_KEY, settings);
    return;
  }
  const text = JSON.stringify(settings);
  if (text === lastSettings) return;
  lastSettings = text;
  Promise.resolve()
    .then(() => bridge.keep_page_settings(settings))
    .catch((err) => console.warn('Kalvoro: keep_page_settings failed: ' + (err && err.message)));
}

// The settings as the page starts with them, kept or not: keeping them again is no change.
export function startKeeping(settings) {
  lastSettings = JSON.stringify(settings);
}

// The object keep stored last for this tab, or null.
export function keptForm() {
  return read('sessionStorage', FORM_KEY);
}

// In the desktop window, hands the shell the /convert body a task was started with, for
// "この設定で再び"; a browser keeps none.
export function keepTaskSettings(taskId, body) {
  if (!bridge || typeof bridge.keep_task_settings !== 'function') return;
  Promise.resolve()
    .then(() => bridge.keep_task_settings(taskId, body))
    .catch((err) => console.warn('Kalvoro: keep_task_settings failed: ' + (err && err.message)));
}

// {task id: body} of those of taskIds whose start the shell kept; {} in a browser or when the
// shell cannot tell.
export async function keptTaskSettings(taskIds) {
  if (!bridge || typeof bridge.kept_task_settings !== 'function' || taskIds.length === 0) return {};
  try {
    const found = await bridge.kept_task_settings(taskIds);
    return isObject(found) ? found : {};
  } catch (err) {
    return {};
  }
}

// The settings object kept last (by the shell in the desktop window, in this browser
// otherwise), or null; resolves to null when the shell cannot give it.
export async function keptSettings() {
  if (!keepsInShell()) return read('localStorage', SETTINGS_KEY);
  try {
    const value = await bridge.kept_page_settings();
    return isObject(value) ? value : null;
  } catch (err) {
    return null;
  }
}

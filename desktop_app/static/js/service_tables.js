// What the page learns from the service instead of holding copies: the converter page carries
// the service's tables (see the "service-tables" element of index.html). Importable without a
// page, where the tables are empty.

function renderedTables() {
  const element = globalThis.document ? globalThis.document.getElementById('service-tables') : null;
  if (!element) return {};
  try {
    const tables = JSON.parse(element.textContent);
    return tables && typeof tables === 'object' ? tables : {};
  } catch (err) {
    console.error('Kalvoro: the service tables cannot be read: ' + err.message);
    return {};
  }
}

const tables = renderedTables();

// The service's English error texts and the Japanese the page shows for each.
export const SERVICE_MESSAGES = new Map(Object.entries(tables.messages || {}));

// The service answers a status request at once when the task changes, else after this wait,
// the longest it holds one.
export const STATUS_WAIT_MS = Number.isFinite(tables.longest_status_wait_ms)
  ? tables.longest_status_wait_ms : 0;

// [min, max] that the page offers for a setting of the /convert body ("fps", "width",
// "max_bytes").
export function settingRange(key) {
  const range = (tables.ranges || {})[key];
  if (!range || !Number.isFinite(range.min) || !Number.isFinite(range.max)) {
    throw new Error(`the service gives no range for ${key}`);
  }
  return [range.min, range.max];
}

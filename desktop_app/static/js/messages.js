// The service's English error texts in Japanese. Pure: importable without a page.

// {text, original}: the Japanese of a known message with the English it replaces, or an
// unknown message, or one the service gives in Japanese already, as it is with original "".
// messages: a Map of English to Japanese, as the service gives its table.
export function localizeError(message, messages) {
  const text = messages.get(message);
  return text === undefined || text === message ? { text: message, original: '' }
    : { text, original: message };
}

// The error of a task the user cancelled, as the service gives it.
export const CANCELLED_ERROR = '変換をキャンセルしました。';

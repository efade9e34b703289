// A field's message below it, tied to its input for assistive technology.

// Shows message under the field (input may be null for a control without one); "" clears it.
export function setFieldError(input, errorEl, message) {
  errorEl.textContent = message;
  errorEl.hidden = !message;
  errorEl.removeAttribute('title');
  if (!input) return;
  if (message) input.setAttribute('aria-invalid', 'true');
  else input.removeAttribute('aria-invalid');
}

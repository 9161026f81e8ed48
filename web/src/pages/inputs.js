// One form field for a global input or a step parameter of index.json.
import { html } from '../ui.js';

function choices(options) {
  const list = Array.isArray(options) ? options : Array.isArray(options?.values) ? options.values : [];
  return list.map((o) =>
    o !== null && typeof o === 'object'
      ? { value: String(o.value ?? o.name ?? ''), label: String(o.label ?? o.displayName ?? o.value ?? o.name ?? '') }
      : { value: String(o), label: String(o) },
  );
}

export function InputField({ param, value, onChange, readOnly, idPrefix }) {
  const label = param.displayName || param.parameterName;
  const id = `${idPrefix}-${param.parameterName}`;
  const type = String(param.type || 'text').toLowerCase();
  const common = { id, name: param.parameterName, readOnly, 'aria-readonly': readOnly ? 'true' : undefined };
  let control;
  if (type === 'checkbox' || type === 'boolean' || type === 'bool') {
    return html`<div class="field field-check">
      <input type="checkbox" ...${common} disabled=${readOnly} checked=${value === true || value === 'true'}
        onChange=${(e) => onChange(e.target.checked)} />
      <label for=${id}>${label}</label>
    </div>`;
  }
  const opts = choices(param.options);
  if (type === 'select' && opts.length) {
    control = html`<select ...${common} disabled=${readOnly} value=${value ?? ''} onChange=${(e) => onChange(e.target.value)}>
      <option value="">Choose…</option>
      ${opts.map((o) => html`<option value=${o.value}>${o.label}</option>`)}
    </select>`;
  } else if (type === 'textarea' || type === 'multiline') {
    control = html`<textarea ...${common} value=${value ?? ''} onInput=${(e) => onChange(e.target.value)} />`;
  } else {
    const inputType = { number: 'number', date: 'date', time: 'time', email: 'email' }[type] || 'text';
    control = html`<input type=${inputType} ...${common} value=${value ?? ''} onInput=${(e) => onChange(e.target.value)} />`;
  }
  return html`<div class="field"><label for=${id}>${label}</label>${control}</div>`;
}

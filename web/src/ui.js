// Small shared pieces: text helpers and components used by several pages.
import { html } from 'htm/preact';
import { store, dismiss, useStore } from './store.js';

export { html };

export const statusNames = {
  1: 'Finished',
  2: 'Running',
  4: 'Failed',
  5: 'Input required',
  6: 'Paused',
  7: 'Undo ended',
};
export const statusText = (s) => statusNames[s] || `Unknown (${s})`;

export function formatTime(t) {
  if (!t || t.startsWith('0001-01-01')) return '–';
  const d = new Date(t);
  return isNaN(d) ? t : d.toLocaleString();
}

export function Status({ value }) {
  return html`<span class=${`status status-${value}`}>${statusText(value)}</span>`;
}

export function Notices() {
  const { notices } = useStore();
  return html`<div class="notices">
    ${notices.map(
      (n) => html`<div class=${`notice notice-${n.kind}`} role=${n.kind === 'error' ? 'alert' : 'status'} key=${n.id}>
        <span>${n.text}</span>
        <button type="button" class="link" aria-label="Dismiss message" onClick=${() => dismiss(n.id)}>×</button>
      </div>`,
    )}
  </div>`;
}

export function Avatar({ user, size = 28 }) {
  const name = user?.Username || '?';
  if (user?.Avatar)
    return html`<img class="avatar" src=${'/avatars/' + encodeURIComponent(user.Avatar)} alt=${`Avatar of ${name}`} width=${size} height=${size} />`;
  return html`<span class="avatar avatar-letter" aria-hidden="true" style=${{ width: `${size}px`, height: `${size}px` }}>${name.slice(0, 1).toUpperCase()}</span>`;
}

export function Pager({ page, total, onPage, label }) {
  if (!total || total <= 1) return null;
  return html`<nav class="pager" aria-label=${label}>
    <button type="button" disabled=${page <= 1} onClick=${() => onPage(page - 1)}>Previous page</button>
    <span>Page ${page} of ${total}</span>
    <button type="button" disabled=${page >= total} onClick=${() => onPage(page + 1)}>Next page</button>
  </nav>`;
}

export function currentUserId() {
  return store.state.user?.UserId || '';
}

// Small shared pieces: text helpers and components used by several pages.
import { html } from 'htm/preact';
import { store, dismiss, useStore, update } from './store.js';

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

// ---- Confirmation dialog and per-form notices -------------------------------------------------
// useConfirm() gives [dialog, ask]: render `dialog` once in the component, and call
// ask({ title, text, confirm }) to get a promise of true (confirmed) or false (cancelled, Escape).
// The dialog is modal, labelled by its title, takes the focus on its safe button and gives the
// focus back to what had it before.
import { useEffect as useEffectC, useRef as useRefC, useState as useStateC } from 'preact/hooks';
import { on as onMessage } from './socket.js';

let dialogCount = 0;
function ConfirmDialog({ title, text, confirm, onDone }) {
  const ref = useRefC(null);
  const [id] = useStateC(() => `confirm-${++dialogCount}`);
  useEffectC(() => {
    const d = ref.current;
    if (d && !d.open) d.showModal();
    d?.querySelector('button[data-safe]')?.focus();
  }, []);
  return html`<dialog ref=${ref} class="confirm" role="alertdialog" aria-modal="true" aria-labelledby=${`${id}-t`} aria-describedby=${`${id}-d`}
    onCancel=${(e) => { e.preventDefault(); onDone(false); }}>
    <h2 id=${`${id}-t`}>${title}</h2>
    <p id=${`${id}-d`}>${text}</p>
    <div class="buttons">
      <button type="button" data-safe onClick=${() => onDone(false)}>Keep it</button>
      <button type="button" class="danger" onClick=${() => onDone(true)}>${confirm}</button>
    </div>
  </dialog>`;
}

export function useConfirm() {
  const [open, setOpen] = useStateC(null); // {title, text, confirm, resolve, opener}
  const ask = (opts) =>
    new Promise((resolve) => setOpen({ ...opts, resolve, opener: document.activeElement }));
  const done = (yes) => {
    const o = open;
    setOpen(null);
    o.resolve(yes);
    // Back to the control that opened it; when that is gone (its row was deleted), to the page.
    setTimeout(() => {
      const back = o.opener?.isConnected ? o.opener : document.querySelector('main h1');
      if (back && !back.hasAttribute('tabindex') && back.tagName === 'H1') back.setAttribute('tabindex', '-1');
      back?.focus();
    });
  };
  const dialog = open && html`<${ConfirmDialog} title=${open.title} text=${open.text} confirm=${open.confirm} onDone=${done} />`;
  return [dialog, ask];
}

// useNotice() gives [notice, say]: say.busy(text), say.ok(text), say.error(text), say.clear().
// Render `notice` next to the form the action came from; a newer message replaces the older one,
// and it goes with the page. say.wait(text, late, ms) marks an action under way until the server’s
// answer arrives (ok/error), and shows `late` when none comes within ms (or a refusal, message 25).
export function useNotice() {
  const [n, setN] = useStateC(null);
  const timer = useRefC(0);
  const refusal = useRefC(null);
  const stop = () => {
    clearTimeout(timer.current);
    refusal.current?.();
    refusal.current = null;
  };
  useEffectC(() => stop, []);
  const set = (kind) => (text) => {
    stop();
    setN(text ? { kind, text } : null);
  };
  const say = {
    busy: set('busy'),
    ok: set('ok'),
    error: set('error'),
    clear: () => set('ok')(''),
    wait(text, late, ms = 10000) {
      set('busy')(text);
      timer.current = setTimeout(() => set('error')(late), ms);
      // The server refuses a command it does not allow with message 25.
      refusal.current = onMessage(25, () => set('error')('The server refused it: you do not have the permission for this change.'));
    },
  };
  const notice = html`<${FormNotice} notice=${n} />`;
  return [notice, say];
}

// A page that says everything next to its forms starts without the notices of the page before.
export function useFreshPage() {
  useEffectC(() => {
    if (store.state.notices.length) update({ notices: [] });
  }, []);
}

export function FormNotice({ notice }) {
  if (!notice) return null;
  if (notice.kind === 'error') return html`<p role="alert" class="notice notice-error form-notice">${notice.text}</p>`;
  return html`<p role="status" class=${`notice notice-${notice.kind === 'busy' ? 'busy' : 'ok'} form-notice`}>${notice.text}</p>`;
}

// ---- Notification toasts ------------------------------------------------------------------------
// A notification about a run ends in the run's console route ("… #/groups/<category>/task/<id>");
// the text and the link are shown apart.
const runRouteAtEnd = / (#\/groups\/[^\s/]+\/task\/[0-9A-Za-z-]+)$/;
export function splitNotificationTitle(title = '') {
  const m = runRouteAtEnd.exec(title);
  return m ? { text: title.slice(0, m.index), href: m[1] } : { text: title, href: '' };
}

// New notifications, each for a few seconds; the live region stays so every new one is read out.
export function NotificationToasts({ items, onClose }) {
  return html`<div class="toasts" role="status" aria-live="polite" aria-label="New notifications">
    ${items.map((n) => {
      const { text, href } = splitNotificationTitle(n.Title);
      return html`<div class="toast" key=${n.Id}>
        <span>${text}</span>
        ${href && html`<a href=${href} onClick=${() => onClose(n.Id)}>Open the run</a>`}
        <button type="button" class="link" aria-label="Dismiss notification" onClick=${() => onClose(n.Id)}>×</button>
      </div>`;
    })}
  </div>`;
}

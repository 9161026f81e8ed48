// One's notifications page by page; the count in the header follows every change live.
import { useEffect, useState } from 'preact/hooks';
import { html, formatTime, Pager } from '../ui.js';
import { store, update, useStore, showError } from '../store.js';
import { api } from '../api.js';
import * as socket from '../socket.js';

const setCount = (fn) => update((s) => (s.user ? { user: { ...s.user, TotalNotifications: Math.max(0, fn(s.user.TotalNotifications || 0)) } } : {}));
socket.on(41, () => setCount((n) => n + 1));
socket.on(42, () => setCount(() => 0));
socket.on(43, () => setCount((n) => n - 1));

export function NotificationsPage() {
  const { generation, user } = useStore();
  const [page, setPage] = useState(1);
  const [data, setData] = useState(null);
  const load = (p) => api('GET', `/v1/notifications/?page=${p}`, { action: 'Loading your notifications' }).then(setData).catch((e) => showError(e.message));
  useEffect(() => { load(page); }, [page, generation]);
  useEffect(() => {
    const offs = [
      socket.on(41, (b) => setData((d) => d && { TotalPages: b.TotalPages, Notifications: page === 1 ? [b.Notification, ...d.Notifications].slice(0, 10) : d.Notifications })),
      socket.on(42, () => setData({ Notifications: [], TotalPages: 0 })),
      socket.on(43, (id) => setData((d) => d && { ...d, Notifications: d.Notifications.filter((n) => n.Id !== id) })),
    ];
    return () => offs.forEach((f) => f());
  }, [page]);
  const list = data?.Notifications || [];
  return html`<main>
    <h1>Notifications</h1>
    <p role="status">${user.TotalNotifications || 0} ${user.TotalNotifications === 1 ? 'notification' : 'notifications'}</p>
    ${list.length > 0 && html`<div class="toolbar"><button type="button" class="danger"
      onClick=${() => confirm('Delete all your notifications?') && socket.send(24, {})}>Delete all notifications</button></div>`}
    ${data && !list.length && html`<p>You have no notifications.</p>`}
    <ul class="notifications" aria-label="Notifications">
      ${list.map((n) => html`<li class="card" key=${n.Id}>
        <p class="title">${n.Title}</p>
        <p class="muted">${formatTime(n.CreatedAt)}</p>
        <button type="button" onClick=${() => socket.send(25, { notificationId: n.Id })} aria-label=${`Delete notification ${n.Title}`}>Delete</button>
      </li>`)}
    </ul>
    <${Pager} page=${page} total=${data?.TotalPages} onPage=${setPage} label="Pages of notifications" />
  </main>`;
}

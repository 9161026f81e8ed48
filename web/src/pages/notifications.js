// One's notifications page by page; the count in the header follows every change live.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html, formatTime, Pager, useConfirm, useNotice, useFreshPage, splitNotificationTitle } from '../ui.js';
import { update, useStore } from '../store.js';
import { api } from '../api.js';
import * as socket from '../socket.js';
import { useLoader } from '../live.js';

const setCount = (fn) => update((s) => (s.user ? { user: { ...s.user, TotalNotifications: Math.max(0, fn(s.user.TotalNotifications || 0)) } } : {}));
socket.on(41, () => setCount((n) => n + 1));
socket.on(42, () => setCount(() => 0));
socket.on(43, () => setCount((n) => n - 1));

export function NotificationsPage() {
  useFreshPage();
  const { generation, user } = useStore();
  const [page, setPage] = useState(1);
  const [data, setData] = useState(null);
  const [dialog, ask] = useConfirm();
  const [notice, say] = useNotice();
  const deleting = useRef(null); // an id, or 'all'
  const [load, live] = useLoader((p) => api('GET', `/v1/notifications/?page=${p}`, { action: 'Loading your notifications' }),
    setData, (e) => say.error(e.message));
  useEffect(() => { load(page); }, [page, generation]);
  useEffect(() => {
    const offs = [
      socket.on(41, live((b) => setData((d) => d && { TotalPages: b.TotalPages, Notifications: page === 1 ? [b.Notification, ...d.Notifications].slice(0, 10) : d.Notifications }))),
      socket.on(42, live(() => {
        setData({ Notifications: [], TotalPages: 0 });
        if (deleting.current === 'all') { deleting.current = null; say.ok('All your notifications were deleted.'); }
      })),
      socket.on(43, live((id) => {
        setData((d) => d && { ...d, Notifications: d.Notifications.filter((n) => n.Id !== id) });
        if (deleting.current?.Id === id) { say.ok(`The notification “${deleting.current.Title}” was deleted.`); deleting.current = null; }
      })),
    ];
    return () => offs.forEach((f) => f());
  }, [page]);
  const list = data?.Notifications || [];
  const removeAll = async () => {
    if (!(await ask({ title: 'Delete all your notifications?', text: `All ${user.TotalNotifications || 0} of your notifications are deleted, on every page.`, confirm: 'Delete all' }))) return;
    if (!socket.send(24, {})) return say.error('Not connected to the server: nothing was deleted.');
    deleting.current = 'all';
    say.wait('Deleting all your notifications…', 'The server did not confirm the deletion; reload the page.');
  };
  const remove = async (n) => {
    if (!(await ask({ title: 'Delete this notification?', text: `“${n.Title}” is deleted.`, confirm: 'Delete notification' }))) return;
    if (!socket.send(25, { notificationId: n.Id })) return say.error('Not connected to the server: nothing was deleted.');
    deleting.current = n;
    say.wait(`Deleting “${n.Title}”…`, 'The server did not confirm the deletion; reload the page.');
  };
  return html`<main>
    <h1>Notifications</h1>
    <p role="status">${user.TotalNotifications || 0} ${user.TotalNotifications === 1 ? 'notification' : 'notifications'}</p>
    ${list.length > 0 && html`<div class="toolbar"><button type="button" class="danger" onClick=${removeAll}>Delete all notifications</button></div>`}
    ${notice}
    ${data && !list.length && html`<p>You have no notifications.</p>`}
    <ul class="notifications" aria-label="Notifications">
      ${list.map((n) => html`<li class="card" key=${n.Id}>
        <p class="title">${((t) => (t.href ? html`<a href=${t.href}>${t.text}</a>` : t.text))(splitNotificationTitle(n.Title))}</p>
        <p class="muted">${formatTime(n.CreatedAt)}</p>
        <button type="button" onClick=${() => remove(n)} aria-label=${`Delete notification ${n.Title}`}>Delete</button>
      </li>`)}
    </ul>
    <${Pager} page=${page} total=${data?.TotalPages} onPage=${setPage} label="Pages of notifications" />
    ${dialog}
  </main>`;
}

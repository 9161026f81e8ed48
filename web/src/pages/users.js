// Who is there: every user with presence, updated live.
import { useEffect, useState } from 'preact/hooks';
import { html, formatTime, Avatar } from '../ui.js';
import { useStore, showError } from '../store.js';
import { api } from '../api.js';
import * as socket from '../socket.js';

export function UsersPage() {
  const { generation } = useStore();
  const [data, setData] = useState(null);
  useEffect(() => socket.subscribe('/users'), []);
  useEffect(() => {
    api('GET', '/v1/users/', { action: 'Loading the users' }).then(setData).catch((e) => showError(e.message));
  }, [generation]);
  useEffect(() => {
    const patch = (id, fn) => setData((d) => d && { ...d, Users: (d.Users || []).map((u) => (u.Id === id ? fn(u) : u)) });
    const offs = [
      socket.on(39, (b) => patch(b.UserId, (u) => ({ ...u, ConnectionStatus: b.ConnectionStatus, LastOnline: b.LastOnline }))),
      socket.on(10, (b) => patch(b.UserId, (u) => ({ ...u, Avatar: b.Avatar }))),
      socket.on(28, (b) => patch(b.UserId, (u) => ({ ...u, Deactivated: b.Deactivated }))),
      socket.on(23, (b) => patch(b.UserId, (u) => ({ ...u, RoleId: b.RoleId }))),
      socket.on(27, (b) => setData((d) => d && { ...d, Users: (d.Users || []).filter((u) => u.Id !== b.UserId) })),
      socket.on(26, (b) => b.Id && setData((d) => d && { ...d, Users: [...(d.Users || []), { ...b, Avatar: '', LastOnline: '' }] })),
    ];
    return () => offs.forEach((f) => f());
  }, []);
  if (!data) return html`<main><h1>Users</h1><p role="status">Loading…</p></main>`;
  const roleName = (id) => data.Roles?.find((r) => r.Id === id)?.DisplayName || 'no role';
  return html`<main>
    <h1>Users</h1>
    <div class="table-wrap"><table class="stack">
      <thead><tr><th>User</th><th>Role</th><th>State</th><th>Last online</th></tr></thead>
      <tbody>${(data.Users || []).map(
        (u) => html`<tr key=${u.Id}>
          <td><${Avatar} user=${u} /> ${u.Username}</td>
          <td>${roleName(u.RoleId)}</td>
          <td>${u.Deactivated ? 'Deactivated' : u.ConnectionStatus === 1 ? html`<span class="online">Online</span>` : 'Offline'}</td>
          <td>${formatTime(u.LastOnline)}</td>
        </tr>`,
      )}</tbody>
    </table></div>
  </main>`;
}

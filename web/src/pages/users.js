// Every user with role and presence, updated live; administration for those allowed.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html, formatTime, Avatar } from '../ui.js';
import { useStore, showError, notify, hasPermission } from '../store.js';
import { api, base64 } from '../api.js';
import * as socket from '../socket.js';

function CreateUser({ roles }) {
  const [f, setF] = useState({ Username: '', Email: '', Password: '', RoleId: '' });
  const set = (k) => (e) => setF({ ...f, [k]: e.target.value });
  // The fields are cleared only once the server reports the new user; a refusal keeps them.
  const sentName = useRef('');
  useEffect(() => socket.on(26, (b) => {
    if (b.Result === 0) showError('The user was not created: the user name is taken.');
    else if (b.Result === 1) showError('The user was not created: the e-mail address is taken.');
    if (b.Result !== undefined) sentName.current = '';
    else if (b.Id && sentName.current && b.Username === sentName.current) {
      sentName.current = '';
      setF((cur) => ({ Username: '', Email: '', Password: '', RoleId: cur.RoleId }));
    }
  }), []);
  const submit = (ev) => {
    ev.preventDefault();
    const len = new TextEncoder().encode(f.Username).length;
    if (len < 2 || len > 20) return showError('A user name has 2 to 20 characters.');
    if (new TextEncoder().encode(f.Password).length < 6) return showError('A password has at least 6 characters.');
    if (!f.RoleId) return showError('Choose a role for the new user.');
    if (socket.send(12, { ...f, Password: base64(f.Password) })) sentName.current = f.Username;
  };
  return html`<form class="card inline" onSubmit=${submit} aria-label="Create user">
    <div class="field"><label for="nu-name">New user name</label><input id="nu-name" value=${f.Username} onInput=${set('Username')} /></div>
    <div class="field"><label for="nu-mail">E-mail</label><input id="nu-mail" type="email" value=${f.Email} onInput=${set('Email')} /></div>
    <div class="field"><label for="nu-pw">Password</label><input id="nu-pw" type="password" autocomplete="new-password" value=${f.Password} onInput=${set('Password')} /></div>
    <div class="field"><label for="nu-role">Role</label><select id="nu-role" value=${f.RoleId} onChange=${set('RoleId')}>
      <option value="">Choose…</option>${roles.map((r) => html`<option value=${r.Id}>${r.DisplayName}</option>`)}</select></div>
    <button type="submit" class="primary">Create user</button>
  </form>`;
}

// No route lists the scanners, so the card shows the ones taken or released while it is open.
function Scanners({ users }) {
  const { user: me } = useStore();
  const [id, setId] = useState('');
  const [seen, setSeen] = useState({}); // scanner id -> user id ('' when free)
  useEffect(() => socket.on(13, (b) => setSeen((s) => ({ ...s, [b.ScannerId]: b.UsedByUserId }))), []);
  const nameOf = (uid) => users.find((u) => u.Id === uid)?.Username || 'another user';
  const act = (cmd) => {
    if (!id.trim()) return showError('Enter the id of a scanner.');
    socket.send(cmd, { ScannerId: id.trim() });
  };
  return html`<section class="card" aria-labelledby="scanners-title">
    <h2 id="scanners-title">Scanners</h2>
    <div class="inline">
      <div class="field"><label for="sc-id">Scanner id</label><input id="sc-id" value=${id} onInput=${(e) => setId(e.target.value)} /></div>
      <button type="button" class="primary" onClick=${() => act(15)}>Take scanner</button>
      <button type="button" onClick=${() => act(16)}>Release scanner</button>
    </div>
    ${Object.keys(seen).length > 0 && html`<ul class="plain" aria-label="Scanner changes">${Object.entries(seen).map(([sid, uid]) =>
      html`<li key=${sid}>Scanner ${sid}: ${uid ? `used by ${uid === me.UserId ? 'you' : nameOf(uid)}` : 'free'}</li>`)}</ul>`}
  </section>`;
}

export function UsersPage() {
  const { generation, user: me } = useStore();
  const [data, setData] = useState(null);
  useEffect(() => socket.subscribe('/users'), []);
  const load = () => api('GET', '/v1/users/', { action: 'Loading the users' }).then(setData).catch((e) => showError(e.message));
  useEffect(() => { load(); }, [generation]);
  useEffect(() => {
    const patch = (id, fn) => setData((d) => d && { ...d, Users: (d.Users || []).map((u) => (u.Id === id ? fn(u) : u)) });
    const offs = [
      socket.on(39, (b) => patch(b.UserId, (u) => ({ ...u, ConnectionStatus: b.ConnectionStatus, LastOnline: b.LastOnline }))),
      socket.on(10, (b) => patch(b.UserId, (u) => ({ ...u, Avatar: b.Avatar }))),
      socket.on(18, (b) => b.Changes?.Username && patch(b.UserId, (u) => ({ ...u, Username: b.Changes.Username }))),
      socket.on(28, (b) => patch(b.UserId, (u) => ({ ...u, Deactivated: b.Deactivated }))),
      socket.on(23, (b) => patch(b.UserId, (u) => ({ ...u, RoleId: b.RoleId }))),
      socket.on(27, (b) => setData((d) => d && { ...d, Users: (d.Users || []).filter((u) => u.Id !== b.UserId) })),
      socket.on(26, (b) => b.Id && setData((d) => d && { ...d, Users: [...(d.Users || []), { ...b, Avatar: '', LastOnline: '' }] })),
      socket.on(19, () => load()),
      socket.on(20, () => load()),
      socket.on(21, () => load()),
    ];
    return () => offs.forEach((f) => f());
  }, []);
  if (!data) return html`<main><h1>Users</h1><p role="status">Loading…</p></main>`;
  const roles = [...(data.Roles || [])].sort((a, b) => a.SortingOrder - b.SortingOrder);
  const roleName = (id) => roles.find((r) => r.Id === id)?.DisplayName || 'no role';
  const mayRole = hasPermission('all_users.action.change_role');
  const mayDeactivate = hasPermission('all_users.action.user_deactivation');
  const mayDelete = hasPermission('all_users.action.delete_user');
  return html`<main>
    <h1>Users</h1>
    ${hasPermission('all_users.create_new_user') && html`<${CreateUser} roles=${roles} />`}
    <div class="table-wrap"><table class="stack">
      <thead><tr><th>User</th><th>Role</th><th>State</th><th>Last online</th>${(mayDeactivate || mayDelete) && html`<th><span class="sr-only">Actions</span></th>`}</tr></thead>
      <tbody>${(data.Users || []).map(
        // Avatar and name in one span: on a phone each cell is a grid of label and value.
        (u) => html`<tr key=${u.Id}>
          <td><span><${Avatar} user=${u} /> ${u.Username}${u.Id === me.UserId ? ' (you)' : ''}</span></td>
          <td>${mayRole
            ? html`<select aria-label=${`Role of ${u.Username}`} value=${u.RoleId} onChange=${(e) => socket.send(11, { UserId: u.Id, RoleId: e.target.value })}>
                ${!roles.some((r) => r.Id === u.RoleId) && html`<option value=${u.RoleId}>no role</option>`}
                ${roles.map((r) => html`<option value=${r.Id}>${r.DisplayName}</option>`)}</select>`
            : roleName(u.RoleId)}</td>
          <td>${u.Deactivated ? 'Deactivated' : u.ConnectionStatus === 1 ? html`<span class="online">Online</span>` : 'Offline'}</td>
          <td>${formatTime(u.LastOnline)}</td>
          ${(mayDeactivate || mayDelete) && html`<td><div class="buttons">
            ${mayDeactivate && html`<button type="button" onClick=${() => socket.send(14, { UserId: u.Id, Deactivation: !u.Deactivated })}
              aria-label=${`${u.Deactivated ? 'Reactivate' : 'Deactivate'} ${u.Username}`}>${u.Deactivated ? 'Reactivate' : 'Deactivate'}</button>`}
            ${mayDelete && html`<button type="button" class="danger" aria-label=${`Delete ${u.Username}`}
              onClick=${() => confirm(`Delete the user “${u.Username}”? This cannot be undone.`) && socket.send(13, { UserId: u.Id })}>Delete</button>`}
          </div></td>`}
        </tr>`,
      )}</tbody>
    </table></div>
    ${hasPermission('scanner.use_scanners') && html`<${Scanners} users=${data.Users || []} />`}
  </main>`;
}


// Every user with role and presence, updated live; administration for those allowed.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html, formatTime, Avatar, useConfirm, useNotice, useFreshPage } from '../ui.js';
import { useStore, hasPermission } from '../store.js';
import { api, base64 } from '../api.js';
import * as socket from '../socket.js';
import { useLoader } from '../live.js';

const bytes = (t) => new TextEncoder().encode(t).length;

// What is wrong with a new user's fields, or '' when the server may have them.
export function newUserProblem(f) {
  if (!f.Username) return 'Enter a user name.';
  // Signing in wants 2 to 20 characters, creating 2 to 20 bytes: a name must pass both.
  if ([...f.Username].length < 2) return `The user name “${f.Username}” is too short: it needs at least 2 characters.`;
  if (bytes(f.Username) > 20) return `The user name “${f.Username}” is too long: it has ${bytes(f.Username)} bytes, at most 20 are allowed (letters outside A–Z count 2 or more).`;
  if (!f.Email.trim()) return 'Enter an e-mail address for the new user.';
  if (!/^[^\s@]+@[^\s@]+$/.test(f.Email.trim())) return `“${f.Email}” is not an e-mail address (it needs the form name@example.org).`;
  if (!f.Password) return 'Enter a password for the new user.';
  if (bytes(f.Password) < 6) return 'The password is too short: it needs at least 6 characters.';
  if (bytes(f.Password) > 64) return 'The password is too long: it has at most 64 bytes.';
  if (!f.RoleId) return 'Choose a role for the new user.';
  return '';
}

function CreateUser({ roles }) {
  const [f, setF] = useState({ Username: '', Email: '', Password: '', RoleId: '' });
  // From the state as it is: several fields may change before the page renders (autofill).
  const set = (k) => (e) => { const v = e.target.value; setF((cur) => ({ ...cur, [k]: v })); };
  const [notice, say] = useNotice();
  // The fields are cleared only once the server reports the new user; a refusal keeps them.
  const sent = useRef(null);
  useEffect(() => socket.on(26, (b) => {
    if (!sent.current) return;
    if (b.Result === 0) say.error(`The user was not created: the user name “${sent.current.Username}” is taken.`);
    else if (b.Result === 1) say.error(`The user was not created: the e-mail address “${sent.current.Email}” belongs to another user.`);
    else if (!b.Id || b.Username !== sent.current.Username) return;
    else {
      say.ok(`The user ${b.Username} was created.`);
      setF((cur) => ({ Username: '', Email: '', Password: '', RoleId: cur.RoleId }));
    }
    sent.current = null;
  }), []);
  const submit = (ev) => {
    ev.preventDefault();
    const problem = newUserProblem(f);
    if (problem) return say.error(problem);
    const body = { ...f, Email: f.Email.trim() };
    if (!socket.send(12, { ...body, Password: base64(f.Password) })) return say.error('Not connected to the server: the user was not created.');
    sent.current = body;
    say.wait(`Creating the user ${f.Username}…`, `The server did not confirm the user ${f.Username}; look for it in the list before you try again.`);
  };
  return html`<form class="card" onSubmit=${submit} aria-label="Create user" noValidate>
    <div class="inline">
    <div class="field"><label for="nu-name">New user name</label><input id="nu-name" value=${f.Username} onInput=${set('Username')} /></div>
    <div class="field"><label for="nu-mail">E-mail</label><input id="nu-mail" type="email" value=${f.Email} onInput=${set('Email')} /></div>
    <div class="field"><label for="nu-pw">Password</label><input id="nu-pw" type="password" autocomplete="new-password" value=${f.Password} onInput=${set('Password')} /></div>
    <div class="field"><label for="nu-role">Role</label><select id="nu-role" value=${f.RoleId} onChange=${set('RoleId')}>
      <option value="">Choose…</option>${roles.map((r) => html`<option value=${r.Id}>${r.DisplayName}</option>`)}</select></div>
    <button type="submit" class="primary">Create user</button>
    </div>
    ${notice}
  </form>`;
}

// No route lists the scanners, so the card shows the ones taken or released while it is open.
function Scanners({ users }) {
  const { user: me } = useStore();
  const [id, setId] = useState('');
  const [seen, setSeen] = useState({}); // scanner id -> user id ('' when free)
  useEffect(() => socket.on(13, (b) => setSeen((s) => ({ ...s, [b.ScannerId]: b.UsedByUserId }))), []);
  const nameOf = (uid) => users.find((u) => u.Id === uid)?.Username || 'another user';
  const [notice, say] = useNotice();
  const act = (cmd) => {
    if (!id.trim()) return say.error('Enter the id of a scanner.');
    if (socket.send(cmd, { ScannerId: id.trim() })) say.ok(`Asked the server to ${cmd === 15 ? 'take' : 'release'} scanner ${id.trim()}; its changes appear below.`);
    else say.error('Not connected to the server: nothing was sent.');
  };
  return html`<section class="card" aria-labelledby="scanners-title">
    <h2 id="scanners-title">Scanners</h2>
    <div class="inline">
      <div class="field"><label for="sc-id">Scanner id</label><input id="sc-id" value=${id} onInput=${(e) => setId(e.target.value)} /></div>
      <button type="button" class="primary" onClick=${() => act(15)}>Take scanner</button>
      <button type="button" onClick=${() => act(16)}>Release scanner</button>
    </div>
    ${notice}
    ${Object.keys(seen).length > 0 && html`<ul class="plain" aria-label="Scanner changes">${Object.entries(seen).map(([sid, uid]) =>
      html`<li key=${sid}>Scanner ${sid}: ${uid ? `used by ${uid === me.UserId ? 'you' : nameOf(uid)}` : 'free'}</li>`)}</ul>`}
  </section>`;
}

export function UsersPage() {
  useFreshPage();
  const { generation, user: me } = useStore();
  const [data, setData] = useState(null);
  const [loadError, setLoadError] = useState('');
  const [dialog, ask] = useConfirm();
  const [notice, say] = useNotice();
  // The action on a user that waits for the server's answer: {UserId, Cmd, done}
  const pending = useRef(null);
  useEffect(() => socket.subscribe('/users'), []);
  const [load, live] = useLoader(() => api('GET', '/v1/users/', { action: 'Loading the users' }),
    (d) => { setData(d); setLoadError(''); }, (e) => setLoadError(e.message));
  useEffect(() => { load(); }, [generation]);
  useEffect(() => {
    const patch = (id, fn) => setData((d) => d && { ...d, Users: (d.Users || []).map((u) => (u.Id === id ? fn(u) : u)) });
    const answered = (cmd, id) => {
      const p = pending.current;
      if (p && p.Cmd === cmd && p.UserId === id) { pending.current = null; say.ok(p.done); }
    };
    const offs = [
      socket.on(39, live((b) => patch(b.UserId, (u) => ({ ...u, ConnectionStatus: b.ConnectionStatus, LastOnline: b.LastOnline })))),
      socket.on(10, live((b) => patch(b.UserId, (u) => ({ ...u, Avatar: b.Avatar })))),
      socket.on(18, live((b) => b.Changes?.Username && patch(b.UserId, (u) => ({ ...u, Username: b.Changes.Username })))),
      socket.on(28, live((b) => { patch(b.UserId, (u) => ({ ...u, Deactivated: b.Deactivated })); answered(14, b.UserId); })),
      socket.on(23, live((b) => { patch(b.UserId, (u) => ({ ...u, RoleId: b.RoleId })); answered(11, b.UserId); })),
      socket.on(27, live((b) => { setData((d) => d && { ...d, Users: (d.Users || []).filter((u) => u.Id !== b.UserId) }); answered(13, b.UserId); })),
      socket.on(26, live((b) => b.Id && setData((d) => d && { ...d, Users: [...(d.Users || []), { ...b, Avatar: '', LastOnline: '' }] }))),
      socket.on(19, live(() => load())),
      socket.on(20, live(() => load())),
      socket.on(21, live(() => load())),
    ];
    return () => offs.forEach((f) => f());
  }, []);
  if (loadError) return html`<main><h1>Users</h1><p class="notice notice-error" role="alert">${loadError}</p></main>`;
  if (!data) return html`<main><h1>Users</h1><p role="status">Loading…</p></main>`;
  const roles = [...(data.Roles || [])].sort((a, b) => a.SortingOrder - b.SortingOrder);
  const roleName = (id) => roles.find((r) => r.Id === id)?.DisplayName || 'no role';
  const mayRole = hasPermission('all_users.action.change_role');
  const mayDeactivate = hasPermission('all_users.action.user_deactivation');
  const mayDelete = hasPermission('all_users.action.delete_user');
  const act = (u, Cmd, body, under, done) => {
    if (!socket.send(Cmd, body)) return say.error('Not connected to the server: nothing was changed. Try again once the connection is back.');
    pending.current = { UserId: u.Id, Cmd, done };
    say.wait(under, `The server did not confirm the change of ${u.Username}; reload the page to see where it stands.`);
  };
  const deactivate = async (u) => {
    if (u.Deactivated) return act(u, 14, { UserId: u.Id, Deactivation: false }, `Reactivating ${u.Username}…`, `${u.Username} was reactivated and may sign in again.`);
    if (!(await ask({ title: `Deactivate ${u.Username}?`, text: `${u.Username} is signed out everywhere at once and cannot sign in until reactivated.`, confirm: `Deactivate ${u.Username}` }))) return;
    act(u, 14, { UserId: u.Id, Deactivation: true }, `Deactivating ${u.Username}…`, `${u.Username} was deactivated and signed out.`);
  };
  const remove = async (u) => {
    if (!(await ask({ title: `Delete ${u.Username}?`, text: `The account of ${u.Username} and its sessions are deleted; this cannot be undone.`, confirm: `Delete ${u.Username}` }))) return;
    act(u, 13, { UserId: u.Id }, `Deleting ${u.Username}…`, `The user ${u.Username} was deleted.`);
  };
  const changeRole = (u, RoleId) =>
    act(u, 11, { UserId: u.Id, RoleId }, `Giving ${u.Username} the role ${roleName(RoleId)}…`, `${u.Username} now has the role ${roleName(RoleId)}.`);
  const ownReason = 'Your own account: another administrator changes it.';
  return html`<main>
    <h1>Users</h1>
    ${hasPermission('all_users.create_new_user') && html`<${CreateUser} roles=${roles} />`}
    ${notice}
    <div class="table-wrap"><table class="stack">
      <thead><tr><th>User</th><th>Role</th><th>State</th><th>Last online</th>${(mayDeactivate || mayDelete) && html`<th><span class="sr-only">Actions</span></th>`}</tr></thead>
      <tbody>${(data.Users || []).map(
        // Avatar and name in one span: on a phone each cell is a grid of label and value.
        (u) => {
          const own = u.Id === me.UserId;
          return html`<tr key=${u.Id}>
          <td><span><${Avatar} user=${u} /> ${u.Username}${own ? ' (you)' : ''}</span></td>
          <td>${mayRole && !own
            ? html`<select aria-label=${`Role of ${u.Username}`} value=${u.RoleId} onChange=${(e) => changeRole(u, e.target.value)}>
                ${!roles.some((r) => r.Id === u.RoleId) && html`<option value=${u.RoleId}>no role</option>`}
                ${roles.map((r) => html`<option value=${r.Id}>${r.DisplayName}</option>`)}</select>`
            : roleName(u.RoleId)}</td>
          <td>${u.Deactivated ? 'Deactivated' : u.ConnectionStatus === 1 ? html`<span class="online">Online</span>` : 'Offline'}</td>
          <td>${formatTime(u.LastOnline)}</td>
          ${(mayDeactivate || mayDelete) && html`<td>${own
            ? html`<span class="muted">${ownReason}</span>`
            : html`<div class="buttons">
            ${mayDeactivate && html`<button type="button" onClick=${() => deactivate(u)}
              aria-label=${`${u.Deactivated ? 'Reactivate' : 'Deactivate'} ${u.Username}`}>${u.Deactivated ? 'Reactivate' : 'Deactivate'}</button>`}
            ${mayDelete && html`<button type="button" class="danger" aria-label=${`Delete ${u.Username}`} onClick=${() => remove(u)}>Delete</button>`}
          </div>`}</td>`}
        </tr>`;
        },
      )}</tbody>
    </table></div>
    ${hasPermission('scanner.use_scanners') && html`<${Scanners} users=${data.Users || []} />`}
    ${dialog}
  </main>`;
}

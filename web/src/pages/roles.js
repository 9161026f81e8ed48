// Roles in their order with their permissions; every change by others appears live.
import { useEffect, useState } from 'preact/hooks';
import { html } from '../ui.js';
import { store, useStore, showError, notify, hasPermission } from '../store.js';
import { api } from '../api.js';
import * as socket from '../socket.js';
import { describePermission, groupPermissions } from '../permissions.js';

const TOPIC = '/admin-area/roles';

function RoleCard({ role, perms, catalogue, users, first, last }) {
  const { user } = useStore();
  const [name, setName] = useState(role.DisplayName);
  const [description, setDescription] = useState(role.Description || '');
  useEffect(() => setName(role.DisplayName), [role.DisplayName]);
  useEffect(() => setDescription(role.Description || ''), [role.Description]);
  const mayUpdate = hasPermission('admin_area.roles.update_role');
  const mayMove = hasPermission('admin_area.roles.move_role_up_down');
  const held = new Set(perms || []);
  const save = (ev) => {
    ev.preventDefault();
    const Changes = {};
    if (name !== role.DisplayName) {
      const len = new TextEncoder().encode(name).length;
      if (len < 3 || len > 30) return showError('A role name has 3 to 30 characters.');
      Changes.DisplayName = name;
    }
    if (description !== (role.Description || '')) Changes.Description = description;
    if (!Object.keys(Changes).length) return notify('info', 'Nothing to save: no field was changed.');
    socket.send(8, { RoleId: role.Id, Changes });
  };
  const toggle = (perm, on) =>
    socket.send(8, { RoleId: role.Id, Changes: on ? { AddedPermissions: [perm] } : { RemovedPermissions: [perm] } });
  const title = `role-${role.Id}`;
  return html`<article class="card role" aria-labelledby=${title}>
    <h2 id=${title}>${role.DisplayName}${role.Master ? ' (master role)' : ''}</h2>
    <p class="muted">${users} ${users === 1 ? 'user' : 'users'}${role.Description ? ' · ' + role.Description : ''}</p>
    ${mayUpdate && html`<form class="inline" onSubmit=${save} aria-label=${`Edit role ${role.DisplayName}`}>
      <div class="field"><label for=${`rn-${role.Id}`}>Role name</label><input id=${`rn-${role.Id}`} value=${name} onInput=${(e) => setName(e.target.value)} /></div>
      <div class="field"><label for=${`rd-${role.Id}`}>Description</label><input id=${`rd-${role.Id}`} value=${description} onInput=${(e) => setDescription(e.target.value)} /></div>
      <button type="submit" aria-label=${`Save role ${role.DisplayName}`}>Save role</button>
    </form>`}
    <details>
      <summary>Permissions (${held.size})</summary>
      ${groupPermissions(catalogue, user.AvailableCategories || []).map(
        (g) => html`<fieldset class="perm-group"><legend>${g.title}</legend>
          ${g.permissions.map(
            (p) => html`<label class="perm"><input type="checkbox" checked=${held.has(p)} disabled=${!mayUpdate || role.Master}
              onChange=${(e) => toggle(p, e.target.checked)} /> ${describePermission(p)}</label>`,
          )}</fieldset>`,
      )}
    </details>
    <div class="buttons">
      ${mayMove && html`<button type="button" disabled=${first} onClick=${() => socket.send(9, { RoleId: role.Id, Direction: -1 })} aria-label=${`Move ${role.DisplayName} up`}>Move up</button>
        <button type="button" disabled=${last} onClick=${() => socket.send(9, { RoleId: role.Id, Direction: 1 })} aria-label=${`Move ${role.DisplayName} down`}>Move down</button>`}
      ${hasPermission('admin_area.roles.delete_role') && !role.Master &&
      html`<button type="button" class="danger" aria-label=${`Delete role ${role.DisplayName}`}
        onClick=${() => confirm(`Delete the role “${role.DisplayName}”? Its users keep no permission.`) && socket.send(10, { RoleId: role.Id })}>Delete</button>`}
    </div>
  </article>`;
}

export function RolesPage() {
  const { generation } = useStore();
  const [data, setData] = useState(null);
  const [error, setError] = useState('');
  const load = () =>
    api('GET', '/v1/adminarea/roles', { action: 'Loading the roles' })
      .then((d) => { setData(d); setError(''); })
      .catch((e) => setError(e.message));
  useEffect(() => socket.subscribe(TOPIC), []);
  useEffect(() => { load(); }, [generation]);
  useEffect(() => {
    const setPerms = (roleId, fn) =>
      setData((d) => d && { ...d, RolesPermissions: d.RolesPermissions.map((rp) => (rp.RoleId === roleId ? { ...rp, Permissions: fn(rp.Permissions || []) } : rp)) });
    const offs = [
      socket.on(19, (role) => setData((d) => d && { ...d, Roles: [...d.Roles, role], RolesPermissions: [...d.RolesPermissions, { RoleId: role.Id, Permissions: [] }] })),
      socket.on(20, (b) => {
        if (b.Result?.DisplayName === 1) showError('Not renamed: another role has this name.');
        const c = b.Changes || {};
        setData((d) => d && { ...d, Roles: d.Roles.map((r) => (r.Id === b.RoleId ? { ...r, ...(c.DisplayName ? { DisplayName: c.DisplayName } : {}), ...(c.Description !== undefined ? { Description: c.Description } : {}) } : r)) });
        if (c.AddedPermissions) setPerms(b.RoleId, (p) => [...p, ...c.AddedPermissions.filter((x) => !p.includes(x))]);
        if (c.RemovedPermissions) setPerms(b.RoleId, (p) => p.filter((x) => !c.RemovedPermissions.includes(x)));
      }),
      socket.on(21, () => load()),
      socket.on(22, (b) => setData((d) => d && { ...d, Roles: d.Roles.filter((r) => r.Id !== b.RoleId) })),
      socket.on(23, (b) => setData((d) => d && { ...d, Users: d.Users.map((u) => (u.Id === b.UserId ? { ...u, RoleId: b.RoleId } : u)) })),
      socket.on(26, (b) => b.Id && setData((d) => d && { ...d, Users: [...d.Users, { Id: b.Id, RoleId: b.RoleId }] })),
      socket.on(27, (b) => setData((d) => d && { ...d, Users: d.Users.filter((u) => u.Id !== b.UserId) })),
      socket.on(44, (b) => b?.MasterRoleId && setPerms(b.MasterRoleId, () => b.MasterRolePermissions || [])),
    ];
    return () => offs.forEach((f) => f());
  }, []);
  if (error) return html`<main><h1>Roles</h1><p class="notice notice-error" role="alert">${error}</p></main>`;
  if (!data) return html`<main><h1>Roles</h1><p role="status">Loading…</p></main>`;
  const roles = [...data.Roles].sort((a, b) => a.SortingOrder - b.SortingOrder);
  const master = roles.find((r) => r.Master);
  const permsOf = (id) => data.RolesPermissions.find((rp) => rp.RoleId === id)?.Permissions || [];
  const catalogue = master ? permsOf(master.Id) : [...new Set(data.RolesPermissions.flatMap((rp) => rp.Permissions || []))];
  return html`<main>
    <h1>Roles</h1>
    ${hasPermission('admin_area.roles.create_new_role') && html`<div class="toolbar"><button type="button" class="primary" onClick=${() => socket.send(7, {})}>Create role</button></div>`}
    <p class="muted">Roles in their order; the master role always holds every permission.</p>
    ${roles.map((r, i) => html`<${RoleCard} key=${r.Id} role=${r} perms=${permsOf(r.Id)} catalogue=${catalogue}
      users=${data.Users.filter((u) => u.RoleId === r.Id).length} first=${i === 0} last=${i === roles.length - 1} />`)}
  </main>`;
}

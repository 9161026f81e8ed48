// Roles in their order with their permissions; every change by others appears live.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html, useConfirm, useNotice, useFreshPage } from '../ui.js';
import { useStore, hasPermission } from '../store.js';
import { api } from '../api.js';
import * as socket from '../socket.js';
import { useLoader } from '../live.js';
import { describePermission, groupPermissions } from '../permissions.js';

const TOPIC = '/admin-area/roles';
const bytes = (t) => new TextEncoder().encode(t).length;

// Permissions that no page of this console acts on: they matter to other clients of the server.
const notUsedHere = {
  'admin_area.logs': 'No page of this console shows logs; other clients of the server may use it.',
  'consoles.view': 'This console has no consoles page; the permission lets other clients read the log manager connections.',
  'group_tasks.history': 'No page of this console uses it; other clients of the server may.',
  'group_tasks.checking_for_category_group_changes': 'No page of this console uses it; groups are reloaded with “Reload its groups”.',
};

export function roleNameProblem(name, roles, ownId) {
  const n = bytes(name);
  if (!name.trim()) return 'Enter a name for the role.';
  if (n < 3 || n > 30) return `The role name “${name}” is too ${n < 3 ? 'short' : 'long'}: it needs 3 to 30 bytes (letters outside A–Z count 2 or more).`;
  if (roles.some((r) => r.Id !== ownId && r.DisplayName === name)) return `Another role is already named “${name}”.`;
  return '';
}

// The form keeps what the user typed or ticked (a draft) until it is saved; live changes by
// others update the card's title and the fields not being edited, never a draft.
function RoleCard({ role, roles, perms, catalogue, users, first, last, onDelete }) {
  const { user } = useStore();
  const [draft, setDraft] = useState({}); // DisplayName, Description, perms: {name: bool}
  const [notice, say] = useNotice();
  const sent = useRef(null);
  const mayUpdate = hasPermission('admin_area.roles.update_role');
  const mayMove = hasPermission('admin_area.roles.move_role_up_down');
  const held = new Set(perms || []);
  const name = draft.DisplayName ?? role.DisplayName;
  const description = draft.Description ?? (role.Description || '');
  const ticked = (p) => (draft.perms && p in draft.perms ? draft.perms[p] : held.has(p));
  useEffect(() => socket.on(25, () => { sent.current = null; }), []);
  useEffect(() => socket.on(20, (b) => {
    if (b.RoleId !== role.Id || !sent.current || b.Result === undefined) return;
    const asked = sent.current;
    sent.current = null;
    if (b.Result?.DisplayName === 1) {
      setDraft((d) => ({ DisplayName: d.DisplayName, baseName: d.baseName }));
      say.error(`Not renamed: another role is already named “${asked.DisplayName}”. The other changes were saved.`);
    } else {
      setDraft({});
      say.ok('The role was saved.');
    }
  }), [role.Id]);
  const save = (ev) => {
    ev.preventDefault();
    const Changes = {};
    if (name !== role.DisplayName) {
      const problem = roleNameProblem(name, roles, role.Id);
      if (problem) return say.error(problem);
      Changes.DisplayName = name;
    }
    if (description !== (role.Description || '')) Changes.Description = description;
    const added = Object.entries(draft.perms || {}).filter(([p, on]) => on && !held.has(p)).map(([p]) => p);
    const removed = Object.entries(draft.perms || {}).filter(([p, on]) => !on && held.has(p)).map(([p]) => p);
    if (added.length) Changes.AddedPermissions = added;
    if (removed.length) Changes.RemovedPermissions = removed;
    if (!Object.keys(Changes).length) return say.ok('Nothing to save: nothing was changed.');
    if (!socket.send(8, { RoleId: role.Id, Changes })) return say.error('Not connected to the server: the role was not saved.');
    sent.current = Changes;
    say.wait('Saving the role…', 'The server did not confirm the change; reload the page to see what was saved.');
  };
  const pending = Object.entries(draft.perms || {}).filter(([p, on]) => on !== held.has(p)).length;
  const title = `role-${role.Id}`;
  return html`<article class="card role" aria-labelledby=${title}>
    <h2 id=${title}>${role.DisplayName}${role.Master ? ' (master role)' : ''}</h2>
    <p class="muted">${users} ${users === 1 ? 'user' : 'users'}${role.Description ? ' · ' + role.Description : ''}</p>
    <form onSubmit=${save} aria-label=${`Edit role ${role.DisplayName}`} noValidate>
      ${mayUpdate && html`<div class="inline">
        <div class="field"><label for=${`rn-${role.Id}`}>Role name</label><input id=${`rn-${role.Id}`} value=${name} onInput=${(e) => { const v = e.target.value; setDraft((d) => ({ ...d, DisplayName: v, baseName: d.baseName ?? role.DisplayName })); }} /></div>
        <div class="field"><label for=${`rd-${role.Id}`}>Description</label><input id=${`rd-${role.Id}`} value=${description} onInput=${(e) => { const v = e.target.value; setDraft((d) => ({ ...d, Description: v })); }} /></div>
      </div>`}
      ${draft.baseName !== undefined && draft.DisplayName !== role.DisplayName && role.DisplayName !== draft.baseName &&
        html`<p class="muted">Renamed meanwhile to “${role.DisplayName}”; saving gives it your name.</p>`}
      <details>
        <summary>Permissions (${held.size})${pending ? ` · ${pending} not saved` : ''}</summary>
        ${role.Master && html`<p class="muted">The master role always holds every permission.</p>`}
        ${groupPermissions(catalogue, user.AvailableCategories || []).map(
          (g) => html`<fieldset class="perm-group"><legend>${g.title}</legend>
            ${g.permissions.map(
              (p) => html`<label class="perm"><input type="checkbox" checked=${ticked(p)} disabled=${!mayUpdate || role.Master}
                aria-describedby=${notUsedHere[p] ? `pn-${role.Id}-${p}` : undefined}
                onChange=${(e) => { const on = e.target.checked; setDraft((d) => ({ ...d, perms: { ...(d.perms || {}), [p]: on } })); }} /> ${describePermission(p)}</label>
                ${notUsedHere[p] && html`<span class="perm-note" id=${`pn-${role.Id}-${p}`}>${notUsedHere[p]}</span>`}`,
            )}</fieldset>`,
        )}
      </details>
      ${mayUpdate && html`<div class="buttons"><button type="submit" aria-label=${`Save role ${role.DisplayName}`}>Save role</button>
        ${(pending > 0 || name !== role.DisplayName || description !== (role.Description || '')) && html`<button type="button" onClick=${() => { setDraft({}); say.clear(); }}>Discard changes</button>`}</div>`}
      ${notice}
    </form>
    <div class="buttons">
      ${mayMove && html`<button type="button" disabled=${first} onClick=${() => socket.send(9, { RoleId: role.Id, Direction: -1 })} aria-label=${`Move up ${role.DisplayName}`}>Move up</button>
        <button type="button" disabled=${last} onClick=${() => socket.send(9, { RoleId: role.Id, Direction: 1 })} aria-label=${`Move down ${role.DisplayName}`}>Move down</button>`}
      ${hasPermission('admin_area.roles.delete_role') && !role.Master &&
      html`<button type="button" class="danger" aria-label=${`Delete role ${role.DisplayName}`} onClick=${() => onDelete(role, users)}>Delete</button>`}
    </div>
  </article>`;
}

// A new role is made by the server with a generated name and renamed at once to the one asked for.
function NewRole({ roles }) {
  const [name, setName] = useState('');
  const [notice, say] = useNotice();
  const asked = useRef(null); // {name, id}
  useEffect(() => {
    const offs = [
      // A refusal or a creation that never came leaves nothing waiting to rename another's role.
      socket.on(25, () => { if (asked.current && !asked.current.id) asked.current = null; }),
      socket.on(19, (role) => {
        const a = asked.current;
        if (a && !a.id && Date.now() - a.at > 10000) asked.current = null;
        if (!asked.current || a.id || !/^New Role /.test(role.DisplayName)) return;
        a.id = role.Id;
        socket.send(8, { RoleId: role.Id, Changes: { DisplayName: a.name } });
      }),
      socket.on(20, (b) => {
        const a = asked.current;
        if (!a || b.RoleId !== a.id || b.Result === undefined) return;
        asked.current = null;
        if (b.Result?.DisplayName === 1) say.error(`The role was created, but another role took the name “${a.name}” meanwhile; it is listed as “New Role …”: rename it below.`);
        else {
          say.ok(`The role ${a.name} was created.`);
          setName('');
        }
      }),
    ];
    return () => offs.forEach((f) => f());
  }, []);
  const submit = (ev) => {
    ev.preventDefault();
    const problem = roleNameProblem(name, roles);
    if (problem) return say.error(problem);
    if (!socket.send(7, {})) return say.error('Not connected to the server: the role was not created.');
    asked.current = { name, id: '', at: Date.now() };
    say.wait(`Creating the role ${name}…`, 'The server did not confirm the new role; reload the page to see whether it exists.');
  };
  return html`<form class="card inline role-new" onSubmit=${submit} aria-label="Create role" noValidate>
    <div class="field"><label for="nr-name">New role name</label><input id="nr-name" value=${name} onInput=${(e) => setName(e.target.value)} /></div>
    <button type="submit" class="primary">Create role</button>
    ${notice}
  </form>`;
}

export function RolesPage() {
  useFreshPage();
  const { generation } = useStore();
  const [data, setData] = useState(null);
  const [error, setError] = useState('');
  const [dialog, ask] = useConfirm();
  const [deleted, say] = useNotice();
  const shown = useRef(null);
  shown.current = data;
  const remove = async (role, users) => {
    const members = users ? ` Its ${users} ${users === 1 ? 'user keeps' : 'users keep'} no permission until given another role.` : '';
    if (!(await ask({ title: `Delete the role ${role.DisplayName}?`, text: `The role and its permissions are deleted.${members}`, confirm: `Delete role ${role.DisplayName}` }))) return;
    if (socket.send(10, { RoleId: role.Id })) say.wait(`Deleting the role ${role.DisplayName}…`, 'The server did not confirm the deletion; reload the page.');
    else say.error('Not connected to the server: the role was not deleted.');
  };
  const [load, live] = useLoader(() => api('GET', '/v1/adminarea/roles', { action: 'Loading the roles' }),
    (d) => { setData(d); setError(''); }, (e) => setError(e.message));
  useEffect(() => socket.subscribe(TOPIC), []);
  useEffect(() => { load(); }, [generation]);
  useEffect(() => {
    const setPerms = (roleId, fn) =>
      setData((d) => d && { ...d, RolesPermissions: d.RolesPermissions.map((rp) => (rp.RoleId === roleId ? { ...rp, Permissions: fn(rp.Permissions || []) } : rp)) });
    const offs = [
      socket.on(19, live((role) => setData((d) => d && { ...d, Roles: [...d.Roles, role], RolesPermissions: [...d.RolesPermissions, { RoleId: role.Id, Permissions: [] }] }))),
      socket.on(20, live((b) => {
        const c = b.Changes || {};
        setData((d) => d && { ...d, Roles: d.Roles.map((r) => (r.Id === b.RoleId ? { ...r, ...(c.DisplayName ? { DisplayName: c.DisplayName } : {}), ...(c.Description !== undefined ? { Description: c.Description } : {}) } : r)) });
        if (c.AddedPermissions) setPerms(b.RoleId, (p) => [...p, ...c.AddedPermissions.filter((x) => !p.includes(x))]);
        if (c.RemovedPermissions) setPerms(b.RoleId, (p) => p.filter((x) => !c.RemovedPermissions.includes(x)));
      })),
      socket.on(21, live(() => load())),
      socket.on(22, live((b) => {
        const gone = shown.current?.Roles.find((r) => r.Id === b.RoleId);
        if (gone) say.ok(`The role ${gone.DisplayName} was deleted.`);
        setData((d) => d && { ...d, Roles: d.Roles.filter((r) => r.Id !== b.RoleId) });
      })),
      socket.on(23, live((b) => setData((d) => d && { ...d, Users: d.Users.map((u) => (u.Id === b.UserId ? { ...u, RoleId: b.RoleId } : u)) }))),
      socket.on(26, live((b) => b.Id && setData((d) => d && { ...d, Users: [...d.Users, { Id: b.Id, RoleId: b.RoleId }] }))),
      socket.on(27, live((b) => setData((d) => d && { ...d, Users: d.Users.filter((u) => u.Id !== b.UserId) }))),
      socket.on(44, live((b) => b?.MasterRoleId && setPerms(b.MasterRoleId, () => b.MasterRolePermissions || []))),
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
    ${hasPermission('admin_area.roles.create_new_role') && html`<${NewRole} roles=${roles} />`}
    <p class="muted">Roles in their order; the master role always holds every permission.</p>
    ${deleted}
    ${roles.map((r, i) => html`<${RoleCard} key=${r.Id} role=${r} roles=${roles} onDelete=${remove} perms=${permsOf(r.Id)} catalogue=${catalogue}
      users=${data.Users.filter((u) => u.RoleId === r.Id).length} first=${i === 0} last=${i === roles.length - 1} />`)}
    ${dialog}
  </main>`;
}

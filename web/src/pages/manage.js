// Management: re-scan categories, reload a category's groups, log manager connections.
import { useEffect, useState } from 'preact/hooks';
import { html, formatTime } from '../ui.js';
import { useStore, showError, notify, hasPermission } from '../store.js';
import { api } from '../api.js';
import * as socket from '../socket.js';

export function ManagePage() {
  const { generation, user } = useStore();
  const [servers, setServers] = useState(null);
  const [scan, setScan] = useState(null); // {permissions, categories, master, done}
  const [form, setForm] = useState({ DisplayName: '', Address: '' });
  useEffect(() => socket.subscribe('/admin-area/manage'), []);
  useEffect(() => {
    api('GET', '/v1/lmsc/', { action: 'Loading the log manager connections' }).then(setServers).catch((e) => showError(e.message));
  }, [generation]);
  useEffect(() => {
    const offs = [
      socket.on(44, (b) => {
        setScan((s) => {
          const n = { ...(s || {}) };
          if (b === null || b === undefined) n.done = true;
          else if (b.UserPermissions) n.permissions = b.UserPermissions.length;
          else if (b.AvailableCategories !== undefined) n.categories = b.AvailableCategories || [];
          return n;
        });
        if (b === null || b === undefined) notify('info', 'The categories were re-scanned.');
      }),
      socket.on(45, (r) => setServers((l) => [...(l || []), r])),
      socket.on(46, (id) => setServers((l) => (l || []).filter((r) => r.Id !== id))),
      socket.on(8, (b) => b.Category && notify('info', `The groups of ${b.Category} were reloaded.`)),
    ];
    return () => offs.forEach((f) => f());
  }, []);
  const add = (ev) => {
    ev.preventDefault();
    if (!form.DisplayName.trim() || !form.Address.trim()) return showError('Give the connection a name and an address.');
    if (socket.send(27, form)) setForm({ DisplayName: '', Address: '' });
  };
  return html`<main>
    <h1>Management</h1>
    <section class="card" aria-labelledby="scan-title">
      <h2 id="scan-title">Categories</h2>
      ${hasPermission('admin_area.manage.check_which_categories_are_available') &&
      html`<button type="button" class="primary" onClick=${() => { setScan({}); socket.send(26, {}); }}>Re-scan categories</button>`}
      ${scan && html`<ul class="scan" aria-label="Re-scan results">
        <li>${scan.done ? 'Re-scan finished.' : 'Re-scanning…'}</li>
        ${scan.categories && html`<li>Available categories: ${scan.categories.join(', ') || 'none'}</li>`}
        ${scan.permissions !== undefined && html`<li>Master role permissions: ${scan.permissions}</li>`}
      </ul>`}
      <ul class="plain">
        ${(user.AvailableCategories || []).map((c) => html`<li>${c}
          ${hasPermission(`group_tasks.overview.${c.toLowerCase()}.reload_group_config`) &&
          html` <button type="button" onClick=${() => socket.send(4, { category: c })} aria-label=${`Reload groups of ${c}`}>Reload groups</button>`}</li>`)}
      </ul>
    </section>
    <section class="card" aria-labelledby="lm-title">
      <h2 id="lm-title">Log manager connections</h2>
      ${hasPermission('admin_area.manage.add_log_manager_server_connection') && html`<form class="inline" onSubmit=${add} aria-label="Add log manager connection">
        <div class="field"><label for="lm-name">Display name</label><input id="lm-name" value=${form.DisplayName} onInput=${(e) => setForm({ ...form, DisplayName: e.target.value })} /></div>
        <div class="field"><label for="lm-addr">Address</label><input id="lm-addr" value=${form.Address} onInput=${(e) => setForm({ ...form, Address: e.target.value })} /></div>
        <button type="submit" class="primary">Add connection</button>
      </form>`}
      ${servers && !servers.length && html`<p>No log manager connections.</p>`}
      ${servers?.length > 0 && html`<div class="table-wrap"><table class="stack">
        <thead><tr><th>Name</th><th>Address</th><th>Added</th><th><span class="sr-only">Actions</span></th></tr></thead>
        <tbody>${servers.map((r) => html`<tr key=${r.Id}><td>${r.DisplayName}</td><td>${r.Address}</td><td>${formatTime(r.CreatedAt)}</td>
          <td>${hasPermission('admin_area.manage.remove_log_manager_server_connection') &&
          html`<button type="button" class="danger" aria-label=${`Remove connection ${r.DisplayName}`} onClick=${() => socket.send(28, { Id: r.Id })}>Remove</button>`}</td></tr>`)}</tbody>
      </table></div>`}
    </section>
  </main>`;
}

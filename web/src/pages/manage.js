// Management: re-scan categories, reload a category's groups, log manager connections.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html, formatTime, useConfirm, useNotice, useFreshPage } from '../ui.js';
import { useStore, hasPermission } from '../store.js';
import { api } from '../api.js';
import * as socket from '../socket.js';
import { useLoader } from '../live.js';

// The server stores any text; the address is where a console reaches the log manager, so the
// console accepts only an http(s) URL with a host.
export function addressProblem({ DisplayName, Address }) {
  if (!DisplayName.trim()) return 'Give the connection a display name.';
  const a = Address.trim();
  if (!a) return 'Enter the address of the log manager, such as https://logs.example.org:4000.';
  let url;
  try {
    url = new URL(a);
  } catch {
    return `“${a}” is not a web address: it starts with http:// or https://, such as https://logs.example.org:4000.`;
  }
  if (!/^[a-z][a-z0-9+.-]*:\/\//i.test(a) && !/^[a-z][a-z0-9+.-]*:[^\d]/i.test(a)) return `“${a}” is not a web address: it starts with http:// or https://, such as https://logs.example.org:4000.`;
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return `“${a}” is a ${url.protocol.replace(':', '')} address: a log manager is reached over http:// or https://.`;
  if (!url.hostname) return `“${a}” names no host.`;
  return '';
}

export function ManagePage() {
  useFreshPage();
  const { generation, user } = useStore();
  const [servers, setServers] = useState(null);
  const [scan, setScan] = useState(null); // {permissions, categories, master, done}
  const [form, setForm] = useState({ DisplayName: '', Address: '' });
  const [loadError, setLoadError] = useState('');
  const [dialog, ask] = useConfirm();
  const [addNotice, sayAdd] = useNotice();
  const [listNotice, sayList] = useNotice();
  const [scanNotice, sayScan] = useNotice();
  const adding = useRef(null); // the record asked for, until the server reports it
  const removing = useRef(null);
  useEffect(() => socket.subscribe('/admin-area/manage'), []);
  const [load, live] = useLoader(() => api('GET', '/v1/lmsc/', { action: 'Loading the log manager connections' }),
    (l) => { setServers(l); setLoadError(''); }, (e) => setLoadError(e.message));
  useEffect(() => { load(); }, [generation]);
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
        if (b === null || b === undefined) sayScan.ok('The categories were re-scanned.');
      }),
      socket.on(45, live((r) => {
        setServers((l) => [...(l || []), r]);
        const a = adding.current;
        if (a && r.DisplayName === a.DisplayName && r.Address === a.Address) {
          adding.current = null;
          sayAdd.ok(`The connection ${r.DisplayName} was added.`);
        }
      })),
      socket.on(46, live((id) => {
        setServers((l) => (l || []).filter((r) => r.Id !== id));
        if (removing.current?.Id === id) {
          sayList.ok(`The connection ${removing.current.DisplayName} was removed.`);
          removing.current = null;
        }
      })),
      socket.on(8, (b) => b.Category && sayScan.ok(`The groups of ${b.Category} were reloaded.`)),
    ];
    return () => offs.forEach((f) => f());
  }, []);
  const add = (ev) => {
    ev.preventDefault();
    const problem = addressProblem(form);
    if (problem) return sayAdd.error(problem);
    const record = { DisplayName: form.DisplayName.trim(), Address: form.Address.trim() };
    if (!socket.send(27, record)) return sayAdd.error('Not connected to the server: the connection was not added.');
    adding.current = record;
    setForm({ DisplayName: '', Address: '' });
    sayAdd.wait(`Adding the connection ${record.DisplayName}…`, 'The server did not confirm the new connection; reload the page to see whether it was added.');
  };
  const remove = async (r) => {
    if (!(await ask({ title: `Remove the connection ${r.DisplayName}?`, text: `The log manager connection ${r.DisplayName} (${r.Address}) is removed from the list of every console.`, confirm: `Remove ${r.DisplayName}` }))) return;
    if (!socket.send(28, { Id: r.Id })) return sayList.error('Not connected to the server: the connection was not removed.');
    removing.current = r;
    sayList.wait(`Removing the connection ${r.DisplayName}…`, 'The server did not confirm the removal; reload the page.');
  };
  const rescan = () => {
    setScan({});
    if (socket.send(26, {})) sayScan.busy('Re-scanning the categories…');
    else sayScan.error('Not connected to the server: the re-scan was not started.');
  };
  const reload = (c) => {
    if (socket.send(4, { category: c })) sayScan.busy(`Reloading the groups of ${c}…`);
    else sayScan.error('Not connected to the server: nothing was reloaded.');
  };
  return html`<main>
    <h1>Management</h1>
    <section class="card" aria-labelledby="scan-title">
      <h2 id="scan-title">Categories</h2>
      ${hasPermission('admin_area.manage.check_which_categories_are_available') &&
      html`<button type="button" class="primary" onClick=${rescan}>Re-scan categories</button>`}
      ${scan && html`<ul class="scan" aria-label="Re-scan results">
        <li>${scan.done ? 'Re-scan finished.' : 'Re-scanning…'}</li>
        ${scan.categories && html`<li>Available categories: ${scan.categories.join(', ') || 'none'}</li>`}
        ${scan.permissions !== undefined && html`<li>Master role permissions: ${scan.permissions}</li>`}
      </ul>`}
      <ul class="plain">
        ${(user.AvailableCategories || []).map((c) => html`<li>${c}
          ${hasPermission(`group_tasks.overview.${c.toLowerCase()}.reload_group_config`) &&
          html` <button type="button" onClick=${() => reload(c)} aria-label=${`Reload groups of ${c}`}>Reload groups</button>`}</li>`)}
      </ul>
      ${scanNotice}
    </section>
    <section class="card" aria-labelledby="lm-title">
      <h2 id="lm-title">Log manager connections</h2>
      ${hasPermission('admin_area.manage.add_log_manager_server_connection') && html`<form class="inline" onSubmit=${add} aria-label="Add log manager connection" noValidate>
        <div class="field"><label for="lm-name">Display name</label><input id="lm-name" value=${form.DisplayName} onInput=${(e) => { const v = e.target.value; setForm((f) => ({ ...f, DisplayName: v })); }} /></div>
        <div class="field"><label for="lm-addr">Address</label><input id="lm-addr" type="url" placeholder="https://logs.example.org:4000" value=${form.Address} onInput=${(e) => { const v = e.target.value; setForm((f) => ({ ...f, Address: v })); }} /></div>
        <button type="submit" class="primary">Add connection</button>
        ${addNotice}
      </form>`}
      ${loadError && html`<p class="notice notice-error" role="alert">${loadError}</p>`}
      ${listNotice}
      ${servers && !servers.length && html`<p>No log manager connections.</p>`}
      ${servers?.length > 0 && html`<div class="table-wrap"><table class="stack">
        <thead><tr><th>Name</th><th>Address</th><th>Added</th><th><span class="sr-only">Actions</span></th></tr></thead>
        <tbody>${servers.map((r) => html`<tr key=${r.Id}><td>${r.DisplayName}</td><td>${r.Address}</td><td>${formatTime(r.CreatedAt)}</td>
          <td>${hasPermission('admin_area.manage.remove_log_manager_server_connection') &&
          html`<button type="button" class="danger" aria-label=${`Remove connection ${r.DisplayName}`} onClick=${() => remove(r)}>Remove</button>`}</td></tr>`)}</tbody>
      </table></div>`}
    </section>
    ${dialog}
  </main>`;
}

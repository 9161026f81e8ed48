// A category: its groups (start a group task, install packages) and its group tasks page by page.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html, Status, formatTime, Pager, statusNames } from '../ui.js';
import { store, update, useStore, showError, notify, hasPermission, hasCategoryPermission, userName } from '../store.js';
import { api } from '../api.js';
import * as socket from '../socket.js';
import { InputField } from './inputs.js';
import { useLoadWhenConnected } from '../live.js';

export const topicOf = (category) => '/group-tasks/' + category;

// `filters` is a query string of the list's narrowing (status, groupId, creatorUserId, q,
// startedFrom, startedTo, pageSize); empty for the plain list.
export async function loadCategory(category, page = 1, filters = '') {
  const answer = await api('GET', `/v1/grouptasks/${encodeURIComponent(category)}?page=${page}${filters ? '&' + filters : ''}`, {
    action: `Loading the group tasks of ${category}`,
  });
  update((s) => ({ categoryGroups: { ...s.categoryGroups, [category]: answer.CategoryGroup } }));
  return answer;
}

const installKey = (category, groupId) => `${category}/${groupId}`;
const installWords = { running: 'Installing Python packages…', failed: 'Installing the Python packages failed.', finished: 'Python packages installed.' };

// Installation progress reaches every tab on a group-tasks topic; it is kept in the store, with
// pip's live output (command 49) and the reason of a failure.
const maxInstallLog = 200000;
function setInstall(key, value, text, reason = '') {
  update((s) => {
    const log = value === 'running' ? { text: '', reason: '' } : { ...(s.installLogs[key] || { text: '' }), reason };
    return { installs: { ...s.installs, [key]: value }, installLogs: { ...s.installLogs, [key]: log } };
  });
  if (value === 'failed') showError(reason ? `${text}: ${reason}` : `${text}.`);
  else if (value === 'finished') notify('info', text);
}
function addInstallOutput(key, text) {
  update((s) => {
    const log = s.installLogs[key] || { text: '', reason: '' };
    return { installLogs: { ...s.installLogs, [key]: { ...log, text: (log.text + text).slice(-maxInstallLog) } } };
  });
}
socket.on(33, (b) => setInstall(installKey(b.Category, b.GroupId), 'running'));
socket.on(34, (b) => setInstall(installKey(b.Category, b.GroupId), 'failed', `Installing the Python packages of ${b.GroupId} failed`, b.Reason || ''));
socket.on(35, (b) => setInstall(installKey(b.Category, b.GroupId), 'finished', `The Python packages of ${b.GroupId} are installed.`));
socket.on(36, () => setInstall('global', 'running'));
socket.on(37, (b) => setInstall('global', 'failed', 'Installing the global Python packages failed', b?.Reason || ''));
socket.on(38, () => setInstall('global', 'finished', 'The global Python packages are installed.'));
socket.on(49, (b) => addInstallOutput(b.Global ? 'global' : installKey(b.Category, b.GroupId), b.Text || ''));

// The output of the last installation and, after a failure, why it failed.
function InstallLog({ installKeyName, label }) {
  const { installs, installLogs } = useStore();
  const log = installLogs[installKeyName];
  if (!installs[installKeyName] || !log) return null;
  return html`<div class="install-log">
    ${log.reason && html`<p class="install-reason">Why: ${log.reason}</p>`}
    ${log.text && html`<details open=${installs[installKeyName] !== 'finished'}>
      <summary>Installation output</summary>
      <pre role="log" aria-label=${'Installation output of ' + label}>${log.text}</pre>
    </details>`}
  </div>`;
}

// `initial` ({description, values}) fills the form in, e.g. with the inputs of an earlier run.
function StartForm({ category, group, onDone, initial }) {
  const [description, setDescription] = useState(initial?.description || '');
  const [values, setValues] = useState(initial?.values || {});
  const ref = useRef(null);
  useEffect(() => {
    if (initial) ref.current?.scrollIntoView({ block: 'center' });
  }, []);
  const [error, setError] = useState('');
  const inputs = group.globalInputs || [];
  const submit = (ev) => {
    ev.preventDefault();
    const missing = inputs.filter((i) => String(values[i.parameterName] ?? '').trim() === '');
    if (missing.length) {
      setError(`Please fill in: ${missing.map((i) => i.displayName || i.parameterName).join(', ')}.`);
      return;
    }
    const sent = socket.send(1, {
      category,
      id: group.id,
      groupName: group.name,
      description,
      numberOfSteps: (group.tasks || []).length,
      globalInputs: inputs.map((i) => ({ parameterName: i.parameterName, value: String(values[i.parameterName]) })),
      rememberId: socket.rememberId,
    });
    if (sent) onDone();
  };
  return html`<form class="start-form" ref=${ref} onSubmit=${submit} aria-label=${`Start ${group.name}`}>
    ${initial && html`<p class="muted again-note">Filled in from the run started ${formatTime(initial.startedAt)}; change what you need, then start it.</p>`}
    <div class="field"><label for=${`desc-${group.id}`}>Description</label>
      <input id=${`desc-${group.id}`} value=${description} onInput=${(e) => setDescription(e.target.value)} /></div>
    ${inputs.map(
      (p) => html`<${InputField} param=${p} idPrefix=${`start-${group.id}`} value=${values[p.parameterName]}
        onChange=${(v) => setValues((cur) => ({ ...cur, [p.parameterName]: v }))} />`,
    )}
    ${error && html`<p class="notice notice-error" role="alert">${error}</p>`}
    <div class="buttons">
      <button type="submit" class="primary">Start group task</button>
      <button type="button" onClick=${onDone}>Cancel</button>
    </div>
  </form>`;
}

function GroupCard({ category, group, again }) {
  const { installs } = useStore();
  const [starting, setStarting] = useState(!!again);
  useEffect(() => {
    if (again) setStarting(true);
  }, [again]);
  const install = installs[installKey(category, group.id)];
  const tasks = group.tasks || [];
  return html`<article class="card group" aria-labelledby=${`group-${group.id}`}>
    <h3 id=${`group-${group.id}`}>${group.name || group.id}</h3>
    <p class="muted">${tasks.length} ${tasks.length === 1 ? 'step' : 'steps'}${tasks.length ? ': ' + tasks.map((t) => t.name).join(' → ') : ''}</p>
    ${install && html`<p class=${'install install-' + install} role="status">${installWords[install]}</p>`}
    <${InstallLog} installKeyName=${installKey(category, group.id)} label=${group.name || group.id} />
    ${starting
      ? html`<${StartForm} category=${category} group=${group} initial=${again} key=${again?.id || 'new'} onDone=${() => setStarting(false)} />`
      : html`<div class="buttons">
          ${hasCategoryPermission(category, 'new_task') &&
          html`<button type="button" class="primary" disabled=${!tasks.length} onClick=${() => setStarting(true)}
            aria-label=${`Start ${group.name || group.id}`}>Start…</button>`}
          ${hasCategoryPermission(category, 'install_python_packages') &&
          html`<button type="button" disabled=${install === 'running'} onClick=${() => socket.send(21, { category, groupId: group.id })}
            aria-label=${`Install Python packages of ${group.name || group.id}`}>Install Python packages</button>`}
        </div>`}
  </article>`;
}

// The list's filters, page size and page live in the URL after "?", so Back, reload and a shared
// link show the same list.
const filterNames = ['status', 'groupId', 'creatorUserId', 'q', 'startedFrom', 'startedTo', 'pageSize'];
const pageSizes = [5, 10, 20, 50, 100];

function readQuery(query) {
  const params = new URLSearchParams(query);
  const filters = new URLSearchParams();
  for (const n of filterNames) if (params.get(n)) filters.set(n, params.get(n));
  return { page: Math.max(1, parseInt(params.get('page'), 10) || 1), filters };
}

function go(category, filters, page) {
  const params = new URLSearchParams(filters);
  if (page > 1) params.set('page', String(page));
  const q = params.toString();
  location.hash = `#/groups/${encodeURIComponent(category)}${q ? '?' + q : ''}`;
}

// An RFC 3339 time as the value of a datetime-local field (local time, minutes), and back.
const pad = (n) => String(n).padStart(2, '0');
function toLocalField(t) {
  const d = new Date(t);
  if (!t || isNaN(d)) return '';
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
}
function fromLocalField(v, endOfMinute) {
  if (!v) return '';
  const d = new Date(v);
  if (isNaN(d)) return '';
  if (endOfMinute) d.setSeconds(59, 999);
  return d.toISOString();
}

export function formatDuration(start, end) {
  if (!start || !end || start.startsWith('0001-01-01') || end.startsWith('0001-01-01')) return '–';
  const ms = new Date(end) - new Date(start);
  if (isNaN(ms) || ms < 0) return '–';
  if (ms < 1000) return `${ms} ms`;
  const s = Math.round(ms / 1000);
  if (s < 60) return `${s} s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m} min ${pad(s % 60)} s`;
  return `${Math.floor(m / 60)} h ${pad(m % 60)} min`;
}

function FilterForm({ category, filters, groups, users }) {
  const [status, setStatus] = useState(new Set((filters.get('status') || '').split(',').filter(Boolean)));
  const [groupId, setGroupId] = useState(filters.get('groupId') || '');
  const [creator, setCreator] = useState(filters.get('creatorUserId') || '');
  const [q, setQ] = useState(filters.get('q') || '');
  const [from, setFrom] = useState(toLocalField(filters.get('startedFrom')));
  const [to, setTo] = useState(toLocalField(filters.get('startedTo')));
  const [pageSize, setPageSize] = useState(filters.get('pageSize') || '5');
  const submit = (ev) => {
    ev.preventDefault();
    const f = new URLSearchParams();
    const codes = Object.keys(statusNames).filter((c) => status.has(c));
    if (codes.length) f.set('status', codes.join(','));
    if (groupId) f.set('groupId', groupId);
    if (creator) f.set('creatorUserId', creator);
    if (q.trim()) f.set('q', q.trim());
    if (from) f.set('startedFrom', fromLocalField(from, false));
    if (to) f.set('startedTo', fromLocalField(to, true));
    if (pageSize !== '5') f.set('pageSize', pageSize);
    go(category, f, 1);
  };
  const toggle = (c) => {
    const next = new Set(status);
    next.has(c) ? next.delete(c) : next.add(c);
    setStatus(next);
  };
  return html`<form class="filters" onSubmit=${submit} aria-label="Filter group tasks">
    <fieldset class="statuses"><legend>Status</legend>
      ${Object.entries(statusNames).map(
        ([c, name]) => html`<label class="check"><input type="checkbox" checked=${status.has(c)} onChange=${() => toggle(c)} /> ${name}</label>`,
      )}
    </fieldset>
    <div class="field"><label for="filter-group">Group</label>
      <select id="filter-group" value=${groupId} onChange=${(e) => setGroupId(e.target.value)}>
        <option value="">Any group</option>
        ${groups.map((g) => html`<option value=${g.id}>${g.name || g.id}</option>`)}
        ${groupId && !groups.some((g) => g.id === groupId) && html`<option value=${groupId}>${groupId}</option>`}
      </select></div>
    <div class="field"><label for="filter-creator">Started by</label>
      <select id="filter-creator" value=${creator} onChange=${(e) => setCreator(e.target.value)}>
        <option value="">Anyone</option>
        ${users.map((u) => html`<option value=${u.Id}>${u.Username}</option>`)}
        ${creator && !users.some((u) => u.Id === creator) && html`<option value=${creator}>${creator}</option>`}
      </select></div>
    <div class="field"><label for="filter-q">Description contains</label>
      <input id="filter-q" type="search" maxlength="200" value=${q} onInput=${(e) => setQ(e.target.value)} /></div>
    <div class="field"><label for="filter-from">Started from</label>
      <input id="filter-from" type="datetime-local" value=${from} onInput=${(e) => setFrom(e.target.value)} /></div>
    <div class="field"><label for="filter-to">Started to</label>
      <input id="filter-to" type="datetime-local" value=${to} onInput=${(e) => setTo(e.target.value)} /></div>
    <div class="field"><label for="filter-size">Runs per page</label>
      <select id="filter-size" value=${pageSize} onChange=${(e) => setPageSize(e.target.value)}>
        ${pageSizes.map((n) => html`<option value=${String(n)}>${n}</option>`)}
      </select></div>
    <div class="buttons">
      <button type="submit" class="primary">Apply filters</button>
      <button type="button" onClick=${() => go(category, new URLSearchParams(), 1)}>Clear filters</button>
    </div>
  </form>`;
}

export function GroupTasksPage({ category, query = '' }) {
  const { categoryGroups, generation, installs, user } = useStore();
  const { page, filters } = readQuery(query);
  const againId = new URLSearchParams(query).get('again') || '';
  const [again, setAgain] = useState(null); // {id, groupId, description, values, startedAt} of the run to start again
  const filterText = filters.toString();
  const pageSize = parseInt(filters.get('pageSize'), 10) || 5;
  const setPage = (p) => go(category, filters, p);
  const [list, setList] = useState(null);
  const [totalPages, setTotalPages] = useState(0);
  const [error, setError] = useState('');

  // Started and changed group tasks that arrive while a page loads are newer than the answer may
  // be: they are kept and applied again on top of it.
  const during = useRef(null);
  const load = (p) => {
    const pending = [];
    during.current = pending;
    return loadCategory(category, p, filterText)
      .then((a) => {
        if (during.current === pending) during.current = null;
        setList(pending.reduce((l, f) => f(l), a.GroupTasks || []));
        setTotalPages(a.TotalPages);
        setError('');
      })
      .catch((e) => {
        if (during.current === pending) during.current = null;
        setError(e.message);
      });
  };
  const change = (f) => {
    during.current?.push(f);
    setList((l) => l && f(l));
  };

  useEffect(() => socket.subscribe(topicOf(category)), [category]);
  // "Run again": the earlier run's stored global inputs fill in its group's start form.
  useEffect(() => {
    setAgain(null);
    if (!againId) return;
    api('GET', `/v1/grouptasks/${encodeURIComponent(category)}/steps/${encodeURIComponent(againId)}`, { action: 'Loading the run to start again' })
      .then((a) => {
        const t = a.GroupTask;
        if (!t?.Id) return showError('That group task does not exist in this category.');
        let list = [];
        try {
          const v = JSON.parse(t.GlobalInputs || '[]');
          if (Array.isArray(v)) list = v;
        } catch {}
        const values = Object.fromEntries(list.filter((i) => i && i.parameterName !== undefined).map((i) => [i.parameterName, i.value]));
        setAgain({ id: t.Id, groupId: t.GroupId, description: t.Description || '', values, startedAt: t.StartedAt });
      })
      .catch((e) => showError(e.message));
  }, [category, againId]);
  // Read once the subscription is out, so that a run started meanwhile is not missed.
  useLoadWhenConnected(() => load(page), [category, page, filterText, generation]);
  useEffect(() => {
    const offs = [
      socket.on(3, (b) => {
        const t = b.GroupTask;
        if (t.Category !== category) return;
        setTotalPages(b.TotalPages);
        // A filtered list is read again: the new run may or may not belong to it.
        if (filterText) load(page);
        else if (page === 1) change((l) => [t, ...l.filter((x) => x.Id !== t.Id)].slice(0, pageSize));
        if (t.RememberId === socket.rememberId) location.hash = `#/groups/${encodeURIComponent(category)}/task/${t.Id}`;
      }),
      socket.on(6, (t) => change((l) => l.map((x) => (x.Id === t.Id ? { ...x, ...t } : x)))),
      socket.on(7, (c) => c === category && notify('info', `The groups of ${category} are being reloaded…`)),
    ];
    return () => offs.forEach((f) => f());
  }, [category, page, filterText]);

  const cg = categoryGroups[category];
  return html`<main>
    <h1>${category}</h1>
    ${error && html`<p class="notice notice-error" role="alert">${error}</p>`}
    <div class="toolbar">
      ${hasCategoryPermission(category, 'new_task') &&
      html`<a class="button" href=${`#/groups/${encodeURIComponent(category)}/schedules`}>Schedules</a>`}
      ${hasCategoryPermission(category, 'reload_group_config') &&
      html`<button type="button" onClick=${() => socket.send(4, { category })}>Reload groups</button>`}
      ${hasPermission('group_tasks.install_global_python_packages') &&
      html`<button type="button" disabled=${installs.global === 'running'} onClick=${() => socket.send(22, {})}>Install global Python packages</button>
        ${installs.global && html`<span class=${'install install-' + installs.global} role="status">${
          { running: 'Installing global Python packages…', failed: 'Global installation failed.', finished: 'Global Python packages installed.' }[installs.global]
        }</span>`}`}
    </div>
    ${hasPermission('group_tasks.install_global_python_packages') && html`<${InstallLog} installKeyName="global" label="the global Python packages" />`}
    <section aria-labelledby="groups-title">
      <h2 id="groups-title">Groups</h2>
      <div class="grid">
        ${cg?.groups?.length
          ? cg.groups.map((g) => html`<${GroupCard} category=${category} group=${g} key=${g.id} again=${again?.groupId === g.id ? again : null} />`)
          : html`<p>${cg ? 'This category has no groups.' : 'Loading…'}</p>`}
      </div>
    </section>
    <section aria-labelledby="tasks-title">
      <h2 id="tasks-title">Group tasks</h2>
      <${FilterForm} category=${category} filters=${filters} groups=${cg?.groups || []} users=${user?.Users || []} key=${filterText} />
      ${list && !list.length && html`<p>${filterText ? 'No group task matches these filters.' : 'No group task has been started yet.'}</p>`}
      ${list?.length > 0 &&
      html`<div class="table-wrap"><table class="stack">
        <thead><tr><th>Group</th><th>Description</th><th>Status</th><th>Step</th><th>Started</th><th>Ended</th><th>Duration</th><th>By</th></tr></thead>
        <tbody>
          ${list.map(
            (t) => html`<tr key=${t.Id}>
              <td><a href=${`#/groups/${encodeURIComponent(category)}/task/${t.Id}`}>${t.GroupName || t.GroupId}</a></td>
              <td>${t.Description}</td>
              <td><${Status} value=${t.Status} /></td>
              <td>${t.CurrentTasksStep} of ${t.NumberOfSteps}</td>
              <td>${formatTime(t.StartedAt)}</td>
              <td>${formatTime(t.EndedAt)}</td>
              <td>${formatDuration(t.StartedAt, t.EndedAt)}</td>
              <td>${userName(t.CreatorUserId)}</td>
            </tr>`,
          )}
        </tbody>
      </table></div>`}
      <${Pager} page=${page} total=${totalPages} onPage=${setPage} label="Pages of group tasks" />
    </section>
  </main>`;
}

// A category's schedules: group tasks started on a calendar. Listed with their next times,
// created and edited with a live reading of the cron expression (plain words and the next five
// fire times, as the server computes them), enabled, disabled and deleted.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html, formatTime } from '../ui.js';
import { useStore, notify, hasCategoryPermission, userName } from '../store.js';
import { api } from '../api.js';
import * as socket from '../socket.js';
import { InputField } from './inputs.js';
import { loadCategory, topicOf } from './grouptasks.js';

export const schedulesHref = (category) => `#/groups/${encodeURIComponent(category)}/schedules`;

function parseList(text) {
  try {
    const v = JSON.parse(text || 'null');
    return Array.isArray(v) ? v : [];
  } catch {
    return [];
  }
}

// Stored global inputs ([{parameterName, value}]) -> {name: value} for the form.
export function inputValues(text) {
  const values = {};
  for (const g of parseList(text)) if (g && typeof g.parameterName === 'string') values[g.parameterName] ??= String(g.value ?? '');
  return values;
}

// The body the routes take; global inputs as the HTTP start takes them.
function bodyOf(category, f) {
  return {
    Category: category,
    GroupId: f.groupId,
    Description: f.description,
    GlobalInputs: Object.entries(f.values).map(([k, v]) => ({ [k]: String(v ?? '') })),
    Cron: f.cron,
    Enabled: f.enabled,
    OverlapPolicy: f.overlap,
  };
}

function formOf(s) {
  return { groupId: s.GroupId, description: s.Description, values: inputValues(s.GlobalInputs), cron: s.Cron, enabled: s.Enabled, overlap: s.OverlapPolicy || 'skip' };
}

// The server's reading of the expression, asked for a moment after typing stops.
function CronPreview({ cron }) {
  const [state, setState] = useState({ loading: true });
  useEffect(() => {
    if (!cron.trim()) {
      setState({ error: 'Type a cron expression: minute, hour, day of month, month, day of week.' });
      return;
    }
    let current = true;
    const timer = setTimeout(() => {
      api('GET', `/v1/schedules/preview?cron=${encodeURIComponent(cron)}`, { action: 'Reading the expression' })
        .then((p) => current && setState({ preview: p }))
        .catch((e) => current && setState({ error: e.err || e.message }));
    }, 250);
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [cron]);
  if (state.error) return html`<p class="notice notice-error" role="status" aria-label="Reading of the expression">${state.error}</p>`;
  if (!state.preview) return html`<p class="muted" role="status">Reading the expression…</p>`;
  return html`<div class="cron-preview" role="status" aria-label="Reading of the expression">
    <p><strong>${state.preview.Description}</strong></p>
    <p class="muted">Next runs:</p>
    <ol aria-label="Next runs">${state.preview.NextRuns.map((t) => html`<li>${formatTime(t)}</li>`)}</ol>
  </div>`;
}

function ScheduleForm({ category, groups, initial, title, onSave, onCancel }) {
  const [f, setF] = useState(initial);
  const [error, setError] = useState('');
  const [saving, setSaving] = useState(false);
  const group = groups.find((g) => g.id === f.groupId);
  const set = (patch) => setF((x) => ({ ...x, ...patch }));
  const submit = async (ev) => {
    ev.preventDefault();
    setSaving(true);
    try {
      await onSave(bodyOf(category, f));
    } catch (e) {
      setError(e.err || e.message);
    } finally {
      setSaving(false);
    }
  };
  return html`<form class="card schedule-form" aria-label=${title} onSubmit=${submit}>
    <h3>${title}</h3>
    <div class="field"><label for="schedule-group">Group</label>
      <select id="schedule-group" value=${f.groupId} onChange=${(e) => set({ groupId: e.target.value })}>
        <option value="">Choose…</option>
        ${groups.map((g) => html`<option value=${g.id}>${g.name || g.id}</option>`)}
      </select></div>
    <div class="field"><label for="schedule-description">Description</label>
      <input id="schedule-description" value=${f.description} onInput=${(e) => set({ description: e.target.value })} /></div>
    ${(group?.globalInputs || []).map(
      (p) => html`<${InputField} param=${p} idPrefix="schedule" value=${f.values[p.parameterName]}
        onChange=${(v) => setF((x) => ({ ...x, values: { ...x.values, [p.parameterName]: v } }))} />`,
    )}
    <div class="field"><label for="schedule-cron">Cron expression</label>
      <input id="schedule-cron" value=${f.cron} spellcheck="false" autocomplete="off" aria-describedby="schedule-cron-help"
        onInput=${(e) => set({ cron: e.target.value })} />
      <small id="schedule-cron-help" class="muted">minute hour day-of-month month day-of-week, e.g. <code>0 6 * * mon-fri</code>; server time</small></div>
    <${CronPreview} cron=${f.cron} />
    <div class="field"><label for="schedule-overlap">While the previous run still runs</label>
      <select id="schedule-overlap" value=${f.overlap} onChange=${(e) => set({ overlap: e.target.value })}>
        <option value="skip">skip the run</option>
        <option value="allow">start it anyway</option>
      </select></div>
    <div class="field field-check">
      <input type="checkbox" id="schedule-enabled" checked=${f.enabled} onChange=${(e) => set({ enabled: e.target.checked })} />
      <label for="schedule-enabled">Enabled</label></div>
    ${error && html`<p class="notice notice-error" role="alert">${error}</p>`}
    <div class="buttons">
      <button type="submit" class="primary" disabled=${saving}>Save schedule</button>
      <button type="button" onClick=${onCancel}>Cancel</button>
    </div>
  </form>`;
}

function ScheduleRow({ s, groups, onEdit, onToggle, onDelete }) {
  const [confirming, setConfirming] = useState(false);
  const name = groups.find((g) => g.id === s.GroupId)?.name || s.GroupId;
  const label = s.Description || name;
  return html`<tr>
    <td>${name}</td>
    <td>${s.Description}</td>
    <td><code>${s.Cron}</code></td>
    <td>${s.Enabled ? formatTime(s.NextRunAt) : 'disabled'}</td>
    <td>${s.LastGroupTaskId
      ? html`<a href=${`#/groups/${encodeURIComponent(s.Category)}/task/${s.LastGroupTaskId}`}>${formatTime(s.LastRunAt)}</a>`
      : '–'}</td>
    <td>${userName(s.CreatorUserId)}</td>
    <td><div class="buttons">
      ${confirming
        ? html`<span role="alert">Delete the schedule ${label}?</span>
            <button type="button" class="danger" onClick=${() => onDelete(s)}>Yes, delete</button>
            <button type="button" onClick=${() => setConfirming(false)}>Keep it</button>`
        : html`<button type="button" onClick=${() => onEdit(s)} aria-label=${`Edit schedule ${label}`}>Edit</button>
            <button type="button" onClick=${() => onToggle(s)} aria-label=${`${s.Enabled ? 'Disable' : 'Enable'} schedule ${label}`}>${s.Enabled ? 'Disable' : 'Enable'}</button>
            <button type="button" onClick=${() => setConfirming(true)} aria-label=${`Delete schedule ${label}`}>Delete</button>`}
    </div></td>
  </tr>`;
}

export function SchedulesPage({ category, fromTaskId }) {
  const { categoryGroups, generation } = useStore();
  const [list, setList] = useState(null);
  const [error, setError] = useState('');
  const [editing, setEditing] = useState(null); // null | {id?, initial}
  const filled = useRef('');
  const groups = categoryGroups[category]?.groups || [];
  const may = hasCategoryPermission(category, 'new_task');

  useEffect(() => socket.subscribe(topicOf(category)), [category]);
  useEffect(() => {
    if (!may) return;
    if (!categoryGroups[category]) loadCategory(category).catch((e) => setError(e.message));
    api('GET', `/v1/schedules?category=${encodeURIComponent(category)}`, { action: `Loading the schedules of ${category}` })
      .then((l) => {
        setList(l);
        setError('');
      })
      .catch((e) => setError(e.message));
  }, [category, generation, may]);
  useEffect(() => {
    const offs = [
      socket.on(51, (s) => s.Category === category && setList((l) => (l ? (l.some((x) => x.Id === s.Id) ? l.map((x) => (x.Id === s.Id ? s : x)) : [...l, s]) : l))),
      socket.on(52, (b) => setList((l) => l && l.filter((x) => x.Id !== b.Id))),
    ];
    return () => offs.forEach((f) => f());
  }, [category]);
  // "Schedule this" from a group task: a new schedule with that run's group, description and inputs.
  useEffect(() => {
    if (!fromTaskId || filled.current === fromTaskId) return;
    filled.current = fromTaskId;
    api('GET', `/v1/grouptasks/${encodeURIComponent(category)}/steps/${encodeURIComponent(fromTaskId)}`, { action: 'Loading the group task' })
      .then((a) => {
        const t = a.GroupTask;
        if (!t?.Id) return setError('That group task was not found.');
        setEditing({ initial: { groupId: t.GroupId, description: t.Description, values: inputValues(t.GlobalInputs), cron: '0 6 * * *', enabled: true, overlap: 'skip' } });
      })
      .catch((e) => setError(e.message));
  }, [category, fromTaskId]);

  const upsert = (s) => setList((l) => (l.some((x) => x.Id === s.Id) ? l.map((x) => (x.Id === s.Id ? s : x)) : [...l, s]));
  const save = async (body) => {
    const s = editing.id
      ? await api('PUT', `/v1/schedules/${editing.id}`, { json: body, action: 'Saving the schedule' })
      : await api('POST', '/v1/schedules', { json: body, action: 'Creating the schedule' });
    upsert(s);
    setEditing(null);
    if (fromTaskId) location.hash = schedulesHref(category);
    notify('info', 'Schedule saved.');
  };
  const toggle = (s) =>
    api('PUT', `/v1/schedules/${s.Id}`, { json: bodyOf(category, { ...formOf(s), enabled: !s.Enabled }), action: 'Changing the schedule' })
      .then(upsert)
      .catch((e) => setError(e.err || e.message));
  const remove = (s) =>
    api('DELETE', `/v1/schedules/${s.Id}`, { action: 'Deleting the schedule' })
      .then(() => setList((l) => l.filter((x) => x.Id !== s.Id)))
      .catch((e) => setError(e.err || e.message));

  return html`<main>
    <p><a href=${'#/groups/' + encodeURIComponent(category)}>← ${category}</a></p>
    <h1>Schedules of ${category}</h1>
    ${error && html`<p class="notice notice-error" role="alert">${error}</p>`}
    ${!may && html`<p>You may not start group tasks of this category, so you cannot see or change its schedules.</p>`}
    ${may && !editing && html`<div class="toolbar"><button type="button" class="primary" onClick=${() =>
      setEditing({ initial: { groupId: groups[0]?.id || '', description: '', values: {}, cron: '0 6 * * *', enabled: true, overlap: 'skip' } })}>New schedule</button></div>`}
    ${editing && html`<${ScheduleForm} key=${editing.id || 'new'} category=${category} groups=${groups} initial=${editing.initial}
      title=${editing.id ? 'Edit schedule' : 'New schedule'} onSave=${save}
      onCancel=${() => { setEditing(null); if (fromTaskId) location.hash = schedulesHref(category); }} />`}
    ${list && !list.length && html`<p>No schedule yet.</p>`}
    ${list?.length > 0 &&
    html`<div class="table-wrap"><table class="stack" aria-label="Schedules">
      <thead><tr><th>Group</th><th>Description</th><th>Cron</th><th>Next run</th><th>Last run</th><th>Runs as</th><th>Actions</th></tr></thead>
      <tbody>${list.map((s) => html`<${ScheduleRow} key=${s.Id} s=${s} groups=${groups}
        onEdit=${(x) => setEditing({ id: x.Id, initial: formOf(x) })} onToggle=${toggle} onDelete=${remove} />`)}</tbody>
    </table></div>`}
  </main>`;
}

// Machines of a location and the documentation of stock items, both from the inventory service.
import { useEffect, useState } from 'preact/hooks';
import { html, formatTime, Pager, useNotice, useFreshPage } from '../ui.js';
import { useStore, hasPermission } from '../store.js';
import { api } from '../api.js';

// The server answers a bare 500 both when it has no inventory service configured and when the
// service does not answer (refused, timed out), so the message names both and where to look.
const serviceTrouble = 'the inventory service is not configured, or it does not answer (either the server setting ' +
  'OSTREL_API_BASE is empty, or the service refused the connection); the server’s log tells which';
// Without a configured service the server fails at once; a 500 after a long wait is a service that
// took too long to answer (the server gives up after OSTREL_API_TIMEOUT_MS).
const explain = (e, waitedMs = 0) => {
  if (e.status !== 500) return e.message;
  const what = e.message.replace(/: the server failed to carry it out.*$/, '');
  if (waitedMs >= 1000) return `${what}: the inventory service did not answer within ${Math.round(waitedMs / 1000)} s, so the server gave up. It is configured, but slow or stuck; try again later.`;
  return `${what}: ${serviceTrouble}.`;
};
const timed = async (call) => {
  const started = performance.now();
  try {
    return await call();
  } catch (e) {
    e.waitedMs = performance.now() - started;
    throw e;
  }
};
// The service answered, but not with the stock item.
const serviceStatus = (status) => ({
  200: 'This stock item has no documentation yet.',
  404: 'The inventory service does not know this stock item.',
  401: 'The inventory service refused the server’s token (the setting OSTREL_API_TOKEN).',
  403: 'The inventory service refused the server’s token (the setting OSTREL_API_TOKEN).',
}[status] || `The inventory service answered with status ${status}${status >= 500 ? ': it failed' : ''}; no documentation is shown.`);

const ints = (text) =>
  text.split(/[\s,]+/).filter(Boolean).map(Number).filter((n) => Number.isInteger(n));

function Machines() {
  const [f, setF] = useState({ location: '', white: '', black: '' });
  const [items, setItems] = useState(null);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const submit = async (ev) => {
    ev.preventDefault();
    setError('');
    setBusy(true);
    try {
      setItems(await timed(() => api('POST', '/v1/machines/', {
        json: { Location: Number(f.location) || 0, WhitelistParts: ints(f.white), BlacklistParts: ints(f.black) },
        action: 'Loading the machines',
      })));
    } catch (e) {
      setItems(null);
      setError(explain(e, e.waitedMs));
    }
    setBusy(false);
  };
  const set = (k) => (e) => { const v = e.target.value; setF((cur) => ({ ...cur, [k]: v })); };
  return html`<section class="card" aria-labelledby="machines-title">
    <h2 id="machines-title">Machines</h2>
    <form class="inline" onSubmit=${submit} aria-label="Machine filter" noValidate>
      <div class="field"><label for="m-loc">Location</label><input id="m-loc" type="number" min="0" value=${f.location} onInput=${set('location')} /></div>
      <div class="field"><label for="m-white">Only parts (ids, comma-separated)</label><input id="m-white" value=${f.white} onInput=${set('white')} /></div>
      <div class="field"><label for="m-black">Without parts (ids, comma-separated)</label><input id="m-black" value=${f.black} onInput=${set('black')} /></div>
      <button type="submit" class="primary" disabled=${busy}>Show machines</button>
    </form>
    ${busy && html`<p role="status" class="notice notice-busy">Asking the inventory service for the machines…</p>`}
    ${error && html`<p class="notice notice-error" role="alert">${error}</p>`}
    ${items && !items.length && html`<p>No machine matches.</p>`}
    ${items?.length > 0 && html`<div class="table-wrap"><table class="stack">
      <thead><tr><th>Name</th><th>Part</th><th>Status</th><th>Notes</th></tr></thead>
      <tbody>${items.map((m, i) => html`<tr key=${i}><td>${m.part_detail?.Name}</td><td>${m.Part}</td><td>${m.Status}</td><td>${m.Notes}</td></tr>`)}</tbody>
    </table></div>`}
  </section>`;
}

function readAsDataUrl(file) {
  return new Promise((ok, fail) => {
    const r = new FileReader();
    r.onload = () => ok(r.result);
    r.onerror = () => fail(new Error(`The image ${file.name} could not be read.`));
    r.readAsDataURL(file);
  });
}

// Create or edit one entry; notes keep their stored image name unless a new file is chosen.
function DocForm({ stockItemId, doc, onDone, onSaved }) {
  const [notice, say] = useNotice();
  const [type, setType] = useState(doc ? String(doc.Type) : '1');
  const [title, setTitle] = useState(doc?.Title || '');
  const [notes, setNotes] = useState(() => (doc ? parseNotes(doc.Notes) : [{ Description: '', Image: '' }]));
  const [busy, setBusy] = useState(false);
  const setNote = (i, patch) => setNotes(notes.map((n, j) => (j === i ? { ...n, ...patch } : n)));
  const submit = async (ev) => {
    ev.preventDefault();
    const t = Number(type);
    if (!Number.isInteger(t) || t < 1 || t > 255) return say.error(`The type “${type}” is not allowed: it is a whole number from 1 to 255.`);
    if (!title.trim()) return say.error('Enter a title.');
    if (title.length > 60) return say.error(`The title is too long: it has ${title.length} characters, at most 60 are allowed.`);
    setBusy(true);
    say.busy(doc ? 'Saving the documentation…' : 'Creating the documentation…');
    try {
      const sent = [];
      for (const n of notes) {
        const Image = n.file ? await readAsDataUrl(n.file) : n.Image || '';
        sent.push({ Description: n.Description || '', Image });
      }
      if (doc) await api('POST', '/v1/equipment/documentation/edit', { json: { documentationId: doc.Id, type: t, title, notes: sent }, action: 'Saving the documentation' });
      else await api('POST', '/v1/equipment/documentation/create', { json: { stockItemId: String(stockItemId), type: t, title, notes: sent }, action: 'Creating the documentation' });
      setBusy(false);
      onSaved(doc ? `The documentation “${title}” was saved.` : `The documentation “${title}” was created.`);
      return;
    } catch (e) {
      say.error(explain(e));
    }
    setBusy(false);
  };
  const id = doc ? doc.Id : 'new';
  return html`<form class="card" onSubmit=${submit} aria-label=${doc ? `Edit ${doc.Title}` : 'New documentation'} noValidate>
    <h3>${doc ? `Edit “${doc.Title}”` : 'New documentation'}</h3>
    <div class="inline">
      <div class="field"><label for=${`dt-${id}`}>Title</label><input id=${`dt-${id}`} maxlength="60" value=${title} onInput=${(e) => setTitle(e.target.value)} /></div>
      <div class="field"><label for=${`dy-${id}`}>Type</label><input id=${`dy-${id}`} type="number" min="1" max="255" value=${type} onInput=${(e) => setType(e.target.value)} /></div>
    </div>
    ${notes.map((n, i) => html`<fieldset class="perm-group"><legend>Note ${i + 1}</legend>
      <div class="field"><label for=${`nd-${id}-${i}`}>Description of note ${i + 1}</label>
        <textarea id=${`nd-${id}-${i}`} value=${n.Description} onInput=${(e) => setNote(i, { Description: e.target.value })} /></div>
      ${n.Image && !n.file && html`<p class="muted">Keeps its image ${n.Image}.</p>`}
      <div class="field"><label for=${`ni-${id}-${i}`}>Image of note ${i + 1}</label>
        <input id=${`ni-${id}-${i}`} type="file" accept="image/png,image/jpeg" onChange=${(e) => setNote(i, { file: e.target.files[0] || null })} /></div>
      <button type="button" onClick=${() => setNotes(notes.filter((_, j) => j !== i))}>Remove note ${i + 1}</button>
    </fieldset>`)}
    <div class="buttons">
      <button type="button" onClick=${() => setNotes([...notes, { Description: '', Image: '' }])}>Add note</button>
      <button type="submit" class="primary" disabled=${busy}>${doc ? 'Save documentation' : 'Create documentation'}</button>
      <button type="button" onClick=${onDone}>Cancel</button>
    </div>
    ${notice}
  </form>`;
}

function parseNotes(text) {
  try {
    const v = JSON.parse(text || 'null');
    return Array.isArray(v) ? v : [];
  } catch {
    return [];
  }
}

function Entry({ stockItemId, doc: d, onEdit, single }) {
  return html`<article aria-label=${d.Title}>
    <h3>${single ? d.Title : html`<a href=${`#/equipment/${encodeURIComponent(stockItemId)}/${encodeURIComponent(d.Id)}`}>${d.Title}</a>`}</h3>
    <p class="muted">Type ${d.Type} · created ${formatTime(d.CreatedAt)} · changed ${formatTime(d.UpdatedAt)}</p>
    ${parseNotes(d.Notes).map((n, i) => html`<div class="note">
      ${n.Image && html`<img src=${`/equipmentdocumentation/${encodeURIComponent(d.Id)}/${encodeURIComponent(n.Image)}`} alt=${`Image of note ${i + 1}`} />`}
      <p>${n.Description}</p></div>`)}
    ${onEdit && hasPermission('equipment_documentation.edit') && html`<button type="button" onClick=${onEdit} aria-label=${`Edit ${d.Title}`}>Edit</button>`}
  </article>`;
}

// One entry on its own page (a link to it can be passed on).
function SingleEntry({ stockItemId, docId }) {
  const [doc, setDoc] = useState(null);
  const [error, setError] = useState('');
  useEffect(() => {
    api('GET', `/v1/equipment/documentation/${encodeURIComponent(stockItemId)}/${encodeURIComponent(docId)}`, { action: 'Loading the documentation entry' })
      .then((d) => (d?.Id ? setDoc(d) : setError('This documentation entry does not exist for this stock item.')))
      .catch((e) => setError(explain(e)));
  }, [stockItemId, docId]);
  return html`<section aria-labelledby="doc-title">
    <h2 id="doc-title">Stock item ${stockItemId}</h2>
    <p><a href=${`#/equipment/${encodeURIComponent(stockItemId)}`}>← All documentation of stock item ${stockItemId}</a></p>
    ${error && html`<p class="notice notice-error" role="alert">${error}</p>`}
    ${!doc && !error && html`<p role="status">Loading…</p>`}
    ${doc && html`<div class="card"><${Entry} stockItemId=${stockItemId} doc=${doc} single=${true} /></div>`}
  </section>`;
}

function Documentation({ stockItemId }) {
  const [page, setPage] = useState(1);
  const [data, setData] = useState(null);
  const [error, setError] = useState('');
  const [editing, setEditing] = useState(null); // 'new' or an entry
  const [thumb, setThumb] = useState(true);
  const [loading, setLoading] = useState(false);
  const [notice, say] = useNotice();
  const load = () => {
    setLoading(true);
    return timed(() => api('GET', `/v1/equipment/documentations/${encodeURIComponent(stockItemId)}?page=${page}`, { action: 'Loading the documentation' }))
      .then((d) => { setData(d); setError(''); })
      .catch((e) => { setData(null); setError(explain(e, e.waitedMs)); })
      .finally(() => setLoading(false));
  };
  const saved = (text) => { setEditing(null); say.ok(text); load(); };
  useEffect(() => { load(); }, [stockItemId, page]);
  const docs = data?.Documentations || [];
  const statusNote = data && !docs.length && serviceStatus(data.Status);
  return html`<section aria-labelledby="doc-title">
    <h2 id="doc-title">Stock item ${stockItemId}</h2>
    ${thumb && html`<img class="thumb" src=${`/v1/equipment/thumbnail/${encodeURIComponent(stockItemId)}`} alt=${`Thumbnail of stock item ${stockItemId}`}
      onError=${() => setThumb(false)} width="96" height="96" />`}
    ${error && html`<p class="notice notice-error" role="alert">${error}</p>`}
    ${loading && !data && !error && html`<p role="status" class="notice notice-busy">Asking the server and the inventory service…</p>`}
    ${statusNote && html`<p role=${data.Status === 200 ? 'status' : 'alert'} class=${data.Status === 200 ? '' : 'notice notice-error'}>${statusNote}</p>`}
    ${notice}
    ${hasPermission('equipment_documentation.create') && editing !== 'new' &&
    html`<div class="toolbar"><button type="button" class="primary" onClick=${() => { say.clear(); setEditing('new'); }}>New documentation</button></div>`}
    ${editing === 'new' && html`<${DocForm} stockItemId=${stockItemId} onDone=${() => setEditing(null)} onSaved=${saved} />`}
    <ul class="notifications" aria-label="Documentation">
      ${docs.map((d) => html`<li class="card" key=${d.Id}>
        ${editing?.Id === d.Id
          ? html`<${DocForm} stockItemId=${stockItemId} doc=${d} onDone=${() => setEditing(null)} onSaved=${saved} />`
          : html`<${Entry} stockItemId=${stockItemId} doc=${d} onEdit=${() => { say.clear(); setEditing(d); }} />`}
      </li>`)}
    </ul>
    <${Pager} page=${page} total=${data?.TotalPages} onPage=${setPage} label="Pages of documentation" />
  </section>`;
}

export function EquipmentPage({ stockItemId, docId }) {
  useFreshPage();
  useStore();
  const [item, setItem] = useState(stockItemId || '');
  const [notice, say] = useNotice();
  const open = (ev) => {
    ev.preventDefault();
    if (!/^\d+$/.test(item.trim())) return say.error(item.trim() ? `“${item}” is not a stock item id: it is a number, such as 42.` : 'Enter the id of a stock item, such as 42.');
    say.clear();
    location.hash = `#/equipment/${item.trim()}`;
  };
  return html`<main>
    <h1>Equipment</h1>
    <${Machines} />
    ${hasPermission('equipment_documentation.view') && html`<section class="card" aria-labelledby="docs-title">
      <h2 id="docs-title">Documentation</h2>
      <form class="inline" onSubmit=${open} aria-label="Open stock item">
        <div class="field"><label for="s-item">Stock item id</label><input id="s-item" inputmode="numeric" value=${item} onInput=${(e) => setItem(e.target.value)} /></div>
        <button type="submit" class="primary">Open documentation</button>
      </form>
      ${notice}
      ${stockItemId && !docId && html`<${Documentation} stockItemId=${stockItemId} key=${stockItemId} />`}
      ${stockItemId && docId && html`<${SingleEntry} stockItemId=${stockItemId} docId=${docId} key=${docId} />`}
    </section>`}
  </main>`;
}

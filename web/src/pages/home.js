// The start page: across the categories the user may see, what runs now, what waits for
// someone, and what failed lately.
import { useEffect, useState } from 'preact/hooks';
import { html, Status, formatTime } from '../ui.js';
import { useStore, userName } from '../store.js';
import { api } from '../api.js';
import * as socket from '../socket.js';

const runLink = (t) => `#/groups/${encodeURIComponent(t.Category)}/task/${encodeURIComponent(t.Id)}`;

function Section({ id, title, empty, section, more }) {
  const rows = section?.GroupTasks || [];
  return html`<section aria-labelledby=${id}>
    <h2 id=${id}>${title} (${section?.Total ?? 0})</h2>
    ${!rows.length && html`<p>${empty}</p>`}
    ${rows.length > 0 &&
    html`<div class="table-wrap"><table class="stack">
      <thead><tr><th>Category</th><th>Group</th><th>Description</th><th>Status</th><th>Step</th><th>Started</th><th>By</th></tr></thead>
      <tbody>
        ${rows.map(
          (t) => html`<tr key=${t.Id}>
            <td><a href=${'#/groups/' + encodeURIComponent(t.Category) + more}>${t.Category}</a></td>
            <td><a href=${runLink(t)}>${t.GroupName || t.GroupId}</a></td>
            <td>${t.Description}</td>
            <td><${Status} value=${t.Status} /></td>
            <td>${t.CurrentTasksStep} of ${t.NumberOfSteps}</td>
            <td>${formatTime(t.StartedAt)}</td>
            <td>${userName(t.CreatorUserId)}</td>
          </tr>`,
        )}
      </tbody>
    </table></div>`}
    ${section && section.Total > rows.length && html`<p class="muted">Showing the newest ${rows.length} of ${section.Total}.</p>`}
  </section>`;
}

export function HomePage() {
  const { user, generation } = useStore();
  const [overview, setOverview] = useState(null);
  const [error, setError] = useState('');
  const load = () =>
    api('GET', '/v1/runs/overview', { action: 'Loading the overview' })
      .then((a) => {
        setOverview(a);
        setError('');
      })
      .catch((e) => setError(e.message));
  useEffect(() => {
    load();
  }, [generation]);
  // No topic spans every category, but the server tells the user about their own runs (a step
  // that waits, a failure, an end): each such notification reads the overview again.
  useEffect(() => {
    let timer = 0;
    const off = socket.on(41, () => {
      clearTimeout(timer);
      timer = setTimeout(load, 300);
    });
    return () => { off(); clearTimeout(timer); };
  }, []);
  const cats = overview?.Categories || [];
  return html`<main>
    <h1>Welcome, ${user.Username}</h1>
    ${error && html`<p class="notice notice-error" role="alert">${error}</p>`}
    <div class="toolbar"><button type="button" onClick=${load}>Refresh overview</button></div>
    ${overview && !cats.length && html`<p>There is no category of group tasks that you may see.</p>`}
    ${cats.length > 0 &&
    html`<p>Categories: ${cats.map((c, i) => html`${i ? ', ' : ''}<a href=${'#/groups/' + encodeURIComponent(c)}>${c}</a>`)}</p>
      <${Section} id="home-running" title="Running now" empty="Nothing is running." section=${overview.Running} more="?status=2" />
      <${Section} id="home-waiting" title="Waiting for input or paused" empty="Nothing waits for anyone." section=${overview.Waiting} more="?status=5,6" />
      <${Section} id="home-failed" title="Failed in the last 7 days" empty="Nothing failed in the last 7 days." section=${overview.Failed} more="?status=4" />`}
    ${!overview && !error && html`<p role="status">Loading…</p>`}
  </main>`;
}

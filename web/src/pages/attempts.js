// The runs (attempts) of one step: who started each (first run, retry, continue, repeat, undo,
// resume), when, how it ended, and its whole log to open or download, with each line's time on request.
import { useState } from 'preact/hooks';
import { html, Status, formatTime, statusText } from '../ui.js';
import { userName } from '../store.js';
import { api } from '../api.js';

const startWords = {
  run: 'First run',
  retry: 'Retry',
  continue: 'Continue with inputs',
  repeat: 'Repeat',
  undo: 'Undo',
  resume: 'Resume',
};

export const attemptsPath = (task, step) =>
  `/v1/grouptasks/${encodeURIComponent(task.Category)}/steps/${encodeURIComponent(task.Id)}/${encodeURIComponent(step.Id)}`;

// A newer record of the same attempt replaces the older (an ended one is never taken back to
// running by a start message that arrived late); the list stays newest first.
export function putAttempt(list, a) {
  const old = (list || []).find((x) => x.Id === a.Id);
  if (old && old.Status !== 2 && a.Status === 2) return list;
  const rest = (list || []).filter((x) => x.Id !== a.Id);
  return [...rest, a].sort((x, y) => y.Attempt - x.Attempt);
}

function size(bytes) {
  if (!bytes) return '0 B';
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KiB`;
  return `${(bytes / 1024 / 1024).toFixed(1)} MiB`;
}

// How the run ended where the status does not say it already (timed out, canceled by a user,
// interrupted by a server stop).
function detail(attempt) {
  const e = attempt.Ending || '';
  return e === 'finished' || e.toLowerCase() === statusText(attempt.Status).toLowerCase() ? '' : e;
}

function logPath(task, step, attempt, withTimes) {
  return `${attemptsPath(task, step)}/log?attempt=${attempt.Attempt}${withTimes ? '&timestamps=1' : ''}`;
}

function Attempt({ task, step, attempt }) {
  const [open, setOpen] = useState(false);
  const [withTimes, setWithTimes] = useState(false);
  const [text, setText] = useState(null);
  const [error, setError] = useState('');
  const n = attempt.Attempt;
  const running = attempt.Status === 2;
  const load = async (times) => {
    setError('');
    try {
      setText(await api('GET', logPath(task, step, attempt, times), { action: `Loading the log of run ${n}` }));
    } catch (e) {
      setError(e.message);
    }
  };
  const toggle = () => {
    if (open) {
      setOpen(false);
      return;
    }
    setOpen(true);
    load(withTimes);
  };
  const download = async () => {
    setError('');
    try {
      const body = await api('GET', logPath(task, step, attempt, withTimes), { action: `Downloading the log of run ${n}` });
      const url = URL.createObjectURL(new Blob([body], { type: 'text/plain;charset=utf-8' }));
      const a = document.createElement('a');
      a.href = url;
      a.download = `${task.GroupId}-step-${step.Step}-run-${n}.log`;
      document.body.append(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 1000);
    } catch (e) {
      setError(e.message);
    }
  };
  return html`<tr>
      <td>${n}</td>
      <td>${startWords[attempt.StartType] || attempt.StartType}</td>
      <td>${userName(attempt.UserId)}</td>
      <td>${formatTime(attempt.StartedAt)}</td>
      <td>${running ? '–' : formatTime(attempt.EndedAt)}</td>
      <td>${running
        ? html`<span class="status status-2">In progress</span>`
        : html`<${Status} value=${attempt.Status} />${detail(attempt) && html` <span class="muted">${detail(attempt)}</span>`}`}</td>
      <td>${size(attempt.LogBytes)}</td>
      <td class="buttons">
        <button type="button" aria-expanded=${open} onClick=${toggle}>${open ? `Close log of run ${n}` : `Open log of run ${n}`}</button>
        <button type="button" onClick=${download}>Download log of run ${n}</button>
      </td>
    </tr>
    ${(open || error) &&
    html`<tr><td colspan="8">
      ${error && html`<p class="notice notice-error" role="alert">${error}</p>`}
      ${open &&
      html`<label class="inline"><input type="checkbox" checked=${withTimes}
          onChange=${(ev) => { setWithTimes(ev.target.checked); load(ev.target.checked); }} /> Show the time of each line</label>
        <pre class="log" tabindex="0" aria-label=${`Log of run ${n} of step ${step.Step}`}>${text === null ? 'Loading…' : text || '(no output)'}</pre>`}
    </td></tr>`}`;
}

export function Attempts({ task, step, attempts }) {
  if (!attempts || !attempts.length) return null;
  return html`<details class="attempts" open=${attempts.length > 1}>
    <summary>Runs of step ${step.Step} (${attempts.length})</summary>
    <table aria-label=${`Runs of step ${step.Step}`}>
      <thead><tr><th>Run</th><th>Started as</th><th>By</th><th>Started</th><th>Ended</th><th>Outcome</th><th>Log</th><th></th></tr></thead>
      <tbody>${attempts.map((a) => html`<${Attempt} key=${a.Id} task=${task} step=${step} attempt=${a} />`)}</tbody>
    </table>
  </details>`;
}

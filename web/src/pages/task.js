// One group task: its steps with status, times, logs, live output, files, inputs and actions.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html, Status, formatTime, statusText, currentUserId, useNotice, useConfirm } from '../ui.js';
import { store, useStore, showError, hasCategoryPermission, userName } from '../store.js';
import { useLoadWhenConnected } from '../live.js';
import { api } from '../api.js';
import * as socket from '../socket.js';
import { InputField } from './inputs.js';
import { loadCategory, topicOf, formatDuration } from './grouptasks.js';
import { joinOutput } from '../output.js';
import { Attempts, attemptsPath, putAttempt } from './attempts.js';

function parseList(text) {
  if (!text || !text.trim()) return [];
  try {
    const v = JSON.parse(text);
    return Array.isArray(v) ? v : [];
  } catch {
    return [];
  }
}

function Files({ taskId, files }) {
  const list = parseList(files);
  if (!list.length) return null;
  return html`<div class="files"><h4>Files</h4><ul>
    ${list.map(
      (f) => html`<li><a href=${`/grouptasks/${encodeURIComponent(taskId)}/${encodeURIComponent(f.SystemFileName)}`}
        download=${f.OriginalFileName} target="_blank" rel="noopener">${f.OriginalFileName}</a></li>`,
    )}
  </ul></div>`;
}

function StepInputs({ task, step, def, values, lockedBy, onType, onSent }) {
  const [error, setError] = useState('');
  const params = def?.parameters || [];
  const locked = !!lockedBy;
  const submit = (ev) => {
    ev.preventDefault();
    const missing = params.filter((p) => {
      const v = values[p.parameterName];
      return String(p.type).toLowerCase() !== 'checkbox' && (v === undefined || String(v).trim() === '');
    });
    if (missing.length) {
      setError(`Please fill in: ${missing.map((p) => p.displayName || p.parameterName).join(', ')}.`);
      return;
    }
    setError('');
    const taskInputs = {};
    for (const p of params) {
      const type = String(p.type).toLowerCase();
      let v = values[p.parameterName] ?? (type === 'checkbox' ? false : '');
      // Number fields reach the script as JSON numbers, not as the text typed.
      if (type === 'number' && v !== '' && Number.isFinite(Number(v))) v = Number(v);
      taskInputs[p.parameterName] = v;
    }
    const sent = socket.send(3, {
      groupTaskId: task.Id,
      category: task.Category,
      groupId: task.GroupId,
      step: step.Step,
      taskStepId: step.Id,
      taskInputs,
    });
    if (sent) onSent();
  };
  return html`<form class="step-inputs" onSubmit=${submit} aria-label=${`Inputs of step ${step.Step}`}>
    ${locked && html`<p class="lock" role="status">${userName(lockedBy)} is typing; the form is locked until they stop.</p>`}
    ${params.map(
      (p) => html`<${InputField} param=${p} idPrefix=${`step-${step.Id}`} value=${values[p.parameterName]} readOnly=${locked}
        onChange=${(v) => onType(p.parameterName, v)} />`,
    )}
    ${error && html`<p class="notice notice-error" role="alert">${error}</p>`}
    <button type="submit" class="primary" disabled=${locked}>Continue</button>
  </form>`;
}

// ---- Reading a log: follow the end, the time of each line, search ----------------------------
const splitLines = (text) => {
  const l = (text || '').split('\n');
  if (l.length && l[l.length - 1] === '') l.pop();
  return l;
};
// A whole log with ?timestamps=1 has "<RFC 3339 time> <text>" on each line.
const stamped = (text) => splitLines(text).map((l) => {
  const m = /^(\d{4}-\d\d-\d\dT\S+) (.*)$/.exec(l);
  return m ? { time: m[1], text: m[2] } : { time: '', text: l };
});
const clock = (t) => {
  const d = new Date(t);
  return !t || isNaN(d) ? '' : d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' });
};
export const lastLine = (text) => splitLines(text).filter((l) => l.trim()).pop() || '';

function LogView({ id, label, title, text, times, running, loadStamped }) {
  const [query, setQuery] = useState('');
  const [showTimes, setShowTimes] = useState(false);
  const [stampedText, setStampedText] = useState(null);
  const [follow, setFollow] = useState(true);
  // What the reader did last, at once: an effect of a render from before their scroll must not
  // take them back to the end.
  const following = useRef(true);
  const ref = useRef(null);
  useEffect(() => {
    if (showTimes && !running && loadStamped) loadStamped().then(setStampedText, (e) => showError(e.message));
  }, [showTimes, running, text]);
  useEffect(() => {
    const el = ref.current;
    if (el && running && following.current) el.scrollTop = el.scrollHeight;
  }, [text, follow, running, showTimes, query]);
  // Reading further up pauses the following; back at the end (or the button) resumes it.
  const onScroll = () => {
    const el = ref.current;
    if (!el || !running) return;
    const atEnd = el.scrollTop + el.clientHeight >= el.scrollHeight - 8;
    following.current = atEnd;
    if (atEnd !== follow) setFollow(atEnd);
  };
  const resume = () => {
    following.current = true;
    setFollow(true);
  };
  let lines;
  if (showTimes && !running && stampedText !== null) lines = stamped(stampedText);
  else lines = splitLines(text).map((l, i) => ({ time: showTimes && running ? times?.[i] || '' : '', text: l }));
  const q = query.trim().toLowerCase();
  const matches = q ? lines.filter((l) => l.text.toLowerCase().includes(q)).length : 0;
  return html`<div class="log-wrap"><h4>${title}</h4>
    <div class="log-tools">
      <div class="field"><label for=${`${id}-search`}>Search the log</label>
        <input id=${`${id}-search`} type="search" value=${query} onInput=${(e) => setQuery(e.target.value)} /></div>
      <label class="inline"><input type="checkbox" checked=${showTimes} onChange=${(e) => setShowTimes(e.target.checked)} /> Show times</label>
      ${q && html`<span class="log-count" role="status">${matches === 1 ? '1 line matches' : `${matches} lines match`}</span>`}
      ${running && !follow && html`<button type="button" class="primary" onClick=${resume}>Follow the log</button>`}
    </div>
    <pre class="log" ref=${ref} tabindex="0" onScroll=${onScroll} aria-label=${label}>${!q && !showTimes
      ? text || (running ? 'Waiting for output…' : '')
      : lines.length
      ? lines.map((l) => {
          const hit = q && l.text.toLowerCase().includes(q);
          const t = showTimes && l.time ? html`<span class="log-time">${clock(l.time)} </span>` : '';
          return html`<span class=${hit ? 'log-line log-hit' : 'log-line'}>${t}${hit ? html`<mark>${l.text}</mark>` : l.text}${'\n'}</span>`;
        })
      : running ? 'Waiting for output…' : ''}</pre>
    ${running && !follow && html`<p class="muted log-paused" role="status">Paused at your place in the log; new lines keep arriving below.</p>`}
  </div>`;
}

function submittedInputs(text) {
  if (!text || !text.trim()) return [];
  try {
    const v = JSON.parse(text);
    if (Array.isArray(v)) return v.filter((i) => i && i.parameterName !== undefined).map((i) => [String(i.parameterName), i.value]);
    if (v && typeof v === 'object') return Object.entries(v);
  } catch {}
  return [];
}
const asText = (v) => (v !== null && typeof v === 'object' ? JSON.stringify(v) : String(v ?? ''));

function Step({ task, step, def, output, times, values, lockedBy, onType, isCurrent, attempts }) {
  const category = task.Category;
  const mayAct = hasCategoryPermission(category, 'reload_group_config');
  const body = { groupTaskId: task.Id, category, groupId: task.GroupId, step: step.Step, taskStepId: step.Id };
  const running = step.Status === 2;
  // Cancel and undo say next to the buttons that they are under way and, when the step's run
  // ends, what came of it.
  const [notice, say] = useNotice();
  const pending = useRef(''); // '', 'cancel' or 'undo'
  const [retrying, setRetrying] = useState(false); // a retry was sent: how the last run ended is history
  const retry = () => {
    if (!socket.send(2, body)) return;
    pending.current = '';
    setRetrying(true);
    say.wait('Starting the step again…', 'The step has not started again; look at its status above before you try once more.', 15000);
  };
  useEffect(() => {
    if (!retrying) return;
    const t = setTimeout(() => setRetrying(false), 15000);
    return () => clearTimeout(t);
  }, [retrying]);
  const late = 'No answer from the server yet; the step’s status above shows where it is.';
  // Undo and cancel cannot be taken back: both ask first; "Keep it" or Escape changes nothing.
  const [dialog, ask] = useConfirm();
  const name = def?.name || `Step ${step.Step}`;
  const statusNow = useRef(step.Status); // the step may move on while the dialog is open
  statusNow.current = step.Status;
  const action = async (n) => {
    if (n === 1) {
      const yes = await ask({
        title: `Undo step ${step.Step}: ${name}?`,
        text: 'The step’s undo runs and takes back what the step did. This cannot be taken back itself.',
        confirm: 'Undo the step',
      });
      if (!yes) return;
      if (statusNow.current !== 6 && statusNow.current !== 7) return say.error(`The step is ${statusText(statusNow.current).toLowerCase()} now: it was not undone.`);
      if (!socket.send(18, { ...body, action: n })) return say.error('Not connected to the server: the step was not undone.');
      pending.current = 'undo';
      say.wait('Undoing the step…', late, 60000);
    } else {
      const what = n === 0 ? 'resumed' : 'repeated';
      if (!socket.send(18, { ...body, action: n })) return say.error(`Not connected to the server: the step was not ${what}.`);
      pending.current = n === 0 ? 'resume' : 'repeat';
      say.wait(n === 0 ? 'Resuming the group task…' : 'Repeating the step…', late, n === 0 ? 30000 : 60000);
    }
  };
  const cancel = async () => {
    const yes = await ask({
      title: `Cancel step ${step.Step}: ${name}?`,
      text: 'The running step is stopped at once and fails as canceled by you; what it did so far stays. It can be retried afterwards.',
      confirm: 'Cancel the step',
    });
    if (!yes) return;
    if (statusNow.current !== 2) return say.error(`The step had ended meanwhile (${statusText(statusNow.current)}): nothing was canceled.`);
    if (!socket.send(29, { category, groupTaskId: task.Id })) return say.error('Not connected to the server: the step was not canceled.');
    pending.current = 'cancel';
    say.wait('Canceling the step…', late, 30000);
  };
  useEffect(() => {
    const what = pending.current;
    // A new run of the step makes what came of the last cancel or undo old news.
    if (step.Status === 2) setRetrying(false);
    if (!what) return step.Status === 2 ? say.clear() : undefined;
    if (step.Status === 2) {
      if (what === 'continue') say.busy('The step runs with the inputs…');
      pending.current = what.replace(/-ran$/, '') + '-ran';
      return;
    }
    const last = lastLine(step.Log);
    // A resume ends this step (finished) and goes on with the next; a repeat or a continue ends
    // when its run does.
    if (what === 'resume' || what.startsWith('repeat') || what.startsWith('continue')) {
      if ((what === 'resume' || what === 'repeat') && (step.Status === 6 || step.Status === 7)) return; // not yet
      if (what === 'continue' && step.Status === 5) return;
      pending.current = '';
      if (what === 'resume') return step.Status === 1 ? say.ok('Resumed: the group task goes on.') : say.error(`The step is ${statusText(step.Status).toLowerCase()}: it was not resumed.`);
      const ran = what.startsWith('repeat') ? 'The repeated run' : 'The run with the inputs';
      return step.Status === 4 ? say.error(`${ran} failed${last ? `: ${last}` : ''}.`) : say.ok(`${ran} ended: ${last || statusText(step.Status)}.`);
    }
    // An undo has ended when the step says so (undo ended) or failed; a cancel whenever the step stops running.
    if (what.startsWith('undo') && step.Status !== 7 && step.Status !== 4) return;
    pending.current = '';
    if (what.startsWith('cancel')) say.ok(`The step ended: ${last || statusText(step.Status)}.`);
    else if (step.Status === 7) say.ok(`The step was undone${last ? `: ${last}` : ''}.`);
    else say.error(`Undoing the step did not succeed (${statusText(step.Status)})${last ? `: ${last}` : ''}.`);
  }, [step.Status, step.Log]);
  const shown = running ? output?.text ?? '' : step.Log;
  const ended = [1, 4, 6, 7].includes(step.Status);
  const endedWith = lastLine(step.Log);
  const inputs = submittedInputs(step.Inputs);
  const latest = attempts?.find((a) => a.Status !== 2);
  return html`<li class="step card">
    <h3>Step ${step.Step}: ${name} <${Status} value=${step.Status} /></h3>
    <p class="muted">Started ${formatTime(step.StartedAt)} · ended ${running ? '–' : formatTime(step.EndedAt)}${running ? '' : ` · took ${formatDuration(step.StartedAt, step.EndedAt)}`} · by ${userName(step.CreatorUserId)}</p>
    ${ended && endedWith && !retrying && html`<p class="step-ended">Ended: ${endedWith}</p>`}
    ${inputs.length > 0 && html`<div class="inputs-shown"><h4>Inputs</h4><ul aria-label=${`Inputs of step ${step.Step} as submitted`}>
      ${inputs.map(([k, v]) => html`<li>${k}: ${asText(v)}</li>`)}</ul></div>`}
    ${(shown || running) &&
    html`<${LogView} id=${`log-${step.Id}`} title=${running ? 'Live output' : 'Log'} label=${`${running ? 'Live output' : 'Log'} of step ${step.Step}`}
      text=${shown} times=${times} running=${running}
      loadStamped=${latest && (() => api('GET', `${attemptsPath(task, step)}/log?attempt=${latest.Attempt}&timestamps=1`, { action: `Loading the times of step ${step.Step}` }))} />`}
    <${Files} taskId=${task.Id} files=${step.Files} />
    <${Attempts} task=${task} step=${step} attempts=${attempts} />
    ${step.Status === 5 && isCurrent &&
    html`<${StepInputs} task=${task} step=${step} def=${def} values=${values} lockedBy=${lockedBy} onType=${onType}
      onSent=${() => { pending.current = 'continue'; say.wait('Sending the inputs…', late, 30000); }} />`}
    <div class="buttons">
      ${running && mayAct && html`<button type="button" class="danger" onClick=${cancel}>Cancel step</button>`}
      ${step.Status === 4 && isCurrent && html`<button type="button" class="primary" onClick=${retry}>Retry step</button>`}
      ${(step.Status === 6 || step.Status === 7) && isCurrent && mayAct &&
      html`<button type="button" class="primary" onClick=${() => action(0)}>Resume</button>
        ${def?.undoPossible && html`<button type="button" onClick=${() => action(1)}>Undo</button>`}
        ${def?.repeatPossible && html`<button type="button" onClick=${() => action(2)}>Repeat</button>`}`}
      ${notice}
    </div>
    ${dialog}
  </li>`;
}

// How long a lock lasts without news: the server's lifetime (3 s after the last key) and its
// once-a-second check, with some room for a slow connection.
const lockMs = 5000;

const putStep = (list, s) => (list.some((x) => x.Id === s.Id) ? list.map((x) => (x.Id === s.Id ? { ...x, ...s } : x)) : [...list, s]);
const putTask = (t, patch) => ({ ...t, ...patch });

export function TaskPage({ category, taskId }) {
  const { categoryGroups, generation, connection } = useStore();
  const [task, setTask] = useState(null);
  const [steps, setSteps] = useState([]);
  const [outputs, setOutputs] = useState({});
  const [times, setTimes] = useState({}); // step id -> the time each live line arrived
  const [values, setValues] = useState({}); // step number -> {parameter: value}
  const [locks, setLocks] = useState({}); // remember id (or loaded-<step>) -> {userId, step, at}
  const [attempts, setAttempts] = useState({}); // step id -> its runs, newest first
  const [error, setError] = useState('');
  // A running step's output so far is asked for over the socket (command 30) once the steps are
  // loaded; after a reload the answer may come before the socket is open, so it waits for that.
  const [wantOutput, setWantOutput] = useState(0);
  const me = currentUserId();
  // Messages that arrive while the steps are being loaded are newer than what the answer may hold:
  // they are kept and applied again on top of it.
  const during = useRef(null); // null, or {steps: [], tasks: []} while a load is in flight
  const typedAt = useRef({}); // step number -> when this tab last typed into its form

  useEffect(() => socket.subscribe(topicOf(category)), [category]);
  // The steps are read once the subscription is out (see useLoadWhenConnected): a tab that opens
  // a run while someone types into its form gets the lock either in the answer or live.
  useLoadWhenConnected(() => {
    if (!store.state.categoryGroups[category]) loadCategory(category).catch((e) => showError(e.message));
    const load = { steps: [], tasks: [] };
    during.current = load;
    api('GET', `/v1/grouptasks/${encodeURIComponent(category)}/steps/${encodeURIComponent(taskId)}`, { action: 'Loading the group task' })
      .then((a) => {
        if (during.current === load) during.current = null;
        if (!a.GroupTask?.Id) {
          setError('This group task does not exist in this category.');
          return;
        }
        setTask(load.tasks.reduce(putTask, a.GroupTask));
        const list = load.steps.reduce(putStep, a.GroupTaskSteps || []);
        setSteps(list);
        const typed = {};
        const found = {};
        for (const s of list) {
          if (s.Status !== 5) continue;
          typed[s.Step] = Object.fromEntries(parseList(s.Inputs).map((i) => [i.parameterName, i.value]));
          // Another tab of the same user typing locks this one as well; only this tab's own
          // typing (it typed there a moment ago, before a reconnect) is no lock for it.
          const ownTyping = s.LockedByUserId === me && Date.now() - (typedAt.current[s.Step] || 0) < lockMs;
          if (s.LockedByUserId && !ownTyping) found['loaded-' + s.Step] = { userId: s.LockedByUserId, step: s.Step, at: Date.now() };
        }
        // Per field: a value that arrived live while this loaded is the newer one.
        setValues((v) => {
          const next = { ...v };
          for (const [n, fields] of Object.entries(typed)) next[n] = { ...fields, ...(v[n] || {}) };
          return next;
        });
        // Locks announced live stay (they expire by themselves); those of an earlier load are replaced.
        setLocks((l) => ({ ...Object.fromEntries(Object.entries(l).filter(([k]) => !k.startsWith('loaded-'))), ...found }));
        if (list.some((s) => s.Status === 2)) setWantOutput((n) => n + 1);
        // Each step's runs; records announced meanwhile (command 50) are merged over the answer.
        for (const s of list) {
          api('GET', `${attemptsPath(a.GroupTask, s)}/attempts`, { action: `Loading the runs of step ${s.Step}` })
            .then((runs) => setAttempts((m) => ({ ...m, [s.Id]: (m[s.Id] || []).reduce(putAttempt, runs) })))
            .catch((e) => showError(e.message));
        }
      })
      .catch((e) => {
        if (during.current === load) during.current = null;
        setError(e.message);
      });
  }, [category, taskId, generation]);

  // A lock lasts while its typist types: the server lets it expire a few seconds after the last
  // key and says so (command 17). One found on load names no remember id, and a release sent
  // while the connection was down never arrives, so every lock also ends here on its own.
  const hasLocks = Object.keys(locks).length > 0;
  useEffect(() => {
    if (!hasLocks) return undefined;
    const t = setInterval(() => setLocks((l) => {
      const now = Date.now();
      const kept = Object.entries(l).filter(([, v]) => now - v.at < lockMs);
      return kept.length === Object.keys(l).length ? l : Object.fromEntries(kept);
    }), 500);
    return () => clearInterval(t);
  }, [hasLocks]);

  useEffect(() => {
    if (wantOutput && connection === 'connected' && socket.send(30, { category, groupTaskId: taskId })) setWantOutput(0);
  }, [wantOutput, connection]);

  useEffect(() => {
    const offs = [
      socket.on(4, (s) => {
        if (s.GroupTasksId !== taskId) return;
        during.current?.steps.push(s);
        setSteps((l) => putStep(l, s));
      }),
      socket.on(5, (s) => {
        if (s.GroupTasksId !== taskId) return;
        during.current?.steps.push(s);
        setSteps((l) => putStep(l, s));
        // A run that ended shows its log; a later run of the same step counts its output from 0 again.
        if (s.Status !== 2) {
          setOutputs((o) => { const n = { ...o }; delete n[s.Id]; return n; });
          setTimes((o) => { const n = { ...o }; delete n[s.Id]; return n; });
        }
      }),
      socket.on(6, (t) => {
        if (t.Id !== taskId) return;
        during.current?.tasks.push(t);
        setTask((x) => x && putTask(x, t));
      }),
      socket.on(50, (a) => a.GroupTasksId === taskId && setAttempts((m) => ({ ...m, [a.StepId]: putAttempt(m[a.StepId], a) }))),
      socket.on(47, (b) => {
        if (b.GroupTasksId !== taskId) return;
        setOutputs((o) => {
          const next = joinOutput(o[b.StepId], b.Offset, b.Text);
          const count = splitLines(next.text).length;
          const now = new Date().toISOString();
          setTimes((m) => {
            const old = m[b.StepId] || [];
            return { ...m, [b.StepId]: [...old.slice(0, count), ...Array(Math.max(0, count - old.length)).fill(now)] };
          });
          return { ...o, [b.StepId]: next };
        });
      }),
      socket.on(16, (b) => {
        if (b.groupTaskId !== taskId || b.rememberId === socket.rememberId) return;
        setLocks((l) => ({ ...l, [b.rememberId]: { userId: b.lockedByUserId, step: b.step, at: Date.now() } }));
        setValues((v) => ({ ...v, [b.step]: { ...(v[b.step] || {}), [b.parameterName]: b.value } }));
      }),
      socket.on(17, (b) => b.GroupTaskId === taskId && setLocks((l) => { const n = { ...l }; delete n[b.RememberId]; return n; })),
    ];
    return () => offs.forEach((f) => f());
  }, [taskId]);

  if (error) return html`<main><p><a href=${'#/groups/' + encodeURIComponent(category)}>← ${category}</a></p><p class="notice notice-error" role="alert">${error}</p></main>`;
  if (!task) return html`<main><p role="status">Loading…</p></main>`;
  const group = categoryGroups[category]?.groups?.find((g) => g.id === task.GroupId);
  const sorted = [...steps].sort((a, b) => a.Step - b.Step || String(a.StartedAt).localeCompare(String(b.StartedAt)));
  const lastOf = {};
  for (const s of sorted) lastOf[s.Step] = s.Id;
  const type = (step, name, value) => {
    typedAt.current[step.Step] = Date.now();
    setValues((v) => ({ ...v, [step.Step]: { ...(v[step.Step] || {}), [name]: value } }));
    socket.send(5, { lockedByUserId: me, groupTaskId: task.Id, step: step.Step, rememberId: socket.rememberId, category, parameterName: name, value });
  };
  let globals = parseList(task.GlobalInputs);
  document.title = `${task.GroupName || task.GroupId}${task.Description ? ': ' + task.Description : ''} (${statusText(task.Status)}) – ${category} – Dashboard`;
  return html`<main>
    <p><a href=${'#/groups/' + encodeURIComponent(category)}>← ${category}</a></p>
    <h1>${task.GroupName || task.GroupId}${task.Description ? ': ' + task.Description : ''}</h1>
    ${hasCategoryPermission(category, 'new_task') &&
    html`<p class="buttons"><a class="button" href=${`#/groups/${encodeURIComponent(category)}/schedules/new/${encodeURIComponent(task.Id)}`}>Schedule this</a>
      ${(task.Status === 1 || task.Status === 4) &&
      html`<a class="button" href=${`#/groups/${encodeURIComponent(category)}?again=${encodeURIComponent(task.Id)}`}>Run again</a>`}</p>`}
    <dl class="facts">
      <dt>Status</dt><dd><${Status} value=${task.Status} /></dd>
      <dt>Step</dt><dd>${task.CurrentTasksStep} of ${task.NumberOfSteps}</dd>
      <dt>Started</dt><dd>${formatTime(task.StartedAt)} by ${userName(task.CreatorUserId)}</dd>
      ${task.Status === 1 && html`<dt>Ended</dt><dd>${formatTime(task.EndedAt)}</dd><dt>Duration</dt><dd>${formatDuration(task.StartedAt, task.EndedAt)}</dd>`}
      ${globals.map((g) => html`<dt>${group?.globalInputs?.find((x) => x.parameterName === g.parameterName)?.displayName || g.parameterName}</dt><dd>${String(g.value)}</dd>`)}
    </dl>
    <h2>Steps</h2>
    <ol class="steps" aria-label="Steps">
      ${sorted.map((s) => {
        const lock = Object.values(locks).find((l) => l.step === s.Step);
        return html`<${Step} key=${s.Id} task=${task} step=${s} def=${group?.tasks?.[s.Step - 1]} output=${outputs[s.Id]} times=${times[s.Id]}
          values=${values[s.Step] || {}} lockedBy=${lock?.userId} attempts=${attempts[s.Id]} isCurrent=${lastOf[s.Step] === s.Id && s.Step === task.CurrentTasksStep}
          onType=${(n, v) => type(s, n, v)} />`;
      })}
    </ol>
    ${group && html`<p class="muted">Steps of this group: ${group.tasks.map((t, i) => `${i + 1}. ${t.name}`).join(' · ')}</p>`}
    <p class="sr-only" aria-live="polite">Group task ${statusText(task.Status)}</p>
  </main>`;
}

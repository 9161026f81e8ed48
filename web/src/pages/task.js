// One group task: its steps with status, times, logs, live output, files, inputs and actions.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html, Status, formatTime, statusText, currentUserId } from '../ui.js';
import { useStore, showError, hasCategoryPermission, userName } from '../store.js';
import { api } from '../api.js';
import * as socket from '../socket.js';
import { InputField } from './inputs.js';
import { loadCategory, topicOf } from './grouptasks.js';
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

function StepInputs({ task, step, def, values, lockedBy, onType }) {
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
    socket.send(3, {
      groupTaskId: task.Id,
      category: task.Category,
      groupId: task.GroupId,
      step: step.Step,
      taskStepId: step.Id,
      taskInputs,
    });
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

function Step({ task, step, def, output, values, lockedBy, onType, isCurrent, attempts }) {
  const category = task.Category;
  const mayAct = hasCategoryPermission(category, 'reload_group_config');
  const body = { groupTaskId: task.Id, category, groupId: task.GroupId, step: step.Step, taskStepId: step.Id };
  const action = (n) => socket.send(18, { ...body, action: n });
  const running = step.Status === 2;
  const shown = running ? output?.text ?? '' : step.Log;
  const logRef = useRef(null);
  useEffect(() => {
    const el = logRef.current;
    if (el && running) el.scrollTop = el.scrollHeight;
  }, [shown]);
  const name = def?.name || `Step ${step.Step}`;
  return html`<li class="step card">
    <h3>Step ${step.Step}: ${name} <${Status} value=${step.Status} /></h3>
    <p class="muted">Started ${formatTime(step.StartedAt)} · ended ${running ? '–' : formatTime(step.EndedAt)} · by ${userName(step.CreatorUserId)}</p>
    ${(shown || running) &&
    html`<div class="log-wrap"><h4>${running ? 'Live output' : 'Log'}</h4>
      <pre class="log" ref=${logRef} tabindex="0" aria-label=${`${running ? 'Live output' : 'Log'} of step ${step.Step}`}>${shown || 'Waiting for output…'}</pre></div>`}
    <${Files} taskId=${task.Id} files=${step.Files} />
    <${Attempts} task=${task} step=${step} attempts=${attempts} />
    ${step.Status === 5 && isCurrent &&
    html`<${StepInputs} task=${task} step=${step} def=${def} values=${values} lockedBy=${lockedBy} onType=${onType} />`}
    <div class="buttons">
      ${running && mayAct && html`<button type="button" class="danger" onClick=${() => socket.send(29, { category, groupTaskId: task.Id })}>Cancel step</button>`}
      ${step.Status === 4 && isCurrent && html`<button type="button" class="primary" onClick=${() => socket.send(2, body)}>Retry step</button>`}
      ${(step.Status === 6 || step.Status === 7) && isCurrent && mayAct &&
      html`<button type="button" class="primary" onClick=${() => action(0)}>Resume</button>
        ${def?.undoPossible && html`<button type="button" onClick=${() => action(1)}>Undo</button>`}
        ${def?.repeatPossible && html`<button type="button" onClick=${() => action(2)}>Repeat</button>`}`}
    </div>
  </li>`;
}

const putStep = (list, s) => (list.some((x) => x.Id === s.Id) ? list.map((x) => (x.Id === s.Id ? { ...x, ...s } : x)) : [...list, s]);
const putTask = (t, patch) => ({ ...t, ...patch });

export function TaskPage({ category, taskId }) {
  const { categoryGroups, generation } = useStore();
  const [task, setTask] = useState(null);
  const [steps, setSteps] = useState([]);
  const [outputs, setOutputs] = useState({});
  const [values, setValues] = useState({}); // step number -> {parameter: value}
  const [locks, setLocks] = useState({}); // remember id -> {userId, step}
  const [attempts, setAttempts] = useState({}); // step id -> its runs, newest first
  const [error, setError] = useState('');
  const me = currentUserId();
  // Messages that arrive while the steps are being loaded are newer than what the answer may hold:
  // they are kept and applied again on top of it.
  const during = useRef(null); // null, or {steps: [], tasks: []} while a load is in flight

  useEffect(() => socket.subscribe(topicOf(category)), [category]);
  useEffect(() => {
    if (!categoryGroups[category]) loadCategory(category).catch((e) => showError(e.message));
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
        const initialLocks = {};
        for (const s of list) {
          if (s.Status !== 5) continue;
          typed[s.Step] = Object.fromEntries(parseList(s.Inputs).map((i) => [i.parameterName, i.value]));
          if (s.LockedByUserId && s.LockedByUserId !== me) initialLocks['loaded-' + s.Step] = { userId: s.LockedByUserId, step: s.Step };
        }
        setValues((v) => ({ ...typed, ...v }));
        setLocks(initialLocks);
        // A lock found on load carries no remember id, so no release message will name it.
        if (Object.keys(initialLocks).length) setTimeout(() => setLocks((l) => Object.fromEntries(Object.entries(l).filter(([k]) => !k.startsWith('loaded-')))), 4000);
        if (list.some((s) => s.Status === 2)) socket.send(30, { category, groupTaskId: taskId });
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
        if (s.Status !== 2) setOutputs((o) => { const n = { ...o }; delete n[s.Id]; return n; });
      }),
      socket.on(6, (t) => {
        if (t.Id !== taskId) return;
        during.current?.tasks.push(t);
        setTask((x) => x && putTask(x, t));
      }),
      socket.on(50, (a) => a.GroupTasksId === taskId && setAttempts((m) => ({ ...m, [a.StepId]: putAttempt(m[a.StepId], a) }))),
      socket.on(47, (b) => b.GroupTasksId === taskId && setOutputs((o) => ({ ...o, [b.StepId]: joinOutput(o[b.StepId], b.Offset, b.Text) }))),
      socket.on(16, (b) => {
        if (b.groupTaskId !== taskId || b.rememberId === socket.rememberId) return;
        setLocks((l) => ({ ...l, [b.rememberId]: { userId: b.lockedByUserId, step: b.step } }));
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
    setValues((v) => ({ ...v, [step.Step]: { ...(v[step.Step] || {}), [name]: value } }));
    socket.send(5, { lockedByUserId: me, groupTaskId: task.Id, step: step.Step, rememberId: socket.rememberId, category, parameterName: name, value });
  };
  let globals = parseList(task.GlobalInputs);
  document.title = `${task.GroupName || task.GroupId}${task.Description ? ': ' + task.Description : ''} (${statusText(task.Status)}) – ${category} – Dashboard`;
  return html`<main>
    <p><a href=${'#/groups/' + encodeURIComponent(category)}>← ${category}</a></p>
    <h1>${task.GroupName || task.GroupId}${task.Description ? ': ' + task.Description : ''}</h1>
    ${hasCategoryPermission(category, 'new_task') &&
    html`<p><a class="button" href=${`#/groups/${encodeURIComponent(category)}/schedules/new/${encodeURIComponent(task.Id)}`}>Schedule this</a></p>`}
    <dl class="facts">
      <dt>Status</dt><dd><${Status} value=${task.Status} /></dd>
      <dt>Step</dt><dd>${task.CurrentTasksStep} of ${task.NumberOfSteps}</dd>
      <dt>Started</dt><dd>${formatTime(task.StartedAt)} by ${userName(task.CreatorUserId)}</dd>
      ${task.Status === 1 && html`<dt>Ended</dt><dd>${formatTime(task.EndedAt)}</dd>`}
      ${globals.map((g) => html`<dt>${group?.globalInputs?.find((x) => x.parameterName === g.parameterName)?.displayName || g.parameterName}</dt><dd>${String(g.value)}</dd>`)}
    </dl>
    <h2>Steps</h2>
    <ol class="steps" aria-label="Steps">
      ${sorted.map((s) => {
        const lock = Object.values(locks).find((l) => l.step === s.Step);
        return html`<${Step} key=${s.Id} task=${task} step=${s} def=${group?.tasks?.[s.Step - 1]} output=${outputs[s.Id]}
          values=${values[s.Step] || {}} lockedBy=${lock?.userId} attempts=${attempts[s.Id]} isCurrent=${lastOf[s.Step] === s.Id && s.Step === task.CurrentTasksStep}
          onType=${(n, v) => type(s, n, v)} />`;
      })}
    </ol>
    ${group && html`<p class="muted">Steps of this group: ${group.tasks.map((t, i) => `${i + 1}. ${t.name}`).join(' · ')}</p>`}
    <p class="sr-only" aria-live="polite">Group task ${statusText(task.Status)}</p>
  </main>`;
}

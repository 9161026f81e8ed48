'use strict';
// Soak client for bench/soak: N WebSocket tabs spread over topics, a steady stream of scanner
// take/release commands whose broadcasts (command 13) every tab must receive in order, steady
// HTTP traffic, and samples of the server's resident set and open file descriptors.
// Settings come from the environment (see bench/soak); the figures go to standard output as a
// markdown table, progress to standard error. Exit status 0 when every criterion passed.

const { execFile } = require('child_process');
const fs = require('fs');
const http = require('http');
const WebSocket = require('ws');

function env(name, fallback) {
  const v = process.env[name];
  if (v === undefined || v === '') {
    if (fallback === undefined) {
      console.error(`soak: ${name} is not set`);
      process.exit(2);
    }
    return fallback;
  }
  return v;
}

const PORT = Number(env('SOAK_PORT'));
const PID = Number(env('SOAK_SERVER_PID'));
const DB_PORT = Number(env('SOAK_DB_PORT'));
const TOKENS = env('SOAK_TOKENS').split(',');
const SCANNERS = env('SOAK_SCANNERS').split(',');
const SENDER_USER_ID = env('SOAK_SENDER_USER_ID');
const STATIC_PATH = env('SOAK_STATIC_PATH');
const CLIENTS = Number(env('SOAK_CLIENTS', '1000'));
const RUN_MS = Number(env('SOAK_MINUTES', '10')) * 60_000;
const CMD_RATE = Number(env('SOAK_CMD_RATE', '10'));    // hub commands per second
const HTTP_RATE = Number(env('SOAK_HTTP_RATE', '150')); // HTTP requests per second
// Faults: the database is stopped and started again this many times, evenly over the run, and a
// group task of the category "soak" is started every TASK_INTERVAL_MS (0: none).
const DB_RESTARTS = Number(env('SOAK_DB_RESTARTS', '0'));
const DB_DOWN_MS = Number(env('SOAK_DB_DOWN_SECONDS', '15')) * 1000;
const DB_DIR = env('SOAK_DB_DIR', '');
const MARIADB_LOCAL = env('SOAK_MARIADB_LOCAL', '');
const TASK_INTERVAL_MS = Number(env('SOAK_TASK_INTERVAL_SECONDS', '0')) * 1000;
const TASKS_FILE = env('SOAK_TASKS_FILE', '');
const TOPICS = ['/users', '/admin-area/roles', '/group-tasks/soak', '/group-tasks/', '/user-profile',
  '/admin-area/manage', '/consoles'];

// Limits that keep every loop bounded in count and time.
const SAMPLE_MS = 10_000;
const WARMUP_MS = Math.min(60_000, RUN_MS / 4);
const CONNECT_PARALLEL = 50;
const CONNECT_TIMEOUT_MS = 15_000;
const READY_TIMEOUT_MS = 60_000;
const DRAIN_TIMEOUT_MS = 20_000;
const HTTP_TIMEOUT_MS = 10_000;
const HTTP_MAX_IN_FLIGHT = 256;
const CMD_MAX_OUTSTANDING = 50; // commands the sender has sent but not yet seen broadcast
const MAX_COMMANDS = Math.ceil((RUN_MS / 1000) * CMD_RATE) + 10;
const HARD_DEADLINE_MS = RUN_MS + 5 * 60_000;
// "Flat after warm-up": the end may exceed the warm-up figure by this much.
const RSS_TOLERANCE = 0.10;
const FD_TOLERANCE = (fds) => Math.max(4, Math.ceil(fds * 0.05));

const hardDeadline = setTimeout(() => {
  console.error('soak: hard deadline reached, giving up');
  process.exit(3);
}, HARD_DEADLINE_MS);

const log = (msg) => console.error(`soak: ${msg}`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const now = () => Date.now();

// ---- the server process ----
function serverAlive() {
  try {
    const stat = fs.readFileSync(`/proc/${PID}/stat`, 'utf8');
    return !/^\d+ \(.*\) Z/.test(stat);
  } catch {
    return false;
  }
}
// Socket inodes of the network namespace by local and remote port, to tell the server's
// descriptors apart: connections of our own tabs and HTTP clients come and go with the load,
// everything else (database connections, files, listeners) is the server's own.
function tcpPorts() {
  const byInode = new Map();
  for (const f of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text = '';
    try { text = fs.readFileSync(f, 'utf8'); } catch { continue; }
    for (const line of text.split('\n').slice(1)) {
      const p = line.trim().split(/\s+/);
      if (p.length < 10) continue;
      byInode.set(p[9], { local: parseInt(p[1].split(':')[1], 16), remote: parseInt(p[2].split(':')[1], 16) });
    }
  }
  return byInode;
}
function sample(t) {
  try {
    const status = fs.readFileSync(`/proc/${PID}/status`, 'utf8');
    const rss = Number(/^VmRSS:\s+(\d+)/m.exec(status)[1]);
    const links = fs.readdirSync(`/proc/${PID}/fd`).map((fd) => {
      try { return fs.readlinkSync(`/proc/${PID}/fd/${fd}`); } catch { return ''; }
    });
    const ports = tcpPorts();
    let peers = 0, db = 0;
    for (const l of links) {
      const m = /^socket:\[(\d+)\]$/.exec(l);
      const e = m && ports.get(m[1]);
      if (!e) continue;
      if (e.local === PORT && e.remote !== 0) peers++;
      else if (e.remote === DB_PORT) db++;
    }
    return { t, rss, fds: links.length, peers, db, own: links.length - peers, open: clients.filter((c) => c.open).length };
  } catch {
    return null;
  }
}

// ---- WebSocket tabs ----
// Broadcast k of the stream: even k takes scanner k/2 (mod the scanners), odd k releases it.
function expected(k) {
  return { ScannerId: SCANNERS[Math.floor(k / 2) % SCANNERS.length], UsedByUserId: k % 2 === 0 ? SENDER_USER_ID : '' };
}
const PERIOD = 2 * SCANNERS.length;

const clients = [];
const sendTime = new Float64Array(MAX_COMMANDS);
const lastReceipt = new Float64Array(MAX_COMMANDS);
let commandsSent = 0;
let dropCodes = {};
// While the database is being restarted the command stream pauses (its commands need the
// database); `outages` holds [from, to] of each window, in which database-bound HTTP requests may
// answer 503 (and only 503).
let streamPaused = false;
const outages = [];
const OUTAGE_GRACE_MS = 5000;  // after the database is back, its connections may still be reopened
const inOutage = (t) => outages.some(([from, to]) => t >= from && t <= (to === null ? Infinity : to + OUTAGE_GRACE_MS));

function makeClient(i) {
  return {
    i, token: TOKENS[i % TOKENS.length], topic: TOPICS[i % TOPICS.length], ws: null,
    open: false, everOpened: false, closing: false, dropped: false,
    next: 0,          // index of the broadcast expected next
    received: 0,      // command 13 messages received
    gaps: 0,          // broadcasts skipped over (lost)
    unexpected: 0,    // command 13 messages that fit nowhere in the stream (out of order)
    registeredCount: 0,
  };
}

function onMessage(c, data) {
  let msg;
  try {
    msg = JSON.parse(data);
  } catch {
    c.unexpected++;
    return;
  }
  if (msg.Cmd === 2) {
    c.registeredCount = msg.Body;
    return;
  }
  if (msg.Cmd !== 13) return;
  c.received++;
  const b = msg.Body || {};
  const fits = (k) => { const e = expected(k); return b.ScannerId === e.ScannerId && b.UsedByUserId === e.UsedByUserId; };
  let k = -1;
  if (c.next < commandsSent && fits(c.next)) {
    k = c.next;
  } else {
    // A gap: look ahead less than one period of the stream, where a match is unambiguous.
    for (let j = 1; j < PERIOD && c.next + j < commandsSent; j++) {
      if (fits(c.next + j)) { k = c.next + j; c.gaps += j; break; }
    }
  }
  if (k < 0) {
    c.unexpected++;
    return;
  }
  c.next = k + 1;
  const t = now();
  if (t > lastReceipt[k]) lastReceipt[k] = t;
}

function connect(c) {
  return new Promise((resolve) => {
    let settled = false;
    const done = (ok) => { if (!settled) { settled = true; clearTimeout(timer); resolve(ok); } };
    const ws = new WebSocket(`ws://127.0.0.1:${PORT}/ws?auth=${c.token}`, { perMessageDeflate: false });
    c.ws = ws;
    const timer = setTimeout(() => { ws.terminate(); done(false); }, CONNECT_TIMEOUT_MS);
    ws.on('open', () => {
      c.open = true;
      c.everOpened = true;
      ws.send(JSON.stringify({ Cmd: 23, Body: { topic: c.topic } }));
      done(true);
    });
    ws.on('message', (data) => onMessage(c, data));
    ws.on('error', () => done(false));
    ws.on('close', (code) => {
      const wasOpen = c.open;
      c.open = false;
      if (wasOpen && !c.closing) {
        c.dropped = true;
        dropCodes[code] = (dropCodes[code] || 0) + 1;
      }
      done(false);
    });
  });
}

// ---- HTTP traffic ----
const agent = new http.Agent({ keepAlive: true, maxSockets: 32 });
const httpStats = { made: 0, ok: 0, failed: 0, unavailable: 0, inFlight: 0, reasons: {}, byTarget: {} };
const targets = [
  (n) => ({ name: 'GET /v1/user/profile', path: '/v1/user/profile', headers: { 'X-Authorization': TOKENS[n % TOKENS.length] }, db: true }),
  (n) => ({ name: 'GET /v1/users/', path: '/v1/users/', headers: { 'X-Authorization': TOKENS[n % TOKENS.length] }, db: true }),
  () => ({ name: `GET ${STATIC_PATH}`, path: STATIC_PATH, headers: {}, db: false }),
];
function fail(reason) {
  httpStats.failed++;
  httpStats.reasons[reason] = (httpStats.reasons[reason] || 0) + 1;
}
function request(n) {
  const target = targets[n % targets.length](Math.floor(n / targets.length));
  const bt = (httpStats.byTarget[target.name] ||= { made: 0, failed: 0 });
  httpStats.made++;
  bt.made++;
  if (httpStats.inFlight >= HTTP_MAX_IN_FLIGHT) {
    bt.failed++;
    fail('backlog: too many requests in flight');
    return;
  }
  httpStats.inFlight++;
  let finished = false;
  const started = now();
  const finish = (reason, status) => {
    if (finished) return;
    finished = true;
    httpStats.inFlight--;
    // A database-bound request that overlapped an outage may say so with 503, nothing else.
    if (reason && status === 503 && target.db && (inOutage(started) || inOutage(now()))) {
      httpStats.unavailable++;
      bt.unavailable = (bt.unavailable || 0) + 1;
    } else if (reason) { bt.failed++; fail(reason); } else httpStats.ok++;
  };
  const req = http.request({ host: '127.0.0.1', port: PORT, path: target.path, method: 'GET', agent,
    headers: { 'User-Agent': 'soak', ...target.headers }, timeout: HTTP_TIMEOUT_MS }, (res) => {
    res.on('data', () => {});
    res.on('end', () => finish(res.statusCode === 200 ? null : `${target.name}: status ${res.statusCode}`, res.statusCode));
    res.on('error', (e) => finish(`${target.name}: ${e.code || e.message}`));
  });
  req.on('timeout', () => req.destroy(new Error('timeout')));
  req.on('error', (e) => finish(`${target.name}: ${e.code || e.message}`));
  req.end();
}

// ---- faults: database restarts and group tasks running through them ----
function run(cmd, args) {
  return new Promise((resolve) => {
    execFile(cmd, args, { timeout: 120_000 }, (err, stdout, stderr) => resolve({ ok: !err, out: `${stdout}${stderr}` }));
  });
}
async function waitForStream(sender, untilMs) {
  while (now() < untilMs && sender.open && sender.next < commandsSent) await sleep(50);
}
async function probeDatabase(untilMs) {
  // The profile route reads the session, the user and the keys: 200 means the database answers.
  while (now() < untilMs) {
    const ok = await new Promise((resolve) => {
      const req = http.request({ host: '127.0.0.1', port: PORT, path: '/v1/user/profile', method: 'GET',
        headers: { 'X-Authorization': TOKENS[0] }, timeout: 5000 }, (res) => { res.resume(); res.on('end', () => resolve(res.statusCode === 200)); });
      req.on('timeout', () => req.destroy(new Error('timeout')));
      req.on('error', () => resolve(false));
      req.end();
    });
    if (ok) return true;
    await sleep(500);
  }
  return false;
}
const restarts = [];  // {at, down, back, ok}
async function restartDatabase(sender, t0) {
  streamPaused = true;
  await waitForStream(sender, now() + 10_000);
  const entry = { at: Math.round((now() - t0) / 1000), ok: false, downMs: 0, backMs: 0 };
  const window = [now(), null];
  outages.push(window);
  const port = fs.readFileSync(`${DB_DIR}/port`, 'utf8').trim();
  log(`stopping the database (restart ${restarts.length + 1} of ${DB_RESTARTS})`);
  const stopped = await run(MARIADB_LOCAL, ['stop', DB_DIR]);
  const downAt = now();
  await sleep(DB_DOWN_MS);
  const started = await run(MARIADB_LOCAL, ['start', DB_DIR, port]);
  entry.downMs = now() - downAt;
  const back = started.ok && await probeDatabase(now() + 120_000);
  window[1] = now();
  entry.backMs = now() - downAt;
  entry.ok = stopped.ok && started.ok && back;
  if (!entry.ok) log(`database restart failed: ${stopped.out} ${started.out}`);
  restarts.push(entry);
  log(`database back after ${(entry.backMs / 1000).toFixed(1)} s`);
  streamPaused = false;
}

// A tab of its own starts the group tasks (command 1) and counts what comes back on their topic.
const tasks = { sent: 0, started: new Set(), ended: new Map() };
function taskTab() {
  return new Promise((resolve) => {
    const ws = new WebSocket(`ws://127.0.0.1:${PORT}/ws?auth=${TOKENS[0]}`, { perMessageDeflate: false });
    ws.on('open', () => { ws.send(JSON.stringify({ Cmd: 23, Body: { topic: '/group-tasks/soak' } })); resolve(ws); });
    ws.on('message', (data) => {
      let msg;
      try { msg = JSON.parse(data); } catch { return; }
      const g = msg.Body && (msg.Body.GroupTask || msg.Body);
      if (msg.Cmd === 3 && g && g.Id) tasks.started.add(g.Id);
      if (msg.Cmd === 6 && g && g.Id && [1, 4].includes(g.Status)) tasks.ended.set(g.Id, g.Status);
    });
    ws.on('error', () => resolve(null));
  });
}

// ---- the run ----
function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
}

async function main() {
  log(`opening ${CLIENTS} WebSocket tabs over ${TOPICS.length} topics with ${TOKENS.length} sessions`);
  for (let i = 0; i < CLIENTS; i++) clients.push(makeClient(i));
  let connectFailed = 0;
  for (let i = 0; i < CLIENTS; i += CONNECT_PARALLEL) {
    const batch = clients.slice(i, i + CONNECT_PARALLEL);
    const ok = await Promise.all(batch.map(connect));
    connectFailed += ok.filter((x) => !x).length;
  }
  const openAtStart = clients.filter((c) => c.open).length;
  // Every tab is registered once the last registration's connection count reached all of them.
  const readyUntil = now() + READY_TIMEOUT_MS;
  while (now() < readyUntil && !clients.every((c) => !c.open || c.registeredCount >= openAtStart)) await sleep(100);
  const ready = clients.filter((c) => c.open && c.registeredCount >= openAtStart).length;
  log(`${openAtStart} tabs open (${connectFailed} failed to connect), ${ready} registered`);
  if (!clients[0].open) {
    log('the sending tab is not connected');
    process.exit(1);
  }
  const sender = clients[0];

  const samples = [];
  const t0 = now();
  const runEnd = t0 + RUN_MS;
  const s0 = sample(0);
  if (s0) samples.push(s0);

  const cmdTimer = setInterval(() => {
    if (now() >= runEnd || commandsSent >= MAX_COMMANDS) return;
    if (streamPaused || !sender.open || commandsSent - sender.next >= CMD_MAX_OUTSTANDING) return;
    const k = commandsSent;
    const e = expected(k);
    sendTime[k] = now();
    commandsSent++;
    sender.ws.send(JSON.stringify({ Cmd: k % 2 === 0 ? 15 : 16, Body: { ScannerId: e.ScannerId } }));
  }, 1000 / CMD_RATE);

  let httpIssued = 0;
  const httpTimer = setInterval(() => {
    const t = now();
    if (t >= runEnd) return;
    const due = Math.min(Math.floor(((t - t0) / 1000) * HTTP_RATE) - httpIssued, 100);
    for (let j = 0; j < due; j++) request(httpIssued++);
  }, 20);

  const sampleTimer = setInterval(() => {
    const s = sample(now() - t0);
    if (s) samples.push(s);
    if (samples.length % 6 === 1) {
      log(`${Math.round((now() - t0) / 1000)} s: ${httpStats.made} requests (${httpStats.failed} failed), ` +
        `${commandsSent} broadcasts, ${s ? s.open : '?'} tabs open, RSS ${s ? (s.rss / 1024).toFixed(1) : '?'} MiB, ` +
        `${s ? s.fds : '?'} fds (${s ? s.peers : '?'} client connections)`);
    }
  }, SAMPLE_MS);

  let tasksWs = null;
  let taskTimer = null;
  if (TASK_INTERVAL_MS > 0) {
    tasksWs = await taskTab();
    const startTask = () => {
      if (!tasksWs || tasksWs.readyState !== WebSocket.OPEN || streamPaused || now() >= runEnd - 60_000) return;
      tasks.sent++;
      tasksWs.send(JSON.stringify({ Cmd: 1, Body: { category: 'soak', id: 'soak-chain', groupName: 'Soak chain',
        description: `soak ${tasks.sent}`, numberOfSteps: 2, rememberId: '' } }));
    };
    startTask();
    taskTimer = setInterval(startTask, TASK_INTERVAL_MS);
  }
  const faults = (async () => {
    if (DB_RESTARTS <= 0 || !DB_DIR || !MARIADB_LOCAL) return;
    for (let i = 1; i <= DB_RESTARTS; i++) {
      const at = t0 + (RUN_MS * i) / (DB_RESTARTS + 1);
      while (now() < at && serverAlive()) await sleep(200);
      if (!serverAlive() || now() >= runEnd) return;
      await restartDatabase(sender, t0);
    }
  })();

  while (now() < runEnd && serverAlive()) await sleep(200);
  await faults;
  clearInterval(cmdTimer);
  clearInterval(httpTimer);
  if (taskTimer) clearInterval(taskTimer);
  // Group tasks started in the last minute get time to end (their steps take about 20 s).
  const tasksUntil = now() + 90_000;
  while (TASK_INTERVAL_MS > 0 && now() < tasksUntil && serverAlive() && tasks.ended.size < tasks.started.size) await sleep(500);
  const alive = serverAlive();

  // Let the last requests and broadcasts arrive.
  const drainUntil = now() + DRAIN_TIMEOUT_MS;
  while (now() < drainUntil && alive &&
    (httpStats.inFlight > 0 || clients.some((c) => c.open && c.next < commandsSent))) await sleep(100);
  clearInterval(sampleTimer);
  const last = sample(now() - t0);
  if (last) samples.push(last);

  // ---- figures ----
  const connected = clients.filter((c) => c.open);
  const dropped = clients.filter((c) => c.dropped).length;
  const received = clients.reduce((a, c) => a + c.received, 0);
  const lost = connected.reduce((a, c) => a + c.gaps + (commandsSent - c.next), 0);
  const unexpected = clients.reduce((a, c) => a + c.unexpected, 0);
  const latencies = [];
  for (let k = 0; k < commandsSent; k++) if (lastReceipt[k] > 0) latencies.push(lastReceipt[k] - sendTime[k]);
  latencies.sort((a, b) => a - b);

  // The server's log lines up to this second belong to the run, later ones to the teardown.
  const markFile = process.env.SOAK_MARK_FILE;
  if (markFile) {
    fs.writeFileSync(markFile, `${Math.floor(now() / 1000)}\n`);
    await sleep(1100);
  }
  for (const c of clients) { c.closing = true; if (c.ws) c.ws.terminate(); }
  agent.destroy();

  const warm = samples.find((s) => s.t >= WARMUP_MS) || samples[samples.length - 1];
  const end = samples[samples.length - 1];
  const maxRss = Math.max(...samples.filter((s) => s.t >= WARMUP_MS).map((s) => s.rss));
  const mib = (k) => `${(k / 1024).toFixed(1)} MiB`;
  const rows = [];
  const crit = (name, figure, goal, met) => rows.push({ name, figure, goal, met });

  crit('Server still running at the end', alive ? 'yes' : 'no', 'yes', alive);
  crit('HTTP requests made / failed', `${httpStats.made} / ${httpStats.failed}`, '0 failed',
    httpStats.made > 0 && httpStats.failed === 0);
  if (DB_RESTARTS > 0) {
    const okRestarts = restarts.filter((r) => r.ok).length;
    crit('Database restarts done (stopped, started, the server answering again)',
      `${okRestarts} of ${DB_RESTARTS} (${restarts.map((r) => `at ${r.at} s, back after ${(r.backMs / 1000).toFixed(1)} s`).join('; ')})`,
      `${DB_RESTARTS}`, okRestarts === DB_RESTARTS);
    crit('Database-bound requests answered 503 during an outage', `${httpStats.unavailable}`, '(for context; any other failure fails the row above)', true);
  }
  if (TASK_INTERVAL_MS > 0) {
    const finished = [...tasks.ended.values()].filter((st) => st === 1).length;
    crit('Group tasks sent / started / finished (status 1) / failed', `${tasks.sent} / ${tasks.started.size} / ${finished} / ${tasks.ended.size - finished}`,
      'all started and finished', tasks.sent > 0 && tasks.started.size === tasks.sent && finished === tasks.sent);
  }
  crit('WebSocket tabs connected / failed to connect', `${openAtStart} / ${connectFailed}`, `${CLIENTS} / 0`,
    openAtStart === CLIENTS && connectFailed === 0);
  crit('Broadcasts sent (command 15/16 -> 13)', `${commandsSent}`, '> 0', commandsSent > 0);
  crit('Broadcast messages received / expected by tabs connected at the end',
    `${received} / ${commandsSent * connected.length}`, 'all', lost === 0 && received >= commandsSent * connected.length);
  crit('Broadcast messages lost / out of order', `${lost} / ${unexpected}`, '0 / 0', lost === 0 && unexpected === 0);
  crit('Connections dropped by the server', `${dropped}${dropped ? ' (close codes ' + JSON.stringify(dropCodes) + ')' : ''}`,
    '0', dropped === 0);
  const rssOk = end.rss <= warm.rss * (1 + RSS_TOLERANCE);
  crit(`Resident set after warm-up (${Math.round(warm.t / 1000)} s) -> end (${Math.round(end.t / 1000)} s)`,
    `${mib(warm.rss)} -> ${mib(end.rss)} (max ${mib(maxRss)})`, `end <= warm-up + ${RSS_TOLERANCE * 100}%`, rssOk);
  const fdOk = end.own <= warm.own + FD_TOLERANCE(warm.own);
  crit('Open file descriptors after warm-up -> end, all', `${warm.fds} -> ${end.fds}`, '(for context)', true);
  crit('Open file descriptors after warm-up -> end, without client connections',
    `${warm.own} -> ${end.own} (database ${warm.db} -> ${end.db})`, `end <= warm-up + ${FD_TOLERANCE(warm.own)}`, fdOk);

  const out = [];
  out.push(`Run: ${RUN_MS / 60000} min, ${CLIENTS} tabs on ${TOPICS.length} topics, ${TOKENS.length} sessions, ` +
    `${CMD_RATE} commands/s, ${HTTP_RATE} HTTP requests/s, samples every ${SAMPLE_MS / 1000} s, warm-up ${WARMUP_MS / 1000} s`);
  out.push('');
  out.push('| Criterion | Figure | Goal | Pass |');
  out.push('|---|---|---|---|');
  for (const r of rows) out.push(`| ${r.name} | ${r.figure} | ${r.goal} | ${r.met ? 'pass' : 'FAIL'} |`);
  out.push('');
  const passed = rows.filter((r) => r.met).length;
  out.push(`${passed} of ${rows.length} criteria passed`);
  out.push('');
  out.push('| HTTP target | Requests | Failed |');
  out.push('|---|---|---|');
  for (const [name, s] of Object.entries(httpStats.byTarget)) out.push(`| ${name} | ${s.made} | ${s.failed}${s.unavailable ? ` (+${s.unavailable} answered 503 during an outage)` : ''} |`);
  if (httpStats.failed > 0) {
    out.push('');
    out.push('Failures: ' + Object.entries(httpStats.reasons).map(([r, n]) => `${r} x${n}`).join('; '));
  }
  out.push('');
  out.push(`Fan-out, send to last tab's receipt: median ${percentile(latencies, 0.5).toFixed(1)} ms, ` +
    `p99 ${percentile(latencies, 0.99).toFixed(1)} ms, max ${percentile(latencies, 1).toFixed(1)} ms`);
  out.push('');
  out.push('| t (s) | RSS (MiB) | Open fds | Client connections | Database connections | Tabs open |');
  out.push('|---|---|---|---|---|---|');
  for (const s of samples) out.push(`| ${Math.round(s.t / 1000)} | ${(s.rss / 1024).toFixed(1)} | ${s.fds} | ${s.peers} | ${s.db} | ${s.open} |`);
  console.log(out.join('\n'));
  if (TASKS_FILE) fs.writeFileSync(TASKS_FILE, JSON.stringify({ sent: tasks.sent, started: [...tasks.started] }));
  if (tasksWs) tasksWs.terminate();

  clearTimeout(hardDeadline);
  process.exitCode = passed === rows.length ? 0 : 1;
  // Nothing else is pending once the sockets are gone; exit without waiting for their timers.
  setTimeout(() => process.exit(process.exitCode), 500);
}

main().catch((e) => {
  console.error(`soak: ${e && e.stack ? e.stack : e}`);
  process.exit(2);
});

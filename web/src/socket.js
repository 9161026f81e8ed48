// The tab's one WebSocket. Closes with 4001/4002 end the session (back to sign-in); any other
// close (1013 included: the server could not check the session, its database is unavailable)
// reconnects with growing back-off and subscribes to the current topic again.
import { store, update, showError } from './store.js';

const handlers = new Map(); // Cmd -> Set of functions(body)
let ws = null;
let topic = '';
let retryTimer = null;
let attempt = 0;
// Closes with 1013 in a row: such a connection opens and is closed at once, so the open does not
// count as success; the back-off grows with them and the user is told once per outage.
let unavailable = 0;
let onSessionEnd = () => {};
// Pages load their data when they open; they load it again (generation + 1) only when a
// connection opens after an earlier one of this session was lost, since events may have been
// missed in between. The first connection of a session is no reason to load twice.
let openedBefore = false;

export const rememberId = crypto.randomUUID ? crypto.randomUUID() : String(Math.random()).slice(2);

export function on(cmd, fn) {
  if (!handlers.has(cmd)) handlers.set(cmd, new Set());
  handlers.get(cmd).add(fn);
  return () => handlers.get(cmd).delete(fn);
}

export function setSessionEndHandler(fn) {
  onSessionEnd = fn;
}

export function connect() {
  clearTimeout(retryTimer);
  if (ws) return;
  const token = store.state.token;
  if (!token) return;
  update({ connection: attempt ? 'reconnecting' : 'connecting', clusterShared: null });
  const proto = location.protocol === 'https:' ? 'wss:' : 'ws:';
  const sock = new WebSocket(`${proto}//${location.host}/ws?auth=${encodeURIComponent(token)}`);
  ws = sock;
  sock.onopen = () => {
    attempt = 0;
    update(openedBefore ? { connection: 'connected', generation: (store.state.generation || 0) + 1 } : { connection: 'connected' });
    openedBefore = true;
    if (topic) raw(23, { topic });
  };
  sock.onmessage = (ev) => {
    let msg;
    try {
      msg = JSON.parse(ev.data);
    } catch {
      return;
    }
    unavailable = 0; // registered: the database answered
    if (msg.Cmd === 2) update({ openConnections: msg.Body });
    // Only servers that run as several processes send it: false while this one cannot reach the others.
    if (msg.Cmd === 53) update({ clusterShared: msg.Body?.Shared !== false });
    if (msg.Cmd === 25) showError('You do not have the permission for that action.');
    if (msg.Cmd === 48) {
      showError('The server cannot reach its database right now: the action was not run. Try again in a moment.');
    }
    for (const fn of handlers.get(msg.Cmd) || []) {
      try {
        fn(msg.Body);
      } catch (e) {
        showError(`A message from the server could not be shown: ${e.message}`);
      }
    }
  };
  sock.onclose = (ev) => {
    if (ws !== sock) return;
    ws = null;
    if (ev.code === 4001 || ev.code === 4002) {
      attempt = 0;
      update({ connection: 'offline' });
      onSessionEnd(
        ev.code === 4001
          ? 'Your session is no longer valid. Please sign in again.'
          : 'Your session was ended (signed out, password changed or account changed). Please sign in again.',
      );
      return;
    }
    if (!store.state.token) {
      update({ connection: 'offline' });
      return;
    }
    // 1013 (try again later) is no refusal: the session stays, only the connection waits.
    if (ev.code === 1013) {
      unavailable += 1;
      attempt = unavailable - 1;
      if (unavailable === 1) showError('The server cannot reach its database right now. Reconnecting…');
    }
    attempt += 1;
    const delay = Math.min(30000, 500 * 2 ** Math.min(attempt, 6));
    update({ connection: 'reconnecting' });
    retryTimer = setTimeout(connect, delay);
  };
}

export function disconnect() {
  clearTimeout(retryTimer);
  attempt = 0;
  openedBefore = false;
  const sock = ws;
  ws = null;
  if (sock) sock.close(1000);
  update({ connection: 'offline', openConnections: null, clusterShared: null });
}

function raw(cmd, body) {
  ws.send(JSON.stringify({ Cmd: cmd, Body: body }));
}

// Sends a command; tells the user when there is no connection to send it on.
export function send(cmd, body = {}) {
  if (!ws || ws.readyState !== WebSocket.OPEN) {
    showError('Not connected to the server: the action was not sent. Try again once the connection is back.');
    return false;
  }
  raw(cmd, body);
  return true;
}

export function subscribe(newTopic) {
  if (newTopic === topic) return;
  topic = newTopic;
  if (ws && ws.readyState === WebSocket.OPEN) raw(23, { topic });
}

export const currentTopic = () => topic;

// A page's data from one GET, kept current by live messages. A message that arrives while a load
// is under way may be missing from that load's answer (and was not applied, as nothing is shown
// yet), so the page loads once more when the load ends; only the newest load's answer is shown.
import { useEffect, useRef } from 'preact/hooks';
import { store, useStore } from './store.js';

export function useLoader(fetch, onData, onError) {
  const seq = useRef(0);
  const inFlight = useRef(0);
  const missed = useRef(false);
  const load = (...args) => {
    const n = ++seq.current;
    inFlight.current += 1;
    return fetch(...args)
      .then((d) => n === seq.current && onData(d))
      .catch((e) => n === seq.current && onError(e))
      .finally(() => {
        inFlight.current -= 1;
        if (missed.current && inFlight.current === 0) {
          missed.current = false;
          load(...args);
        }
      });
  };
  // Wraps a live message handler.
  const live = (fn) => (body) => {
    if (inFlight.current) missed.current = true;
    fn(body);
  };
  return [load, live];
}

// A page whose live messages come on a topic loads its data once the socket is connected: the
// subscription (sent when the socket opens) then goes out before the data is read, so nothing
// that happens in between is missed. Without a connection after `wait` ms it loads anyway, and
// loads once more when the connection opens, since what was sent meanwhile did not reach it.
// `deps` are those of the load (the store's generation among them: a reconnect loads again).

export function useLoadWhenConnected(load, deps, wait = 1500) {
  const { connection } = useStore();
  const state = useRef({ done: false, offline: false });
  useEffect(() => {
    const s = { done: false, offline: false };
    state.current = s;
    if (store.state.connection === 'connected') {
      s.done = true;
      load();
      return undefined;
    }
    const t = setTimeout(() => {
      if (s.done) return;
      s.done = true;
      s.offline = true;
      load();
    }, wait);
    return () => clearTimeout(t);
  }, deps);
  useEffect(() => {
    const s = state.current;
    if (connection !== 'connected') return;
    if (!s.done) {
      s.done = true;
      load();
    } else if (s.offline) {
      s.offline = false;
      load();
    }
  }, [connection]);
}

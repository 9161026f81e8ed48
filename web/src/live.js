// A page's data from one GET, kept current by live messages. A message that arrives while a load
// is under way may be missing from that load's answer (and was not applied, as nothing is shown
// yet), so the page loads once more when the load ends; only the newest load's answer is shown.
import { useRef } from 'preact/hooks';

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

// One state object for the whole console. Components read it through useStore() and re-render
// when update() replaces it; nothing else holds server data.
import { useEffect, useReducer } from 'preact/hooks';

const TOKEN_KEY = 'dashboard.session';

export const store = {
  state: {
    token: sessionStorage.getItem(TOKEN_KEY) || '',
    signInMessage: '',
    connection: 'offline', // offline | connecting | connected | reconnecting
    openConnections: null,
    clusterShared: null, // several server processes: false while this one serves its own tabs only
    user: null, // UserInfo answer
    notices: [], // {id, kind: 'error' | 'info', text}
    categoryGroups: {}, // category -> CategoryGroup
    installs: {}, // 'global' or category/groupId -> 'running' | 'failed' | 'finished'
    installLogs: {}, // same keys -> { text: pip's output so far, reason: why it failed }
  },
  listeners: new Set(),
};

export function update(patch) {
  const next = typeof patch === 'function' ? patch(store.state) : patch;
  store.state = { ...store.state, ...next };
  if ('token' in next) {
    if (next.token) sessionStorage.setItem(TOKEN_KEY, next.token);
    else sessionStorage.removeItem(TOKEN_KEY);
  }
  for (const l of store.listeners) l();
}

export function useStore() {
  const [, force] = useReducer((x) => x + 1, 0);
  useEffect(() => {
    store.listeners.add(force);
    return () => store.listeners.delete(force);
  }, []);
  return store.state;
}

let noticeId = 0;
export function notify(kind, text) {
  const id = ++noticeId;
  update((s) => ({ notices: [...s.notices.slice(-4), { id, kind, text }] }));
  if (kind === 'info') setTimeout(() => dismiss(id), 6000);
}
export const showError = (text) => notify('error', text);
export function dismiss(id) {
  update((s) => ({ notices: s.notices.filter((n) => n.id !== id) }));
}

export function hasPermission(name) {
  return !!store.state.user?.Permissions?.includes(name);
}
export function hasCategoryPermission(category, action) {
  return hasPermission(`group_tasks.overview.${category.toLowerCase()}.${action}`);
}
export function userName(id) {
  const u = store.state.user?.Users?.find((x) => x.Id === id);
  return u ? u.Username : 'another user';
}

import { render } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { html, Notices, Avatar } from './ui.js';
import { store, update, useStore, showError, notify, hasPermission } from './store.js';
import { api, base64 } from './api.js';
import * as socket from './socket.js';
import { GroupTasksPage } from './pages/grouptasks.js';
import { HomePage } from './pages/home.js';
import { TaskPage } from './pages/task.js';
import { SchedulesPage } from './pages/schedules.js';
import { ProfilePage } from './pages/profile.js';
import { UsersPage } from './pages/users.js';
import { RolesPage } from './pages/roles.js';
import { NotificationsPage } from './pages/notifications.js';
import { NotificationToasts } from './ui.js';
import { ManagePage } from './pages/manage.js';
import { EquipmentPage } from './pages/equipment.js';

async function loadUser() {
  try {
    const user = await api('GET', '/v1/user/', { action: 'Loading your account' });
    update({ user });
    return true;
  } catch (e) {
    if (e.status === 401) endSession('Your session has ended. Please sign in again.');
    else showError(e.message);
    return false;
  }
}

function endSession(message) {
  socket.disconnect();
  if (store.state.token) tabs?.postMessage({ type: 'signed-out', token: store.state.token });
  update({ token: '', user: null, signInMessage: message, categoryGroups: {}, installs: {}, installLogs: {}, notices: [] });
}
socket.setSessionEndHandler(endSession);

// One sign-in per browser: a new console tab asks the open ones for their session and takes it;
// a tab that signs out tells the others. The token stays in each tab's sessionStorage only, and
// a BroadcastChannel reaches the tabs of this origin alone.
const tabs = typeof BroadcastChannel === 'function' ? new BroadcastChannel('dashboard.session') : null;
if (tabs) {
  tabs.onmessage = ({ data }) => {
    if (data?.type === 'ask' && store.state.token && store.state.user) tabs.postMessage({ type: 'session', token: store.state.token });
    else if (data?.type === 'session' && typeof data.token === 'string' && data.token && !store.state.token) {
      update({ token: data.token, signInMessage: '' });
      loadUser().then((ok) => ok && socket.connect());
    } else if (data?.type === 'signed-out' && data.token === store.state.token && store.state.token) {
      socket.disconnect();
      update({ token: '', user: null, signInMessage: 'You are signed out.', categoryGroups: {}, installs: {}, installLogs: {}, notices: [] });
    }
  };
  if (!store.state.token) tabs.postMessage({ type: 'ask' });
}

async function signIn(username, password) {
  const answer = await api('POST', '/v1/user/auth/login', {
    json: { Username: username, Password: base64(password) },
    auth: false,
    action: 'Signing in',
  }).catch((e) => {
    if (e.status === 400) throw new Error('Sign-in failed: wrong user name or password.');
    if (e.status === 401) throw new Error('Sign-in failed: this account is deactivated.');
    throw e;
  });
  update({ token: answer.Session, signInMessage: '' });
  if (await loadUser()) socket.connect();
  else if (store.state.token) {
    update({ token: '' });
    throw new Error('Signed in, but your account could not be loaded; please try again.');
  }
}

async function signOut() {
  try {
    await api('DELETE', '/v1/user/auth/logout', { action: 'Signing out' });
  } catch (e) {
    showError(e.message);
  }
  endSession('You are signed out.');
}

// Messages that change what the whole console shows, whatever page is open.
function patchUsers(fn) {
  update((s) => (s.user ? { user: { ...s.user, Users: fn(s.user.Users || []) } } : {}));
}
socket.on(10, (b) => patchUsers((us) => us.map((u) => (u.Id === b.UserId ? { ...u, Avatar: b.Avatar } : u))));
socket.on(18, (b) => {
  if (b.Changes) {
    patchUsers((us) => us.map((u) => (u.Id === b.UserId && b.Changes.Username ? { ...u, Username: b.Changes.Username } : u)));
    if (b.UserId === store.state.user?.UserId && b.Changes.Username)
      update((s) => ({ user: { ...s.user, Username: b.Changes.Username } }));
  }
});
socket.on(23, (b) => {
  if (b.Permissions !== undefined && b.UserId === store.state.user?.UserId) loadUser();
});
socket.on(24, () => loadUser());
socket.on(44, (b) => {
  if (b && (b.UserPermissions || b.AvailableCategories)) loadUser();
});
socket.on(26, (b) => {
  if (b.Id) patchUsers((us) => [...us, { Id: b.Id, Username: b.Username, Avatar: '' }]);
});
socket.on(8, (b) => {
  if (b.Category) update((s) => ({ categoryGroups: { ...s.categoryGroups, [b.Category]: { category: b.Category, groups: b.CategoryGroups } } }));
  if (b.RemovedCategory) loadUser();
});

function SignIn() {
  const { signInMessage } = useStore();
  const [name, setName] = useState('');
  const [password, setPassword] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const first = useRef(null);
  useEffect(() => first.current?.focus(), []);
  const submit = async (ev) => {
    ev.preventDefault();
    setError('');
    setBusy(true);
    try {
      await signIn(name.trim(), password);
    } catch (e) {
      setError(e.message);
    }
    setBusy(false);
  };
  return html`<main class="signin">
    <form class="card" onSubmit=${submit} aria-labelledby="signin-title">
      <h1 id="signin-title">Dashboard sign-in</h1>
      ${signInMessage && html`<p class="notice notice-info" role="status">${signInMessage}</p>`}
      ${error && html`<p class="notice notice-error" role="alert">${error}</p>`}
      <label>User name<input ref=${first} name="username" autocomplete="username" required minlength="2" maxlength="20"
        value=${name} onInput=${(e) => setName(e.target.value)} /></label>
      <label>Password<input name="password" type="password" autocomplete="current-password" required
        value=${password} onInput=${(e) => setPassword(e.target.value)} /></label>
      <button type="submit" class="primary" disabled=${busy}>${busy ? 'Signing in…' : 'Sign in'}</button>
    </form>
  </main>`;
}

const connectionWords = {
  connected: 'Connected',
  connecting: 'Connecting…',
  reconnecting: 'Connection lost, reconnecting…',
  offline: 'Not connected',
};

function visibleCategories(user) {
  return (user.AvailableCategories || []).filter((c) => hasPermission(`group_tasks.overview.${c.toLowerCase()}.view`));
}

const mayRoles = () => ['create_new_role', 'update_role', 'delete_role', 'move_role_up_down'].some((p) => hasPermission('admin_area.roles.' + p));
const mayManage = () => ['check_which_categories_are_available', 'add_log_manager_server_connection', 'remove_log_manager_server_connection'].some((p) => hasPermission('admin_area.manage.' + p));

function Header({ route }) {
  const { user, connection, openConnections, clusterShared } = useStore();
  const alone = connection === 'connected' && clusterShared === false;
  const [menuOpen, setMenuOpen] = useState(false);
  useEffect(() => setMenuOpen(false), [route]);
  const me = user.Users?.find((u) => u.Id === user.UserId) || { Username: user.Username, Avatar: user.Avatar };
  const link = (href, text) =>
    html`<a href=${href} aria-current=${route === href || route.startsWith(href + '/') ? 'page' : undefined}>${text}</a>`;
  return html`<header class="top">
    <a class="skip-link" href="#/" onClick=${skipToContent}>Skip to content</a>
    <span class="brand">Dashboard</span>
    <button type="button" class="menu-toggle" aria-expanded=${menuOpen ? 'true' : 'false'} aria-controls="main-nav"
      onClick=${() => setMenuOpen(!menuOpen)}>Menu</button>
    <nav aria-label="Main" id="main-nav" class=${menuOpen ? 'open' : ''}>
      ${link('#/', 'Overview')}
      ${visibleCategories(user).map((c) => link('#/groups/' + encodeURIComponent(c), c))}
      ${link('#/users', 'Users')}
      ${link('#/equipment', 'Equipment')}
      ${mayRoles() && link('#/roles', 'Roles')}
      ${mayManage() && link('#/manage', 'Management')}
      ${link('#/notifications', `Notifications (${user.TotalNotifications || 0})`)}
      ${link('#/profile', 'Profile')}
    </nav>
    <div class=${'session' + (menuOpen ? ' open' : '')}>
      <span class=${'conn conn-' + connection + (alone ? ' conn-alone' : '')} role="status" aria-label="Connection state"
        title=${alone ? 'This server cannot reach the other servers: changes made through them appear after a reload.' : undefined}
        >${alone ? 'Connected (this server only)' : connectionWords[connection]}</span>
      ${openConnections != null && html`<span class="count">${openConnections} ${openConnections === 1 ? 'open connection' : 'open connections'}</span>`}
      <span class="me"><${Avatar} user=${me} size=${24} /> ${user.Username}</span>
      <button type="button" onClick=${signOut}>Sign out</button>
    </div>
  </header>`;
}

function useRoute() {
  const [route, setRoute] = useState(location.hash.slice(1) || '/');
  useEffect(() => {
    const f = () => setRoute(location.hash.slice(1) || '/');
    addEventListener('hashchange', f);
    return () => removeEventListener('hashchange', f);
  }, []);
  return route;
}

function Page({ route }) {
  const { user } = useStore();
  // A list's filters follow its path after "?".
  const [path, query = ''] = route.split('?');
  const parts = path.split('/').filter(Boolean).map(decodeURIComponent);
  // The page's own title; a run's page names the run once it has loaded.
  const titles = { profile: 'Profile', users: 'Users', roles: 'Roles', notifications: 'Notifications', manage: 'Management', equipment: 'Equipment' };
  useLayoutEffect(() => {
    document.title = `${parts[0] === 'groups' && parts[1] ? `${parts[1]}: group tasks` : titles[parts[0]] || 'Overview'} – Dashboard`;
  }, [route]);
  if (parts[0] === 'groups' && parts[1]) {
    if (!visibleCategories(user).includes(parts[1]))
      return html`<main><h1>${parts[1]}</h1><p class="notice notice-error" role="alert">You may not see the group tasks of this category (or it no longer exists).</p></main>`;
    if (parts[2] === 'schedules') {
      return html`<${SchedulesPage} category=${parts[1]} fromTaskId=${parts[3] === 'new' ? parts[4] || '' : ''} key=${'schedules/' + parts[1]} />`;
    }
    if (parts[2] === 'task' && parts[3]) return html`<${TaskPage} category=${parts[1]} taskId=${parts[3]} key=${parts[3]} />`;
    return html`<${GroupTasksPage} category=${parts[1]} query=${query} key=${parts[1]} />`;
  }
  if (parts[0] === 'profile') return html`<${ProfilePage} />`;
  if (parts[0] === 'users') return html`<${UsersPage} />`;
  if (parts[0] === 'roles') return html`<${RolesPage} />`;
  if (parts[0] === 'notifications') return html`<${NotificationsPage} />`;
  if (parts[0] === 'manage') return html`<${ManagePage} />`;
  if (parts[0] === 'equipment') return html`<${EquipmentPage} stockItemId=${parts[1] || ''} docId=${parts[2] || ''} key=${parts[1] || ''} />`;
  return html`<${HomePage} />`;
}

// ---- A new notification shows a toast for a few seconds (elsewhere than on the notifications page) ----
const TOAST_MS = 6000;
function Toasts() {
  const [items, setItems] = useState([]);
  const close = (id) => setItems((l) => l.filter((n) => n.Id !== id));
  useEffect(() => socket.on(41, (b) => {
    const n = b?.Notification;
    // The notifications page shows a new one at the top of its list already.
    if (!n?.Id || location.hash.startsWith('#/notifications')) return;
    setItems((l) => [...l.filter((x) => x.Id !== n.Id), n].slice(-3));
    setTimeout(() => close(n.Id), TOAST_MS);
  }), []);
  return html`<${NotificationToasts} items=${items} onClose=${close} />`;
}

function App() {
  const { token, user } = useStore();
  const route = useRoute();
  useEffect(() => {
    if (token && !user) loadUser().then((ok) => ok && socket.connect());
  }, []);
  useFocusOnNavigation(route, !!(token && user));
  if (!token) return html`<${Notices} /><${SignIn} />`;
  if (!user)
    return html`<${Notices} /><main><p role="status">Loading your account…</p>
      <button type="button" onClick=${() => loadUser().then((ok) => ok && socket.connect())}>Try again</button></main>`;
  return html`<${Header} route=${route} /><${Notices} /><${Toasts} /><${Page} route=${route} />`;
}

// Keyboard and screen-reader users: focus moves to the page's heading when the route changes,
// the skip link jumps past the header, and Escape closes the form that is open.
function focusHeading() {
  const heading = document.querySelector('main h1') || document.querySelector('main');
  if (!heading) return false;
  heading.setAttribute('tabindex', '-1');
  heading.focus();
  return true;
}
function skipToContent(ev) {
  ev.preventDefault();
  focusHeading();
}
function useFocusOnNavigation(route, signedIn) {
  const last = useRef(null);
  useEffect(() => {
    if (!signedIn) {
      last.current = null;
      return;
    }
    if (last.current === null) {
      last.current = route;
      return;
    }
    if (last.current.split('?')[0] === route.split('?')[0]) return;
    last.current = route;
    // The page renders its heading with the route, or a moment later once its data is in.
    let tries = 0;
    const t = setInterval(() => (focusHeading() || ++tries > 20) && clearInterval(t), 50);
    return () => clearInterval(t);
  }, [route, signedIn]);
}
addEventListener('keydown', (ev) => {
  if (ev.key !== 'Escape' || ev.defaultPrevented || document.querySelector('dialog[open]')) return;
  const isCancel = (b) => /^(Cancel|Close)$/.test(b.textContent.trim()) && b.offsetParent !== null;
  const own = ev.target instanceof Element && ev.target.closest('form');
  const button = (own && [...own.querySelectorAll('button')].find(isCancel)) ||
    [...document.querySelectorAll('main form button')].find(isCancel);
  if (button) {
    ev.preventDefault();
    button.click();
  }
});

// Narrow windows show each table row as a block; every cell needs its column's name for that.
function labelCells() {
  for (const table of document.querySelectorAll('table.stack')) {
    const names = [...table.querySelectorAll('thead th')].map((th) => th.textContent);
    for (const tr of table.querySelectorAll('tbody tr'))
      [...tr.children].forEach((td, i) => names[i] && td.getAttribute('data-label') !== names[i] && td.setAttribute('data-label', names[i]));
  }
}
new MutationObserver(labelCells).observe(document.getElementById('app'), { childList: true, subtree: true });

export { notify };
render(html`<${App} />`, document.getElementById('app'));

// One's own account: name and e-mail, password, avatar, sessions and API keys.
import { useEffect, useRef, useState } from 'preact/hooks';
import { html, formatTime, Avatar } from '../ui.js';
import { store, useStore, showError, notify, hasPermission } from '../store.js';
import { api, base64 } from '../api.js';
import * as socket from '../socket.js';

const refusals = {
  0: 'This user name is already taken.',
  1: 'This e-mail address is already taken.',
  2: 'The current password is wrong (or a password could not be read).',
};

function AccountForm({ email, onResult }) {
  const { user } = useStore();
  const [name, setName] = useState(user.Username);
  const [mail, setMail] = useState(email);
  // A change made in another tab or by an administrator replaces what the fields show, so a
  // later save cannot quietly change it back. Only a change: effects run a moment after the form
  // appears, and what was typed into it by then stays.
  const shown = useRef({ name: user.Username, mail: email });
  useEffect(() => {
    if (shown.current.name === user.Username) return;
    shown.current.name = user.Username;
    setName(user.Username);
  }, [user.Username]);
  useEffect(() => {
    if (shown.current.mail === email) return;
    shown.current.mail = email;
    setMail(email);
  }, [email]);
  const submit = (ev) => {
    ev.preventDefault();
    const changes = {};
    if (name !== user.Username) {
      if (new TextEncoder().encode(name).length < 2 || new TextEncoder().encode(name).length > 20)
        return showError('A user name has 2 to 20 characters.');
      changes.username = name;
    }
    if (mail !== email) changes.email = mail;
    if (!Object.keys(changes).length) return notify('info', 'Nothing to save: no field was changed.');
    onResult('account');
    socket.send(6, { changes });
  };
  return html`<form class="card" onSubmit=${submit} aria-labelledby="account-title">
    <h2 id="account-title">Account</h2>
    <div class="field"><label for="p-name">User name</label><input id="p-name" value=${name} onInput=${(e) => setName(e.target.value)} /></div>
    <div class="field"><label for="p-mail">E-mail</label><input id="p-mail" type="email" value=${mail} onInput=${(e) => setMail(e.target.value)} /></div>
    <button type="submit" class="primary">Save account</button>
  </form>`;
}

function PasswordForm({ onResult }) {
  const [oldPw, setOld] = useState('');
  const [newPw, setNew] = useState('');
  const [again, setAgain] = useState('');
  const [error, setError] = useState('');
  const submit = (ev) => {
    ev.preventDefault();
    const len = (s) => new TextEncoder().encode(s).length;
    if (newPw !== again) return setError('The new passwords do not match.');
    if (len(newPw) < 6 || len(newPw) > 64) return setError('A password has 6 to 64 characters.');
    setError('');
    onResult('password');
    socket.send(6, { changes: { oldPassword: base64(oldPw), newPassword: base64(newPw) } });
  };
  return html`<form class="card" onSubmit=${submit} aria-labelledby="password-title">
    <h2 id="password-title">Password</h2>
    <p class="muted">After a change every session of yours ends, this one too; sign in again with the new password.</p>
    <div class="field"><label for="p-old">Current password</label><input id="p-old" type="password" autocomplete="current-password" value=${oldPw} onInput=${(e) => setOld(e.target.value)} required /></div>
    <div class="field"><label for="p-new">New password</label><input id="p-new" type="password" autocomplete="new-password" value=${newPw} onInput=${(e) => setNew(e.target.value)} required /></div>
    <div class="field"><label for="p-again">Repeat new password</label><input id="p-again" type="password" autocomplete="new-password" value=${again} onInput=${(e) => setAgain(e.target.value)} required /></div>
    ${error && html`<p class="notice notice-error" role="alert">${error}</p>`}
    <button type="submit" class="primary">Change password</button>
  </form>`;
}

function AvatarForm() {
  const { user } = useStore();
  const me = user.Users?.find((u) => u.Id === user.UserId) || user;
  const [file, setFile] = useState(null);
  const [busy, setBusy] = useState(false);
  const submit = async (ev) => {
    ev.preventDefault();
    if (!file) return showError('Choose an image file first.');
    if (file.size > 5242880) return showError('The image is larger than 5 MiB.');
    const form = new FormData();
    form.append('file', file);
    setBusy(true);
    try {
      await api('POST', '/v1/user/avatar', { form, action: 'Uploading the avatar' });
      notify('info', 'Your avatar was changed.');
    } catch (e) {
      showError(e.status === 422 ? 'Uploading the avatar failed: use a PNG, JPEG or GIF image.' : e.message);
    }
    setBusy(false);
  };
  return html`<form class="card" onSubmit=${submit} aria-labelledby="avatar-title">
    <h2 id="avatar-title">Avatar</h2>
    <p><${Avatar} user=${{ Username: user.Username, Avatar: me.Avatar }} size=${64} /></p>
    <div class="field"><label for="p-avatar">Avatar image (PNG, JPEG or GIF, up to 5 MiB)</label>
      <input id="p-avatar" type="file" accept="image/png,image/jpeg,image/gif" onChange=${(e) => setFile(e.target.files[0] || null)} /></div>
    <button type="submit" class="primary" disabled=${busy}>Upload avatar</button>
  </form>`;
}

function Sessions({ sessions, reload }) {
  const signOutOne = async (id) => {
    try {
      await api('DELETE', `/v1/user/session/${encodeURIComponent(id)}`, { action: 'Signing out the session' });
      reload();
    } catch (e) {
      showError(e.message);
    }
  };
  return html`<section class="card" aria-labelledby="sessions-title">
    <h2 id="sessions-title">Sessions</h2>
    ${!sessions?.length ? html`<p>No sessions.</p>` : html`<div class="table-wrap"><table class="stack">
      <thead><tr><th>Browser</th><th>Connected</th><th>Last used</th><th>Expires</th><th><span class="sr-only">Actions</span></th></tr></thead>
      <tbody>${sessions.map(
        (s, i) => html`<tr key=${s.IdForDeletion}>
          <td title=${s.UserAgent || undefined}>${describeAgent(s.UserAgent)}</td><td>${s.ConnectionStatus === 1 ? 'Yes' : 'No'}</td>
          <td>${formatTime(s.LastUsed)}</td><td>${formatTime(s.ExpiresAt)}</td>
          <td><button type="button" onClick=${() => signOutOne(s.IdForDeletion)} aria-label=${`Sign out session ${i + 1}`}>Sign out</button></td>
        </tr>`,
      )}</tbody></table></div>`}
  </section>`;
}

// "Chrome 156 on Linux" from a browser's user agent; the raw text stays in the cell's tooltip.
export function describeAgent(ua) {
  if (!ua) return 'unknown';
  const browsers = [
    ['Edge', /Edg(?:e|A|iOS)?\/(\d+)/],
    ['Opera', /OPR\/(\d+)/],
    ['Firefox', /(?:Firefox|FxiOS)\/(\d+)/],
    ['Chrome', /(?:Chrome|CriOS)\/(\d+)/],
    ['Safari', /Version\/(\d+)[.\d]* (?:Mobile\/\S+ )?Safari\//],
  ];
  const systems = [
    ['Windows', /Windows/],
    ['Android', /Android/],
    ['iOS', /iPhone|iPad|iPod/],
    ['macOS', /Mac OS X|Macintosh/],
    ['ChromeOS', /CrOS/],
    ['Linux', /Linux|X11/],
  ];
  const b = browsers.find(([, re]) => re.test(ua));
  const os = systems.find(([, re]) => re.test(ua));
  if (!b) return os ? `${ua.split(/[ /]/)[0] || 'Unknown browser'} on ${os[0]}` : ua;
  const name = `${b[0]} ${ua.match(b[1])[1]}`;
  return os ? `${name} on ${os[0]}` : name;
}

// What the server sends in place of a key it no longer knows: it stores only the key's hash,
// and the key itself reaches only the tab that created it, once.
const KEY_MASK = '********-****-****-****-************';
const isShownKey = (k) => typeof k?.Token === 'string' && k.Token !== KEY_MASK;

function ApiKeys({ keys }) {
  const [name, setName] = useState('');
  const [fresh, setFresh] = useState(null);
  const [copied, setCopied] = useState(false);
  useEffect(() => socket.on(30, (k) => {
    if (!isShownKey(k)) return;
    setFresh(k);
    setCopied(false);
  }), []);
  const create = (ev) => {
    ev.preventDefault();
    if (!name.trim()) return showError('Give the API key a name.');
    if (socket.send(19, { Name: name.trim() })) setName('');
  };
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(fresh.Token);
      setCopied(true);
    } catch {
      showError('The key could not be copied: select it and copy it by hand.');
    }
  };
  return html`<section class="card" aria-labelledby="keys-title">
    <h2 id="keys-title">API keys</h2>
    ${fresh && html`<div class="notice notice-info stacked" role="status">
      <p>New API key “${fresh.Name}”. <strong>It is shown only once:</strong> copy it now. The server keeps only a hash of it, so it cannot be shown again.</p>
      <p><code aria-label="New API key">${fresh.Token}</code></p>
      <div class="inline"><button type="button" class="primary" onClick=${copy}>Copy API key</button>
        ${copied && html`<span>Copied to the clipboard.</span>`}
        <button type="button" onClick=${() => setFresh(null)}>I have copied it</button></div></div>`}
    <form onSubmit=${create} class="inline">
      <div class="field"><label for="k-name">Name of the new key</label><input id="k-name" value=${name} onInput=${(e) => setName(e.target.value)} /></div>
      <button type="submit" class="primary">Create API key</button>
    </form>
    ${keys?.length ? html`<div class="table-wrap"><table class="stack">
      <thead><tr><th>Name</th><th>Key</th><th>Uses</th><th>Created</th><th>Last used</th><th><span class="sr-only">Actions</span></th></tr></thead>
      <tbody>${keys.map(
        (k) => html`<tr key=${k.Id}>
          <td>${k.Name}</td><td aria-label=${`Key of ${k.Name}`}><code>${KEY_MASK}</code></td><td aria-label=${`Uses of ${k.Name}`}>${k.UsageCount}</td><td>${formatTime(k.CreatedAt)}</td><td>${formatTime(k.LastUsed)}</td>
          <td><button type="button" class="danger" aria-label=${`Delete API key ${k.Name}`}
            onClick=${() => confirm(`Delete the API key “${k.Name}”? Programs that use it stop working.`) && socket.send(20, { Id: k.Id })}>Delete</button></td>
        </tr>`,
      )}</tbody></table></div>` : html`<p>You have no API keys.</p>`}
  </section>`;
}

export function ProfilePage() {
  const { generation } = useStore();
  const [profile, setProfile] = useState(null);
  const [pending, setPending] = useState('');
  const load = () =>
    api('GET', '/v1/user/profile', { action: 'Loading your profile' }).then(setProfile).catch((e) => showError(e.message));
  useEffect(() => socket.subscribe('/user-profile'), []);
  useEffect(() => {
    load();
  }, [generation]);
  useEffect(() => {
    const offs = [
      socket.on(9, (sessions) => setProfile((p) => p && { ...p, Sessions: sessions })),
      // The list never holds a key itself, only the mask (the notice above shows a new key once).
      socket.on(30, (k) => setProfile((p) => p && { ...p, ApiKeys: [...(p.ApiKeys || []), { ...k, Token: KEY_MASK }] })),
      socket.on(31, (id) => setProfile((p) => p && { ...p, ApiKeys: (p.ApiKeys || []).filter((k) => k.Id !== id) })),
      socket.on(32, (u) => setProfile((p) => p && { ...p, ApiKeys: (p.ApiKeys || []).map((k) => (k.Id === u.Id ? { ...k, UsageCount: u.UsageCount, LastUsed: u.LastUsed } : k)) })),
      socket.on(18, (b) => {
        if (b.UserId !== store.state.user?.UserId) return;
        if (b.Result !== undefined) showError(`Not saved: ${refusals[b.Result] || 'the server refused the change.'}`);
        else if (b.Changes) {
          if (b.Changes.Email !== undefined) setProfile((p) => p && { ...p, Email: b.Changes.Email });
          notify('info', 'Your account was saved.');
        }
        setPending('');
      }),
    ];
    return () => offs.forEach((f) => f());
  }, []);
  if (!profile) return html`<main><h1>Profile</h1><p role="status">Loading…</p></main>`;
  return html`<main>
    <h1>Profile</h1>
    ${pending && html`<p class="sr-only" role="status">Saving…</p>`}
    <div class="grid">
      <${AccountForm} email=${profile.Email} onResult=${setPending} />
      <${PasswordForm} onResult=${setPending} />
      <${AvatarForm} />
    </div>
    <${Sessions} sessions=${profile.Sessions} reload=${load} />
    ${hasPermission('user_profile.api_keys') && html`<${ApiKeys} keys=${profile.ApiKeys} />`}
  </main>`;
}

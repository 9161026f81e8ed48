// HTTP API calls. Every failure becomes an Error whose message says in words what went wrong.
import { store } from './store.js';

const statusWords = {
  400: 'the server refused the request as invalid',
  401: 'you are not allowed to do this, or your session has ended',
  404: 'it was not found',
  413: 'the file is too large',
  422: 'the input is incomplete or of a type the server does not accept',
  500: 'the server failed to carry it out',
};

export class ApiError extends Error {
  constructor(status, text) {
    super(text);
    this.status = status;
  }
}

export async function api(method, path, { json, form, auth = true, action = 'The request' } = {}) {
  const headers = {};
  if (auth) headers['X-Authorization'] = store.state.token;
  let body;
  if (json !== undefined) {
    headers['Content-Type'] = 'application/json';
    body = JSON.stringify(json);
  } else if (form) body = form;
  let res;
  try {
    res = await fetch(path, { method, headers, body });
  } catch {
    throw new ApiError(0, `${action} failed: the server cannot be reached.`);
  }
  if (!res.ok) {
    const why = statusWords[res.status] || `the server answered ${res.status} ${res.statusText}`;
    const error = new ApiError(res.status, `${action} failed: ${why} (${res.status}).`);
    // Some routes say which field is wrong: {"err": "Cron: minute field: ..."}.
    if ((res.headers.get('Content-Type') || '').includes('application/json')) {
      const answer = await res.json().catch(() => null);
      if (typeof answer?.err === 'string') error.err = answer.err;
    }
    throw error;
  }
  const type = res.headers.get('Content-Type') || '';
  return type.includes('json') ? res.json() : res.text();
}

// Standard Base64 of the UTF-8 bytes, as the server expects passwords.
export function base64(text) {
  let bin = '';
  for (const b of new TextEncoder().encode(text)) bin += String.fromCharCode(b);
  return btoa(bin);
}

// The one way the pages talk to the server's JSON API. Paths are resolved against the
// server's root as the page reached it ("/" on the local network, "/k/KEY/" through a private
// tunnel's viewer link), never against the host. The owner's session token, once signed in,
// goes with every request as "Authorization: Bearer"; it lives in this origin's storage, which
// belongs to scheme, host and port together, so no other port of the host ever sees it (a
// cookie would go to all of them). A write also carries the header that marks it as the
// page's own.

// A request the server refused: its status and its own text (the "error" of its answer).
export class ApiError extends Error {
  constructor(path, status, message) {
    super(message);
    this.path = path;
    this.status = status;
  }
}

// This module is at ROOT/ui/api.js, whichever page imports it.
const ROOT = new URL('../', import.meta.url);
const TOKEN_KEY = 'quillaby.session';

export const session = {
  token() { try { return localStorage.getItem(TOKEN_KEY); } catch { return null; } },
  keep(token) { localStorage.setItem(TOKEN_KEY, token); },
  forget() { try { localStorage.removeItem(TOKEN_KEY); } catch { /* storage off */ } },
};

// The address of an API path for a link of the page: under the root the page was reached at.
export const apiUrl = (path) => new URL(path.replace(/^\//, ''), ROOT).href;

// The answer as it came (for bodies that are not JSON); throws ApiError when refused.
export async function fetchApi(method, path, body) {
  const headers = { Accept: 'application/json' };
  if (method !== 'GET') headers['X-Requested-With'] = 'quillaby';
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  const token = session.token();
  if (token) headers.Authorization = `Bearer ${token}`;
  const response = await fetch(apiUrl(path), {
    method, headers, credentials: 'omit', body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (!response.ok) {
    let message = `${response.status} ${response.statusText}`;
    try { message = (await response.json()).error ?? message; } catch { /* not JSON */ }
    if (response.status === 401) session.forget();
    throw new ApiError(path, response.status, message);
  }
  return response;
}

export async function request(method, path, body) {
  const response = await fetchApi(method, path, body);
  return response.status === 204 ? null : response.json();
}

export const getJson = (path) => request('GET', path);

// Saves the answer of an owner's GET as a file (a link alone would go without the session):
// the name is the one the server gives in Content-Disposition, else `fallback`.
export async function download(path, fallback) {
  const response = await fetchApi('GET', path);
  const disposition = response.headers.get('Content-Disposition') ?? '';
  const name = /filename="([^"]+)"/.exec(disposition)?.[1] ?? fallback;
  const url = URL.createObjectURL(await response.blob());
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
  return name;
}

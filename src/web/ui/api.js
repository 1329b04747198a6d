// The one way the pages talk to the server's JSON API. A write carries the header that marks
// it as the page's own, and the session cookie goes with every request.

// A request the server refused: its status and its own text (the "error" of its answer).
export class ApiError extends Error {
  constructor(path, status, message) {
    super(message);
    this.path = path;
    this.status = status;
  }
}

export async function request(method, path, body) {
  const headers = { Accept: 'application/json' };
  if (method !== 'GET') headers['X-Requested-With'] = 'quillaby';
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  const response = await fetch(path, {
    method, headers, credentials: 'same-origin', body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (!response.ok) {
    let message = `${response.status} ${response.statusText}`;
    try { message = (await response.json()).error ?? message; } catch { /* not JSON */ }
    throw new ApiError(path, response.status, message);
  }
  return response.status === 204 ? null : response.json();
}

export const getJson = (path) => request('GET', path);

// The readings the server received last, newest first: the table under the dashboard, and the
// latest reading of each meter for the list.
import * as fmt from './format.js';
import { el } from './dom.js';
import { $, findMeter, meterName, reading, route, state } from './page.js';

// Takes the server's recent readings; true when one is from a meter the list does not have.
export function takeRecent(recent) {
  let unknown = false;
  // Newest first: the first entry of a meter is its latest.
  for (const r of [...recent].reverse()) {
    const known = state.last.get(r.ert_id);
    if (!known || known.timestamp <= r.timestamp) state.last.set(r.ert_id, r);
    if (!(state.meters ?? []).some((m) => m.ert_id === r.ert_id)) unknown = true;
  }
  state.recent = recent;
  return unknown;
}

export function renderRecent() {
  if (!state.recent) return;
  const chosen = findMeter(route().meter);
  const rows = state.recent.filter((r) => !chosen || r.ert_id === chosen.ert_id).slice(0, 10);
  const kinds = new Map((state.meters ?? []).map((m) => [m.ert_id, m.kind]));
  const now = new Date();
  $('recent-empty').hidden = rows.length > 0;
  $('recent-empty').textContent = chosen
    ? `Nothing received from ${meterName(chosen)} since the server started.`
    : 'No reading received since the server started.';
  $('recent').replaceChildren(...rows.map((r) => el('tr', {},
    el('td', {}, fmt.shortTime(fmt.parseLocal(r.timestamp), now)),
    el('td', {}, String(r.ert_id)),
    el('td', { class: 'num' }, reading(r.consumption, kinds.get(r.ert_id))),
    el('td', { class: 'proto' }, r.protocol ?? r.msg_type ?? ''))));
}

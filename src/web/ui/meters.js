// The list of meters, each with its latest reading, and the narrow screen's picker.
import { getJson } from './api.js';
import * as fmt from './format.js';
import { el } from './dom.js';
import { $, findMeter, link, meterName, reading, route, skeleton, state } from './page.js';

const SILENT_MS = 2 * 3600 * 1000;

export function renderMeters() {
  if (!state.meters) return;
  const { meter, period } = route();
  const chosen = findMeter(meter);
  const now = new Date();
  $('meters-empty').hidden = state.meters.length > 0;
  $('meter-list').removeAttribute('aria-busy');
  $('meter-list').replaceChildren(...state.meters.map((m) => {
    const known = state.last.has(m.ert_id);
    const last = state.last.get(m.ert_id) ?? null;
    const when = last ? fmt.parseLocal(last.timestamp) : null;
    const silent = known && (!when || now - when > SILENT_MS);
    const a = el('a', { href: link(m.ert_id, period), class: 'meter', data: { ert: String(m.ert_id) } },
      el('span', { class: 'name' }, el('span', { class: 'label' }, meterName(m)),
        silent ? el('span', { class: 'badge silent', title: 'Nothing received for 2 hours or more' }, 'silent') : ''),
      el('span', { class: 'meta' }, `${m.kind ?? 'unknown'} · ${m.protocol ?? '–'} · ERT ${m.ert_id}`),
      el('span', { class: 'meta' },
        !known ? skeleton(true) : last ? `${reading(last.consumption, m.kind)} · ${fmt.ago(when, now)}` : 'no readings'));
    if (chosen && chosen.ert_id === m.ert_id) a.setAttribute('aria-current', 'page');
    return el('li', {}, a);
  }));
  renderPicker(chosen);
}

// The narrow screen's stand-in for the list once a meter is chosen.
function renderPicker(chosen) {
  const picker = $('meter-picker');
  const options = state.meters.map((m) => el('option', { value: String(m.ert_id) }, `${meterName(m)} (${m.kind ?? 'unknown'})`));
  if (!chosen) options.unshift(el('option', { value: '' }, 'Choose a meter'));
  picker.replaceChildren(...options);
  picker.value = chosen ? String(chosen.ert_id) : '';
}

// The latest reading of every meter; the list shows each as it comes.
export async function loadLastReadings() {
  await Promise.all(state.meters.map(async (m) => {
    if (state.last.has(m.ert_id)) return;
    const [latest] = await getJson(`/api/meters/${m.ert_id}/readings?limit=1`);
    if (!state.last.get(m.ert_id)) state.last.set(m.ert_id, latest ?? null);
    renderMeters();
  }));
}

export async function loadMeters() {
  state.meters = await getJson('/api/meters');
  rememberMeterCount();
  await loadLastReadings();
}

// The next visit reserves room for as many meters before the list has come.
export function rememberMeterCount() {
  try { localStorage.setItem('quillaby.meters', String(state.meters.length)); } catch { /* private mode */ }
}

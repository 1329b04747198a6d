// The settings page's receivers card: this server and every receiver whose readings reach it
// through the MQTT broker, with the name the owner gives each, when it was last heard, how
// many readings an hour it sends, and which of the household's meters it hears at what
// signal. The page hands in its way of reporting a write.
import { request as api } from './api.js';
import { el } from './dom.js';
import { ago, number, parseLocal } from './format.js';

function meterText(m) {
  const name = m.name && m.name !== `Meter ${m.ert_id}` ? `${m.name} (${m.ert_id})` : String(m.ert_id);
  const signal = m.signal_db == null ? '' : `, ${number(m.signal_db, 1)} dB`;
  const readings = `${m.readings} reading${m.readings === 1 ? '' : 's'}`;
  return `${name}: ${readings}${signal}, last ${ago(parseLocal(m.last_seen))}`;
}

function receiverRow(r, act) {
  const name = el('input', { type: 'text', id: `rx-${r.host_id}-name`, value: r.name, maxLength: 64,
    placeholder: r.this_server ? 'this server' : '', 'aria-label': `Name of receiver ${r.host_id}` });
  const save = el('button', { type: 'button', textContent: 'Save', 'aria-label': `Save receiver ${r.host_id}` });
  save.addEventListener('click', () => act(`Receiver ${r.host_id} saved.`, async () => {
    Object.assign(r, await api('PATCH', `/api/receivers/${encodeURIComponent(r.host_id)}`, { name: name.value.trim() }));
  }));
  const meters = r.meters.length === 0
    ? el('span', { class: 'note' }, 'none of the household\'s meters yet')
    : el('ul', { class: 'set-list' }, ...r.meters.map((m) => el('li', {}, meterText(m))));
  const others = r.other_meters > 0 ? el('div', { class: 'note' }, `and ${r.other_meters} other meters`) : '';
  const host = el('th', { scope: 'row' }, r.host_id, r.this_server ? el('div', { class: 'note' }, 'this server') : '');
  return el('tr', { data: { host: r.host_id } }, host, el('td', {}, name, ' ', save),
    el('td', {}, ago(parseLocal(r.last_seen))), el('td', { class: 'num' }, number(r.readings_per_hour, 1)),
    el('td', { class: 'num' }, String(r.duplicates)), el('td', {}, meters, others));
}

// Fills the card; `act(done, work)` is the page's own.
export async function loadReceivers(act) {
  const receivers = await api('GET', '/api/receivers');
  const body = document.getElementById('receivers');
  // A name being typed is not swept away by the refresh.
  if (body.contains(document.activeElement)) return;
  document.getElementById('receivers-none').hidden = receivers.length > 0;
  document.getElementById('receivers-table').hidden = receivers.length === 0;
  body.replaceChildren(...receivers.map((r) => receiverRow(r, act)));
}

// How well each of the household's meters is heard: its signal, and its readings per hour
// over the last day against what its protocol sends. A receiver listens on one channel while
// meters hop between many, so it catches a fraction; moving the antenna raises the bars.
import { el } from './dom.js';
import { signalBars } from './signal.js';

const $ = (id) => document.getElementById(id);

function perHour(count) {
  return (count / 24).toLocaleString(undefined, { maximumFractionDigits: 1 });
}

function receptionRow(m) {
  const sends = m.sends_per_hour;
  const share = sends ? `${Math.round((100 * m.heard_24h) / (24 * sends))} % of what it sends` : 'not known';
  return el('tr', { data: { ert: String(m.ert_id) } },
    el('th', { scope: 'row' }, m.name), el('td', {}, String(m.ert_id)), el('td', {}, m.protocol),
    el('td', {}, signalBars(m.signal_median_db)),
    el('td', { class: 'num' }, perHour(m.heard_24h)),
    el('td', { class: 'num' }, sends ? `about ${sends}` : 'not known'),
    el('td', { class: 'num' }, share));
}

// From the owner's list of meters (GET /api/meters?hidden=1).
export function renderReception(meters) {
  const mine = meters.filter((m) => m.household);
  $('reception-rows').replaceChildren(...mine.map(receptionRow));
  $('reception-table').hidden = mine.length === 0;
  $('reception-none').hidden = mine.length !== 0;
}

// "Find my meter": the meters whose latest reading, allowing for the use since, is closest to
// the number on the meter's display, with how strongly and how often each is heard.
import { request } from './api.js';
import { el } from './dom.js';
import { signalBars } from './signal.js';

const $ = (id) => document.getElementById(id);

function number(value) {
  return value.toLocaleString(undefined, { maximumFractionDigits: 3 });
}

function candidateRow(c, show) {
  const unit = c.unit ? ` ${c.unit}` : '';
  const name = c.name === `Meter ${c.ert_id}` ? '' : c.name;
  const pick = el('button', { type: 'button', class: 'quiet', textContent: 'Show in My meters',
    'aria-label': `Show meter ${c.ert_id} in My meters` });
  pick.addEventListener('click', () => show(c.ert_id));
  const signal = el('td', {}, signalBars(c.signal_median_db));
  if (c.loudest) signal.append(' ', el('strong', { class: 'tag' }, 'loudest'));
  return el('tr', { data: { ert: String(c.ert_id) }, class: c.loudest ? 'is-loudest' : '' },
    el('th', { scope: 'row' }, String(c.ert_id)), el('td', {}, name), el('td', {}, `${c.kind}, ${c.protocol}`),
    el('td', { class: 'num' }, `${number(c.reading)}${unit}`),
    el('td', { class: 'num' }, c.difference === 0 ? 'matches' : `${number(c.difference)}${unit} off`),
    signal, el('td', { class: 'num' }, String(c.heard_24h)), el('td', {}, pick));
}

// Digits with at most one decimal point or comma, as the server takes them.
function isDisplay(text) {
  return /^\d+([.,]\d*)?$/.test(text) && text.replace(/\D/g, '').length <= 12;
}

// `fail` reports an error on the page; `show` brings a meter's row into view.
export function wireFindMeter({ fail, show }) {
  $('find-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const display = $('display').value.trim();
    if (!isDisplay(display)) {
      fail(new Error('Type the number the display shows: digits, with or without the decimals, like 12345.6.'));
      return;
    }
    try {
      const found = await request('GET', `/api/meters/match?display=${encodeURIComponent(display)}`);
      $('find-results').replaceChildren(...found.candidates.map((c) => candidateRow(c, show)));
      $('find-table').hidden = found.candidates.length === 0;
      $('find-none').hidden = found.candidates.length !== 0;
    } catch (error) {
      fail(error);
    }
  });
}

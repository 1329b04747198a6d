// The settings page's "Storage" card: how big the database is, the room left on its disk,
// the readings kept and how fast the file grows (from /api/status), and how long readings
// are kept (GET and PUT /api/settings/retention; saving needs the owner's session).
import { request } from './api.js';
import { el } from './dom.js';

const $ = (id) => document.getElementById(id);
const REFRESH_MS = 30000;

function bytes(n) {
  if (n == null) return '—';
  const units = ['bytes', 'kB', 'MB', 'GB', 'TB'];
  let value = n;
  let unit = 0;
  while (Math.abs(value) >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit += 1;
  }
  return unit === 0 ? `${value} bytes` : `${value.toFixed(value >= 100 ? 0 : 1)} ${units[unit]}`;
}

function growth(s) {
  if (s.growth_bytes_per_day == null) return 'not measured yet (it takes a day)';
  if (s.growth_bytes_per_day <= 0) return `${bytes(s.growth_bytes_per_day)} a day: not growing`;
  const full = s.days_until_full == null ? '' : `; the disk is full in about ${s.days_until_full.toLocaleString()} days`;
  return `${bytes(s.growth_bytes_per_day)} a day${full}`;
}

function showFigures(s) {
  const rows = [
    ['Database file', bytes(s.db_bytes)],
    ['Free on its disk', bytes(s.free_bytes)],
    ['Readings kept', s.readings == null ? '—' : s.readings.toLocaleString()],
    ['Oldest reading', s.oldest_reading ? s.oldest_reading.slice(0, 16).replace('T', ' ') : '—'],
    ['Growth', growth(s)],
  ];
  $('storage-figures').replaceChildren(...rows.flatMap(([name, value]) =>
    [el('dt', {}, name), el('dd', { data: { figure: name } }, value)]));
}

function showRetention(r) {
  for (const who of ['neighbours', 'household']) {
    const days = r[`${who}_days`];
    $(`keep-${who}-forever`).checked = days == null;
    $(`keep-${who}`).value = days ?? '';
    $(`keep-${who}`).disabled = days == null;
  }
}

async function refresh() {
  try {
    showFigures((await request('GET', '/api/status')).storage);
  } catch {
    // The last figures stay while the server cannot be read.
  }
}

function daysOf(who) {
  if ($(`keep-${who}-forever`).checked) return null;
  return Number($(`keep-${who}`).value);
}

function wire() {
  for (const who of ['neighbours', 'household']) {
    $(`keep-${who}-forever`).addEventListener('change', () => {
      $(`keep-${who}`).disabled = $(`keep-${who}-forever`).checked;
      if (!$(`keep-${who}-forever`).checked && $(`keep-${who}`).value === '') $(`keep-${who}`).value = '365';
    });
  }
  $('retention-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const note = $('retention-status');
    try {
      const saved = await request('PUT', '/api/settings/retention',
        { neighbours_days: daysOf('neighbours'), household_days: daysOf('household') });
      showRetention(saved);
      note.textContent = 'Retention saved; readings past it are deleted now.';
      note.classList.remove('error');
      setTimeout(refresh, 2000);
    } catch (error) {
      note.textContent = error.message;
      note.classList.add('error');
    }
  });
}

async function start() {
  wire();
  try {
    showRetention(await request('GET', '/api/settings/retention'));
  } catch (error) {
    $('retention-status').textContent = error.message;
  }
  await refresh();
  setInterval(refresh, REFRESH_MS);
}

start();

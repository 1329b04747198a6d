// The dashboard page: meter list, a meter's usage dashboard and the latest readings, all read
// from the server's JSON API, so the page and the mobile app show the same numbers. Nothing
// is claimed before the server has said it: until an answer is in, its place holds a
// placeholder of the same size (so nothing moves when it comes), never a guess such as
// "no readings".
import * as fmt from './format.js';
import { applyTheme, dataTable, heatmap, usageChart } from './charts.js';
import { el } from './dom.js';

const PERIODS = { '7d': 7, '30d': 30, '90d': 90, '1yr': 365 };
const PERIOD_NAMES = { '7d': '7 days', '30d': '30 days', '90d': '90 days', '1yr': '1 year' };
const POLL_MS = 5000;
const SILENT_MS = 2 * 3600 * 1000;
// Periods longer than this are drawn as weekly bars: a year of daily bars is more than a
// phone's width can show and costs the most drawing time.
const WEEKLY_FROM_DAYS = 180;
// Each kind's unit and the factor from raw counter units to it (GET /api/units), from the one
// table the server's dashboard and MQTT use.
let units = {};
const kindOf = (kind) => {
  const known = units[kind] ?? units.unknown;
  return { unit: known?.unit ?? 'units', scale: known?.scale ?? 1 };
};

const $ = (id) => document.getElementById(id);
// This module runs as soon as it has loaded, to ask for the data while the chart library is
// still loading; the page's elements and the library are there once the document is parsed.
// ("interactive" comes before the deferred library has run; DOMContentLoaded after it.)
const documentReady = new Promise((resolve) => {
  if (document.readyState === 'complete' || (document.readyState === 'interactive' && window.Chart)) resolve();
  else document.addEventListener('DOMContentLoaded', resolve, { once: true });
});
const early = new Map();
// last: ERT id -> latest reading, or null once the server has said the meter has none.
const state = { meters: null, last: new Map(), recent: null, charts: [], view: null, shown: null, tables: {} };

async function getJson(path) {
  const response = await fetch(path, { headers: { Accept: 'application/json' } });
  if (!response.ok) {
    let message = `${response.status} ${response.statusText}`;
    try { message = (await response.json()).error ?? message; } catch { /* not JSON */ }
    const error = new Error(`${path}: ${message}`);
    error.status = response.status;
    throw error;
  }
  return response.json();
}

const skeleton = (wide = false) => el('span', { class: wide ? 'sk wide' : 'sk' });

function route() {
  const params = new URLSearchParams(location.hash.slice(1));
  const period = params.get('period');
  const meter = params.get('meter');
  return { meter: meter === '' ? null : meter, period: period in PERIODS ? period : '7d' };
}

function link(meter, period) {
  return `#meter=${encodeURIComponent(meter)}&period=${period}`;
}

function ertOf(text) {
  const t = (text ?? '').trim();
  return /^0x[0-9a-f]+$/i.test(t) ? parseInt(t, 16) : /^\d+$/.test(t) ? Number(t) : NaN;
}

function findMeter(text) {
  if (text === null || !state.meters) return null;
  const id = ertOf(text);
  return state.meters.find((m) => m.ert_id === id) ?? null;
}

const meterName = (m) => (m.name ? m.name : `Meter ${m.ert_id}`);

// The dashboard with the two additions the page needs: the previous period's total (one
// figure, rather than the daily ranges of twice the period) and the address's label.
function dashboardPath(ert, period) {
  return `/api/meters/${ert}/dashboard?period=${period}&with=previous,address`;
}

// Starts a request now for a later getJsonOnce of the same path.
function prefetch(path) {
  const answer = getJson(path);
  answer.catch(() => {}); // reported by whoever uses it
  early.set(path, answer);
}

function getJsonOnce(path) {
  const answer = early.get(path);
  early.delete(path);
  return answer ?? getJson(path);
}

// A raw counter value in the kind's unit: "13,564.021 kWh".
function reading(consumption, kind) {
  const { unit, scale } = kindOf(kind);
  const digits = Math.max(0, Math.round(-Math.log10(scale)));
  return `${fmt.number(consumption * scale, digits)} ${unit}`;
}

// The layout follows the address before any data is in (the page's inline script does the
// same before the first paint).
function applyRoute() {
  const { meter, period } = route();
  const root = document.documentElement;
  root.dataset.view = meter === null ? 'list' : 'meter';
  root.dataset.period = period;
  $('hourly-panel').hidden = period !== '7d';
  for (const a of $('periods').querySelectorAll('a')) {
    a.href = link(meter ?? '', a.dataset.period);
    if (a.dataset.period === period) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
  $('period-title').textContent = `Last ${PERIOD_NAMES[period]}`;
  $('previous-title').textContent = `${PERIOD_NAMES[period]} before`;
  if (meter !== null && !findMeter(meter)) $('dash-name').textContent = `Meter ${meter}`;
}

// ---- meter list ---------------------------------------------------------------------------

function renderMeters() {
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
async function loadLastReadings() {
  await Promise.all(state.meters.map(async (m) => {
    if (state.last.has(m.ert_id)) return;
    const [latest] = await getJson(`/api/meters/${m.ert_id}/readings?limit=1`);
    if (!state.last.get(m.ert_id)) state.last.set(m.ert_id, latest ?? null);
    renderMeters();
  }));
}

async function loadMeters() {
  state.meters = await getJson('/api/meters');
  rememberMeterCount();
  await loadLastReadings();
}

// The next visit reserves room for as many meters before the list has come.
function rememberMeterCount() {
  try { localStorage.setItem('quillaby.meters', String(state.meters.length)); } catch { /* private mode */ }
}

// ---- latest readings ----------------------------------------------------------------------

function renderRecent() {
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

async function poll() {
  try {
    const recent = await getJson('/api/recent');
    let unknown = false;
    // Newest first: the first entry of a meter is its latest.
    for (const r of [...recent].reverse()) {
      const known = state.last.get(r.ert_id);
      if (!known || known.timestamp <= r.timestamp) state.last.set(r.ert_id, r);
      if (!state.meters.some((m) => m.ert_id === r.ert_id)) unknown = true;
    }
    state.recent = recent;
    if (unknown) await loadMeters();
    $('live').textContent = `updated ${fmt.time(new Date())}`;
  } catch (e) {
    $('live').textContent = 'server not reachable, retrying';
  }
  renderMeters();
  renderRecent();
  if (unknownShown()) showDashboard();
  setTimeout(poll, POLL_MS);
}

// A meter that was unknown when the page opened may have been heard since.
function unknownShown() {
  const { meter } = route();
  return meter !== null && state.shown === null && findMeter(meter) !== null;
}

// ---- dashboard ----------------------------------------------------------------------------

function message(text) {
  $('message').textContent = text;
  $('message').hidden = !text;
}

function sum(values) {
  return values.reduce((a, b) => a + (b ?? 0), 0);
}

function setCard(key, big, cost, note, value = null) {
  const card = document.querySelector(`[data-total="${key}"]`);
  if (value === null) delete card.dataset.value;
  else card.dataset.value = String(value);
  const [, bigP, costP, noteP] = card.children;
  bigP.replaceChildren(...big);
  costP.replaceChildren(...[cost].flat());
  noteP.replaceChildren(...[note].flat());
}

const figure = (value, unit) => [fmt.amount(value), el('small', {}, ` ${unit}`)];

// Days of the period's daily rows, each marked when it covers only part of its day: the
// period starts at this time of day, today is not over, and the meter's first day of
// readings began when it was first heard.
function dayRows(dash, days) {
  const start = new Date();
  start.setDate(start.getDate() - days);
  const startKey = fmt.dayKey(start);
  const todayKey = fmt.dayKey(new Date());
  const firstDay = dash.previous_period?.first_day ?? null;
  return dash.daily.map((d) => {
    let note = '';
    if (d.day === todayKey) note = 'today so far';
    else if (d.day === startKey) note = `from ${fmt.clock(start)} only: the period starts then`;
    else if (d.day === firstDay) note = 'first day of readings: from the first reading on';
    return { ...d, date: fmt.parseLocal(d.day), note };
  });
}

// Weekly bars for a long period: seven-day spans counted back from today, so that the last
// bar ends with today's readings.
function weekRows(rows) {
  const weeks = [];
  for (let end = rows.length; end > 0; end -= 7) {
    const part = rows.slice(Math.max(0, end - 7), end);
    const temps = part.filter((r) => r.avg_temp_f !== null);
    const highs = part.filter((r) => r.max_temp_f !== null).map((r) => r.max_temp_f);
    const lows = part.filter((r) => r.min_temp_f !== null).map((r) => r.min_temp_f);
    const notes = part.filter((r) => r.note).map((r) => `${fmt.shortDay(r.date)}: ${r.note}`);
    weeks.unshift({
      date: part[0].date,
      last: part[part.length - 1].date,
      delta: sum(part.map((r) => r.delta)),
      cost: part.some((r) => r.cost !== null) ? sum(part.map((r) => r.cost)) : null,
      avg_temp_f: temps.length ? sum(temps.map((r) => r.avg_temp_f)) / temps.length : null,
      max_temp_f: highs.length ? Math.max(...highs) : null,
      min_temp_f: lows.length ? Math.min(...lows) : null,
      note: notes.join('; '),
      days: part.length,
    });
  }
  return weeks;
}

function renderWeather(dash) {
  const w = dash.current_weather;
  const place = dash.address?.label ?? null;
  const parts = [];
  if (w) {
    parts.push(el('span', { class: 'w-now' }, el('strong', {}, `${place ?? 'This address'}: ${fmt.number(w.temp_f, 0)} °F`),
      ` ${w.condition ?? ''}`));
    const high = dash.address?.max_temp_f ?? null;
    const low = dash.address?.min_temp_f ?? null;
    if (high !== null && low !== null)
      parts.push(el('span', { class: 'w-today' }, `today high ${fmt.number(high, 0)} °F, low ${fmt.number(low, 0)} °F`));
    const extra = [];
    if (w.humidity !== null) extra.push(` · humidity ${fmt.number(w.humidity, 0)} %`);
    if (w.wind_mph !== null) extra.push(` · wind ${fmt.number(w.wind_mph, 0)} mph`);
    extra.push(` (as of ${fmt.shortTime(fmt.parseLocal(w.fetched_at))})`);
    parts.push(el('span', { class: 'w-extra' }, ...extra));
  } else if (place) {
    parts.push(`No weather for ${place} yet.`);
  } else {
    parts.push('No weather for this meter: it is not linked to an address.');
  }
  $('weather').replaceChildren(...parts);
}

// The rest of the work waits for the next task, so that the browser can paint and answer input
// between the parts of a view rather than after all of it.
const nextTask = () => new Promise((resolve) => { setTimeout(resolve, 0); });

// Resolves true once the whole view is drawn; false when a newer drawing took over.
async function renderDashboard(meter, period, dash) {
  for (const c of state.charts) c.destroy();
  state.charts = [];
  const drawing = (state.drawing = (state.drawing ?? 0) + 1);
  const current = () => state.drawing === drawing;
  const { unit } = kindOf(meter.kind);
  const days = PERIODS[period];
  const priced = dash.unit_cost !== null;
  const totals = dash.totals;
  const rows = dayRows(dash, days);
  const periodUsage = sum(dash.daily.map((d) => d.delta));
  const periodCost = priced ? sum(dash.daily.map((d) => d.cost)) : null;
  const start = new Date();
  start.setDate(start.getDate() - days);

  $('dash-name').textContent = meterName(meter);
  $('dash-kind').textContent = `(${meter.kind ?? 'unknown'}, ${unit})`;
  setCard('current', figure(totals.current, unit), priced ? `cost ${fmt.money(totals.current_cost)}` : '',
    `${fmt.number(totals.current_samples, 0)} readings`, totals.current);
  setCard('period', figure(periodUsage, unit), priced ? `cost ${fmt.money(periodCost)}` : '',
    ['from ', el('span', { class: 'phone-only' }, fmt.shortDay(start)),
      el('span', { class: 'wide-only' }, `${fmt.shortDay(start, start.getFullYear() !== new Date().getFullYear())}, ${fmt.clock(start)}`)],
    periodUsage);
  const prev = dash.previous_period;
  if (prev && prev.complete) {
    const change = prev.delta > 0 ? `change ${fmt.percent((periodUsage - prev.delta) / prev.delta)}` : 'no usage then';
    setCard('previous', figure(prev.delta, unit), prev.cost === null ? '' : `cost ${fmt.money(prev.cost)}`, change, prev.delta);
  } else {
    // A figure over a few days set beside a whole period would mislead.
    const first = prev?.first_day ? fmt.parseLocal(prev.first_day) : null;
    setCard('previous', [el('span', { class: 'few' }, 'not enough history yet')],
      first ? 'readings from' : 'no readings yet', first ? fmt.shortDay(first, true) : '');
  }

  renderWeather(dash);

  const weekly = days >= WEEKLY_FROM_DAYS;
  const bars = weekly ? weekRows(rows) : rows;
  const withYear = fmt.spansYears(bars.map((b) => b.date));
  const hasTemps = bars.some((d) => d.avg_temp_f !== null);
  const spanTitle = (b) => (weekly
    ? `${fmt.shortDay(b.date, withYear)} – ${fmt.shortDay(b.last, withYear)}${b.days < 7 ? ` (${b.days} days)` : ''}`
    : fmt.longDay(b.date));
  const canvas = $('daily-chart');
  canvas.dataset.temperature = String(hasTemps);
  canvas.dataset.bars = weekly ? 'weekly' : 'daily';
  const what = weekly ? 'week' : 'day';
  $('daily-title').textContent = `Usage per ${what}`;
  $('daily-table').setAttribute('aria-label', `Usage per ${what} as a table`);
  state.charts.push(usageChart(canvas, {
    labels: bars.map((b) => fmt.shortDay(b.date, withYear)),
    titles: bars.map(spanTitle),
    usage: bars.map((b) => b.delta),
    cost: priced ? bars.map((b) => b.cost) : null,
    temps: hasTemps ? bars.map((b) => b.avg_temp_f) : null,
    highs: bars.map((b) => b.max_temp_f),
    lows: bars.map((b) => b.min_temp_f),
    partial: bars.map((b) => Boolean(b.note)),
    notes: bars.map((b) => b.note),
    unit,
    label: `Usage per ${what} over the last ${PERIOD_NAMES[period]}: ${fmt.number(periodUsage, 3)} ${unit} in total` +
      (hasTemps ? `, with the average temperature of each ${what}` : '') +
      '. Lighter bars cover part of their span. The numbers are in the table below the chart.',
  }));
  state.tables['daily-numbers'] = () => dataTable($('daily-table'), `Usage per ${what}`,
    [{ title: weekly ? 'Week' : 'Day' }, { title: `Usage (${unit})`, numeric: true },
      ...(priced ? [{ title: 'Cost', numeric: true }] : []),
      ...(hasTemps ? [{ title: 'Average °F', numeric: true }, { title: 'High °F', numeric: true }, { title: 'Low °F', numeric: true }] : []),
      { title: 'Note' }],
    bars.map((b) => [spanTitle(b), fmt.number(b.delta, 3), ...(priced ? [fmt.money(b.cost)] : []),
      ...(hasTemps ? [fmt.number(b.avg_temp_f, 1), fmt.number(b.max_temp_f, 0), fmt.number(b.min_temp_f, 0)] : []),
      b.note]));

  await nextTask();
  if (!current()) return false;
  if (dash.hourly.length > 0) {
    // An hour with usage but no reading lies in a gap: its usage is estimated.
    const estimated = dash.hourly.map((h) => h.samples === 0);
    const estimatedHours = estimated.filter(Boolean).length;
    const hours = dash.hourly.map((h) => fmt.parseLocal(h.hour));
    const thisHour = new Date();
    thisHour.setMinutes(0, 0, 0);
    const notes = hours.map((h) => (h && h.getTime() === thisHour.getTime() ? 'this hour so far' : ''));
    $('hourly-note').textContent = estimatedHours === 0 ? 'Every hour has readings.'
      : `${estimatedHours} ${estimatedHours === 1 ? 'hour' : 'hours'} without readings, estimated (muted bars).`;
    state.charts.push(usageChart($('hourly-chart'), {
      labels: hours.map(fmt.dayHour),
      titles: hours.map(fmt.dayHourFull),
      usage: dash.hourly.map((h) => h.delta),
      cost: priced ? dash.hourly.map((h) => h.cost) : null,
      temps: null,
      unit,
      estimated,
      partial: notes.map(Boolean),
      notes,
      label: `Usage per hour over the last ${PERIOD_NAMES[period]}` +
        (estimatedHours ? `, ${estimatedHours} of the hours estimated` : '') +
        '. The numbers are in the table below the chart.',
    }));
    state.tables['hourly-numbers'] = () => dataTable($('hourly-table'), 'Usage per hour',
      [{ title: 'Hour' }, { title: `Usage (${unit})`, numeric: true }, ...(priced ? [{ title: 'Cost', numeric: true }] : []), { title: 'Note' }],
      dash.hourly.map((h, i) => [fmt.dayHourFull(hours[i]), fmt.number(h.delta, 3), ...(priced ? [fmt.money(h.cost)] : []),
        estimated[i] ? 'estimated' : notes[i]]));
  }
  for (const id of ['daily-numbers', 'hourly-numbers']) if ($(id).open) state.tables[id]?.();

  await nextTask();
  if (!current()) return false;
  heatmap($('heatmap'), $('heat-readout'), dash.heatmap, unit);
  $('peaks').replaceChildren(...(dash.peaks.length ? dash.peaks.map((p) => el('li', {},
    el('span', {}, fmt.dateTime(fmt.parseLocal(p.hour))),
    el('span', { class: 'num' }, `${fmt.number(p.delta, 3)} ${unit}${p.cost === null ? '' : ` · cost ${fmt.money(p.cost)}`}`)))
    : [el('li', { class: 'note' }, 'No usage in this period.')]));
  $('dashboard').removeAttribute('aria-busy');
  return true;
}

async function showDashboard() {
  applyRoute();
  const { meter: wanted, period } = route();
  renderMeters();
  renderRecent();
  if (wanted === null) {
    message('');
    state.shown = null;
    state.view = null;
    document.body.dataset.state = 'ready';
    document.title = 'Quillaby meters';
    return;
  }
  const meter = findMeter(wanted);
  if (!meter) {
    $('dashboard').hidden = true;
    state.shown = null;
    state.view = null;
    message(`No meter with ERT id ${wanted} is stored on this server. Choose one from the list.`);
    document.body.dataset.state = 'missing';
    return;
  }
  $('dashboard').hidden = false;
  message('');
  const view = `${meter.ert_id}/${period}`;
  state.view = view;
  document.body.dataset.state = 'loading';
  document.title = `${meterName(meter)} · ${PERIOD_NAMES[period]} · Quillaby`;
  try {
    const dash = await getJsonOnce(dashboardPath(meter.ert_id, period));
    if (state.view !== view) return; // a newer choice is on its way
    state.shown = { meter, period, dash };
    if (!(await renderDashboard(meter, period, dash)) || state.view !== view) return;
    document.body.dataset.state = 'ready';
    // How long the first view took, for the browser's performance tools and the benchmark.
    if (performance.getEntriesByName('quillaby-ready').length === 0) performance.mark('quillaby-ready');
  } catch (e) {
    if (state.view !== view) return;
    message(`The dashboard could not be loaded: ${e.message}`);
    document.body.dataset.state = 'error';
  }
}

// The owner's currency for costs; before the server keeps one (the route answers 404) costs
// are plain numbers.
async function loadCurrency() {
  try {
    fmt.setCurrency((await getJson('/api/settings/unit_costs')).currency ?? null);
  } catch (e) {
    if (e.status !== 404) throw e;
    fmt.setCurrency(null);
  }
}

// ---- alerts --------------------------------------------------------------------------------

// The alerts standing on the server (GET /api/alerts, evaluated there every minute): a banner
// each above the dashboard and a mark beside each meter concerned, put back whenever the list
// is drawn again.
function watchAlerts() {
  const NAMES = { leak: 'Leak', silent: 'Not heard', high_usage: 'High usage', radio: 'Radio down', storage: 'Storage' };
  let alerts = [];
  const mark = () => {
    for (const a of document.querySelectorAll('#meter-list a[data-ert]')) {
      const text = alerts.filter((x) => String(x.ert_id) === a.dataset.ert)
        .map((x) => NAMES[x.kind] ?? x.kind).join(', ');
      const old = a.querySelector('.alert-mark');
      if ((old?.title ?? '') === text) continue;
      old?.remove();
      if (text) {
        a.querySelector('.name')?.append(
          el('span', { class: 'badge alert-mark', title: text, 'aria-label': `alert: ${text}` }, '⚠'));
      }
    }
  };
  const refresh = async () => {
    try {
      alerts = (await getJson('/api/alerts')).alerts ?? [];
    } catch (e) {
      return; // the last known alerts stay up while the server cannot be read
    }
    $('alerts').replaceChildren(...alerts.map((a) => el('p', { class: 'message alert', data: { kind: a.kind } },
      el('strong', {}, `${NAMES[a.kind] ?? a.kind}: `), a.message,
      ` (since ${fmt.dateTime(fmt.parseLocal(a.since))})`)));
    $('alerts').hidden = alerts.length === 0;
    document.body.style.paddingBottom = alerts.length ? `${$('alerts').offsetHeight}px` : '';
    mark();
  };
  new MutationObserver(mark).observe($('meter-list'), { childList: true });
  refresh();
  setInterval(refresh, 30000);
}

async function start() {
  const wanted = route();
  const ert = ertOf(wanted.meter);
  if (Number.isSafeInteger(ert)) prefetch(dashboardPath(ert, wanted.period));
  const first = Promise.all([getJson('/api/health'), getJson('/api/meters'), getJson('/api/units'), loadCurrency()]);
  first.catch(() => {});
  const recent = getJson('/api/recent');
  recent.catch(() => {});
  fmt.warmUp();
  await documentReady;
  applyRoute();
  for (const id of ['daily-numbers', 'hourly-numbers'])
    $(id).addEventListener('toggle', () => { if ($(id).open) state.tables[id]?.(); });
  $('meter-picker').addEventListener('change', (e) => {
    if (e.target.value) location.hash = link(e.target.value, route().period);
  });
  applyTheme();
  matchMedia('(prefers-color-scheme: dark)').addEventListener('change', () => {
    applyTheme();
    const s = state.shown;
    if (s) renderDashboard(s.meter, s.period, s.dash);
  });
  window.addEventListener('hashchange', showDashboard);
  try {
    const [health, meters, kinds] = await first;
    $('host').textContent = `server ${health.host_id}`;
    state.meters = meters;
    units = kinds;
    rememberMeterCount();
  } catch (e) {
    message(`The server could not be read: ${e.message}`);
    document.body.dataset.state = 'error';
    return;
  }
  // The dashboard does not wait for the last reading of every meter in the list.
  await Promise.all([
    showDashboard(),
    loadLastReadings().catch(() => {}),
    recent.then((r) => {
      state.recent = r;
      for (const entry of [...r].reverse()) {
        const known = state.last.get(entry.ert_id);
        if (!known || known.timestamp <= entry.timestamp) state.last.set(entry.ert_id, entry);
      }
      renderRecent();
    }).catch(() => {}),
  ]);
  // Early answers are for the first view only; a later one must not show stale data.
  early.clear();
  setTimeout(poll, POLL_MS);
}

start();
documentReady.then(watchAlerts);

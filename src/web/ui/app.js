// The dashboard page: meter list, a meter's usage dashboard and the latest readings, all read
// from the server's JSON API, so the page and the mobile app show the same numbers.
import * as fmt from './format.js';
import { applyTheme, heatmap, usageChart } from './charts.js';

const PERIODS = { '7d': 7, '30d': 30, '90d': 90, '1yr': 365 };
const PERIOD_NAMES = { '7d': '7 days', '30d': '30 days', '90d': '90 days', '1yr': '1 year' };
const POLL_MS = 5000;
const SILENT_MS = 2 * 3600 * 1000;
// Each kind's unit and the factor from raw counter units to it, as the server scales its
// dashboard (GET /api/units); the scale is used only for the previous period, which the page
// works out from the daily ranges.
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
const state = { meters: [], last: new Map(), recent: [], charts: [], view: null, shown: null };

async function getJson(path) {
  const response = await fetch(path, { headers: { Accept: 'application/json' } });
  if (!response.ok) {
    let message = `${response.status} ${response.statusText}`;
    try { message = (await response.json()).error ?? message; } catch { /* not JSON */ }
    throw new Error(`${path}: ${message}`);
  }
  return response.json();
}

function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === 'class') node.className = v;
    else if (k === 'data') Object.assign(node.dataset, v);
    else if (k in node) node[k] = v;
    else node.setAttribute(k, v);
  }
  node.append(...children);
  return node;
}

function route() {
  const params = new URLSearchParams(location.hash.slice(1));
  const period = params.get('period');
  return { meter: params.get('meter'), period: period in PERIODS ? period : '7d' };
}

function link(meter, period) {
  return `#meter=${encodeURIComponent(meter)}&period=${period}`;
}

function ertOf(text) {
  const t = (text ?? '').trim();
  return /^0x[0-9a-f]+$/i.test(t) ? parseInt(t, 16) : /^\d+$/.test(t) ? Number(t) : NaN;
}

function findMeter(text) {
  if (text === null) return null;
  const id = ertOf(text);
  return state.meters.find((m) => m.ert_id === id) ?? null;
}

function dashboardPaths(ert, period) {
  return [`/api/meters/${ert}/dashboard?period=${period}`, `/api/meters/${ert}/daily?days=${2 * PERIODS[period]}`];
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

// ---- meter list ---------------------------------------------------------------------------

function renderMeters() {
  const { meter, period } = route();
  const chosen = findMeter(meter);
  const now = new Date();
  $('meters-empty').hidden = state.meters.length > 0;
  $('meter-list').replaceChildren(...state.meters.map((m) => {
    const last = state.last.get(m.ert_id);
    const when = last ? fmt.parseLocal(last.timestamp) : null;
    const silent = !when || now - when > SILENT_MS;
    const a = el('a', { href: link(m.ert_id, period), class: 'meter', data: { ert: String(m.ert_id) } },
      el('span', { class: 'name' }, m.name ?? `Meter ${m.ert_id}`,
        silent ? el('span', { class: 'badge silent', title: 'Nothing received for 2 hours or more' }, 'silent') : ''),
      el('span', { class: 'meta' }, `${m.kind ?? 'unknown'} · ${m.protocol ?? '–'} · ERT ${m.ert_id}`),
      el('span', { class: 'meta' },
        last ? `${fmt.number(last.consumption, 0)} · ${fmt.ago(when, now)}` : 'no readings'));
    if (chosen && chosen.ert_id === m.ert_id) a.setAttribute('aria-current', 'page');
    return el('li', {}, a);
  }));
}

// The latest reading of every meter; the list shows each as it comes.
async function loadLastReadings() {
  await Promise.all(state.meters.map(async (m) => {
    if (state.last.has(m.ert_id)) return;
    const [latest] = await getJson(`/api/meters/${m.ert_id}/readings?limit=1`);
    if (latest && !state.last.has(m.ert_id)) state.last.set(m.ert_id, latest);
  }));
  renderMeters();
}

async function loadMeters() {
  state.meters = await getJson('/api/meters');
  await loadLastReadings();
}

// ---- latest readings ----------------------------------------------------------------------

function renderRecent() {
  const chosen = findMeter(route().meter);
  const rows = state.recent.filter((r) => !chosen || r.ert_id === chosen.ert_id).slice(0, 10);
  $('recent-empty').hidden = rows.length > 0;
  $('recent').replaceChildren(...rows.map((r) => el('tr', {},
    el('td', {}, fmt.dateTime(fmt.parseLocal(r.timestamp))),
    el('td', {}, String(r.ert_id)),
    el('td', { class: 'num' }, fmt.number(r.consumption, 0)),
    el('td', {}, r.protocol ?? r.msg_type ?? ''))));
}

async function poll() {
  try {
    state.recent = await getJson('/api/recent');
    let unknown = false;
    // Newest first: the first entry of a meter is its latest.
    for (const r of [...state.recent].reverse()) {
      const known = state.last.get(r.ert_id);
      if (!known || known.timestamp <= r.timestamp) state.last.set(r.ert_id, r);
      if (!state.meters.some((m) => m.ert_id === r.ert_id)) unknown = true;
    }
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

function daysText(n) {
  return `${fmt.number(n, 0)} ${n === 1 ? 'day' : 'days'}`;
}

function sum(values) {
  return values.reduce((a, b) => a + (b ?? 0), 0);
}

// The usage of the period before the shown one, from the daily ranges of twice the period.
function previousPeriod(ranges, days, kind) {
  const cutoff = new Date();
  cutoff.setDate(cutoff.getDate() - days);
  const first = fmt.dayKey(cutoff);
  const before = ranges.filter((r) => r.day < first);
  const raw = sum(before.map((r) => r.max_consumption - r.min_consumption));
  return { usage: raw * kindOf(kind).scale, days: before.length };
}

function totalCard(title, value, unit, cost, note, key) {
  return el('div', { class: 'card', data: { total: key, value: String(value) } },
    el('h3', {}, title),
    el('p', { class: 'big' }, fmt.number(value, 3), el('small', {}, ` ${unit}`)),
    el('p', { class: 'meta' }, cost === null ? '' : `cost ${fmt.money(cost)}`),
    el('p', { class: 'meta' }, note));
}

function renderDashboard(meter, period, dash, ranges) {
  for (const c of state.charts) c.destroy();
  state.charts = [];
  const { unit } = kindOf(meter.kind);
  const days = PERIODS[period];
  const priced = dash.unit_cost !== null;
  const totals = dash.totals;
  const periodUsage = sum(dash.daily.map((d) => d.delta));
  const periodCost = priced ? sum(dash.daily.map((d) => d.cost)) : null;
  const { usage: previous, days: previousDays } = previousPeriod(ranges, days, meter.kind);
  const previousCost = priced ? previous * dash.unit_cost : null;
  // A change against a few days of readings (a meter heard only lately) would mislead.
  const comparable = previous > 0 && previousDays >= 0.9 * days;
  const change = comparable ? `change ${fmt.percent((periodUsage - previous) / previous)}`
    : previousDays === 0 ? 'no readings' : `only ${daysText(previousDays)} with readings`;

  $('dash-title').textContent = `${meter.name ?? `Meter ${meter.ert_id}`} (${meter.kind ?? 'unknown'})`;
  $('periods').replaceChildren(...Object.keys(PERIODS).map((p) => {
    const a = el('a', { href: link(meter.ert_id, p), class: 'period' }, p);
    a.setAttribute('aria-label', PERIOD_NAMES[p]);
    if (p === period) a.setAttribute('aria-current', 'true');
    return a;
  }));
  $('totals').replaceChildren(
    totalCard('Last 24 hours', totals.current, unit, priced ? totals.current_cost : null,
      `${fmt.number(totals.current_samples, 0)} readings`, 'current'),
    totalCard(`Last ${PERIOD_NAMES[period]}`, periodUsage, unit, periodCost,
      `${daysText(dash.daily.length)} with readings`, 'period'),
    totalCard(`Previous ${PERIOD_NAMES[period]}`, previous, unit, previousCost,
      change, 'previous'));

  const w = dash.current_weather;
  $('weather').hidden = !w;
  if (w) {
    $('weather').replaceChildren(el('p', {}, 'Now at this address: ',
      el('strong', {}, `${fmt.number(w.temp_f, 0)} °F`), ` ${w.condition ?? ''}`,
      w.humidity === null ? '' : ` · humidity ${fmt.number(w.humidity, 0)} %`,
      w.wind_mph === null ? '' : ` · wind ${fmt.number(w.wind_mph, 0)} mph`,
      el('span', { class: 'meta' }, ` (${fmt.dateTime(fmt.parseLocal(w.fetched_at))})`)));
  }

  const dayDates = dash.daily.map((d) => fmt.parseLocal(d.day));
  const hasTemps = dash.daily.some((d) => d.avg_temp_f !== null);
  const canvas = $('daily-chart');
  canvas.dataset.temperature = String(hasTemps);
  state.charts.push(usageChart(canvas, {
    labels: dayDates.map(fmt.shortDay),
    usage: dash.daily.map((d) => d.delta),
    cost: priced ? dash.daily.map((d) => d.cost) : null,
    temps: hasTemps ? dash.daily.map((d) => d.avg_temp_f) : null,
    unit,
    label: `Usage per day over the last ${PERIOD_NAMES[period]}: ${fmt.number(periodUsage, 3)} ${unit} in total` +
      (hasTemps ? ', with the average temperature of each day' : ''),
  }));

  $('hourly-panel').hidden = dash.hourly.length === 0;
  if (dash.hourly.length > 0) {
    // An hour with usage but no reading lies in a gap: its usage is estimated.
    const estimated = dash.hourly.map((h) => h.samples === 0);
    const estimatedHours = estimated.filter(Boolean).length;
    $('hourly-note').hidden = estimatedHours === 0;
    $('hourly-note').textContent = estimatedHours === 0 ? ''
      : `${estimatedHours} ${estimatedHours === 1 ? 'hour' : 'hours'} estimated (muted bars): no readings came then, so the usage between the readings around them is spread evenly over that time.`;
    state.charts.push(usageChart($('hourly-chart'), {
      labels: dash.hourly.map((h) => fmt.dayHour(fmt.parseLocal(h.hour))),
      usage: dash.hourly.map((h) => h.delta),
      cost: priced ? dash.hourly.map((h) => h.cost) : null,
      temps: null,
      unit,
      estimated,
      label: `Usage per hour over the last ${PERIOD_NAMES[period]}` +
        (estimatedHours ? `, ${estimatedHours} of the hours estimated` : ''),
    }));
  }

  heatmap($('heatmap'), dash.heatmap, unit);
  $('peaks').replaceChildren(...(dash.peaks.length ? dash.peaks.map((p) => el('li', {},
    el('span', {}, fmt.dateTime(fmt.parseLocal(p.hour))),
    el('span', { class: 'num' }, `${fmt.number(p.delta, 3)} ${unit}${p.cost === null ? '' : ` · ${fmt.money(p.cost)}`}`)))
    : [el('li', { class: 'note' }, 'No usage in this period.')]));
}

async function showDashboard() {
  const { meter: wanted, period } = route();
  renderMeters();
  renderRecent();
  const meter = findMeter(wanted);
  $('intro').hidden = wanted !== null;
  if (wanted === null) {
    $('dashboard').hidden = true;
    message('');
    state.shown = null;
    document.body.dataset.state = 'ready';
    return;
  }
  if (!meter) {
    $('dashboard').hidden = true;
    state.shown = null;
    message(`No meter with ERT id ${wanted} is stored on this server. Choose one from the list.`);
    document.body.dataset.state = 'missing';
    return;
  }
  message('');
  const view = `${meter.ert_id}/${period}`;
  state.view = view;
  document.body.dataset.state = 'loading';
  document.title = `${meter.name ?? meter.ert_id} · ${PERIOD_NAMES[period]} · Quillaby`;
  try {
    const [dash, ranges] = await Promise.all(dashboardPaths(meter.ert_id, period).map(getJsonOnce));
    if (state.view !== view) return; // a newer choice is on its way
    state.shown = { meter, period, dash, ranges };
    $('dashboard').hidden = false;
    renderDashboard(meter, period, dash, ranges);
    document.body.dataset.state = 'ready';
    // How long the first view took, for the browser's performance tools and the benchmark.
    if (performance.getEntriesByName('quillaby-ready').length === 0) performance.mark('quillaby-ready');
  } catch (e) {
    if (state.view !== view) return;
    message(`The dashboard could not be loaded: ${e.message}`);
    document.body.dataset.state = 'error';
  }
}

// ---- alerts --------------------------------------------------------------------------------

// The alerts standing on the server (GET /api/alerts, evaluated there every minute): a banner
// each above the dashboard and a mark beside each meter concerned, put back whenever the list
// is drawn again.
function watchAlerts() {
  const NAMES = { leak: 'Leak', silent: 'Not heard', high_usage: 'High usage', radio: 'Radio down' };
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
    mark();
  };
  new MutationObserver(mark).observe($('meter-list'), { childList: true });
  refresh();
  setInterval(refresh, 30000);
}

async function start() {
  const wanted = route();
  const ert = ertOf(wanted.meter);
  if (Number.isSafeInteger(ert)) dashboardPaths(ert, wanted.period).forEach(prefetch);
  const first = Promise.all([getJson('/api/health'), getJson('/api/meters'), getJson('/api/units')]);
  first.catch(() => {});
  await documentReady;
  applyTheme();
  matchMedia('(prefers-color-scheme: dark)').addEventListener('change', () => {
    applyTheme();
    const s = state.shown;
    if (s) renderDashboard(s.meter, s.period, s.dash, s.ranges);
  });
  window.addEventListener('hashchange', showDashboard);
  try {
    const [health, meters, kinds] = await first;
    $('host').textContent = `server ${health.host_id}`;
    state.meters = meters;
    units = kinds;
  } catch (e) {
    message(`The server could not be read: ${e.message}`);
    document.body.dataset.state = 'error';
    return;
  }
  // The dashboard does not wait for the last reading of every meter in the list.
  await Promise.all([showDashboard(), loadLastReadings().catch(() => {})]);
  // Early answers are for the first view only; a later one must not show stale data.
  early.clear();
  poll();
}

start();
documentReady.then(watchAlerts);

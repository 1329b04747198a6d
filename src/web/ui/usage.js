// A meter's usage dashboard for a period: totals, daily or weekly bars, hours, heatmap and
// peaks, drawn in parts so that the page stays responsive.
import { apiUrl, getJson } from './api.js';
import * as fmt from './format.js';
import { dataTable, heatmap, usageChart } from './charts.js';
import { el } from './dom.js';
import { renderMeters } from './meters.js';
import {
  $, PERIOD_NAMES, PERIODS, applyRoute, dashboardPath, findMeter, getJsonOnce, kindOf, meterName, problem, route,
  state,
} from './page.js';
import { renderRecent } from './recent.js';

// Periods longer than this are drawn as weekly bars: a year of daily bars is more than a
// phone's width can show and costs the most drawing time.
const WEEKLY_FROM_DAYS = 180;

export function message(text) {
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

// The export of the days the period shows, as dates of the server's clock: from the day the
// period starts (the previous period ends there) to today, the server's default end.
function setDownloads(meter, dash) {
  const from = dash.previous_period?.end?.slice(0, 10);
  for (const every of ['day', 'hour', 'reading']) {
    const query = new URLSearchParams({ every, ...(from ? { from } : {}) });
    $(`csv-${every}`).href = apiUrl(`/api/meters/${meter.ert_id}/export.csv?${query}`);
  }
}

// Resolves true once the whole view is drawn; false when a newer drawing took over.
export async function renderDashboard(meter, period, dash) {
  setDownloads(meter, dash);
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

export async function showDashboard() {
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
    message(`The dashboard could not be loaded: ${problem(e)}`);
    document.body.dataset.state = 'error';
  }
}

// The owner's currency for costs; before the server keeps one (the route answers 404) costs
// are plain numbers.
export async function loadCurrency() {
  try {
    fmt.setCurrency((await getJson('/api/settings/unit_costs')).currency ?? null);
  } catch (e) {
    if (e.status !== 404) throw e;
    fmt.setCurrency(null);
  }
}

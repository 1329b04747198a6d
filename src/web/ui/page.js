// What the parts of the dashboard page share: the address's meter and period, the meters
// and readings known so far, and the units each kind reads in.
import { ApiError, getJson } from './api.js';
import * as fmt from './format.js';
import { el } from './dom.js';

export const PERIODS = { '7d': 7, '30d': 30, '90d': 90, '1yr': 365 };
export const PERIOD_NAMES = { '7d': '7 days', '30d': '30 days', '90d': '90 days', '1yr': '1 year' };
// Each kind's unit and the factor from raw counter units to it (GET /api/units), from the one
// table the server's dashboard and MQTT use.
let units = {};
export function setUnits(table) {
  units = table;
}
export const kindOf = (kind) => {
  const known = units[kind] ?? units.unknown;
  return { unit: known?.unit ?? 'units', scale: known?.scale ?? 1 };
};

export const $ = (id) => document.getElementById(id);
// The page starts as soon as its modules have loaded, to ask for the data while the chart library is
// still loading; the page's elements and the library are there once the document is parsed.
// ("interactive" comes before the deferred library has run; DOMContentLoaded after it.)
export const documentReady = new Promise((resolve) => {
  if (document.readyState === 'complete' || (document.readyState === 'interactive' && window.Chart)) resolve();
  else document.addEventListener('DOMContentLoaded', resolve, { once: true });
});
// last: ERT id -> latest reading, or null once the server has said the meter has none.
export const state = { meters: null, last: new Map(), recent: null, charts: [], view: null, shown: null, tables: {} };

export const skeleton = (wide = false) => el('span', { class: wide ? 'sk wide' : 'sk' });

export function route() {
  const params = new URLSearchParams(location.hash.slice(1));
  const period = params.get('period');
  const meter = params.get('meter');
  return { meter: meter === '' ? null : meter, period: period in PERIODS ? period : '7d' };
}

export function link(meter, period) {
  return `#meter=${encodeURIComponent(meter)}&period=${period}`;
}

export function ertOf(text) {
  const t = (text ?? '').trim();
  return /^0x[0-9a-f]+$/i.test(t) ? parseInt(t, 16) : /^\d+$/.test(t) ? Number(t) : NaN;
}

export function findMeter(text) {
  if (text === null || !state.meters) return null;
  const id = ertOf(text);
  return state.meters.find((m) => m.ert_id === id) ?? null;
}

export const meterName = (m) => (m.name ? m.name : `Meter ${m.ert_id}`);

// The dashboard with the two additions the page needs: the previous period's total (one
// figure, rather than the daily ranges of twice the period) and the address's label.
export function dashboardPath(ert, period) {
  return `/api/meters/${ert}/dashboard?period=${period}&with=previous,address`;
}

// Answers asked for before the page needed them, by path: for the first view only, a later
// one must not show stale data.
const early = new Map();

// Starts a request now for a later getJsonOnce of the same path.
export function prefetch(path) {
  const answer = getJson(path);
  answer.catch(() => {}); // reported by whoever uses it
  early.set(path, answer);
}

export function getJsonOnce(path) {
  const answer = early.get(path);
  early.delete(path);
  return answer ?? getJson(path);
}

export function forgetEarlyAnswers() {
  early.clear();
}

// What went wrong, for a line on the page.
export const problem = (e) => (e instanceof ApiError ? `${e.path}: ${e.message}` : e.message);

// A raw counter value in the kind's unit: "13,564.021 kWh".
export function reading(consumption, kind) {
  const { unit, scale } = kindOf(kind);
  const digits = Math.max(0, Math.round(-Math.log10(scale)));
  return `${fmt.number(consumption * scale, digits)} ${unit}`;
}

// The layout follows the address before any data is in (the page's inline script does the
// same before the first paint).
export function applyRoute() {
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

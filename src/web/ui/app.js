// The dashboard page: meter list, a meter's usage dashboard and the latest readings, all read
// from the server's JSON API, so the page and the mobile app show the same numbers. Nothing
// is claimed before the server has said it: until an answer is in, its place holds a
// placeholder of the same size (so nothing moves when it comes), never a guess such as
// "no readings".
import { getJson } from './api.js';
import * as fmt from './format.js';
import { applyTheme } from './charts.js';
import { watchAlerts } from './alerts.js';
import { loadCurrency, message, renderDashboard, showDashboard } from './usage.js';
import { loadLastReadings, loadMeters, renderMeters, rememberMeterCount } from './meters.js';
import {
  $, applyRoute, dashboardPath, documentReady, ertOf, findMeter, forgetEarlyAnswers, link, prefetch, problem, route,
  setUnits, state,
} from './page.js';
import { renderRecent, takeRecent } from './recent.js';

const POLL_MS = 5000;

async function poll() {
  try {
    if (takeRecent(await getJson('/api/recent'))) await loadMeters();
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
    setUnits(kinds);
    rememberMeterCount();
  } catch (e) {
    message(`The server could not be read: ${problem(e)}`);
    document.body.dataset.state = 'error';
    return;
  }
  // The dashboard does not wait for the last reading of every meter in the list.
  await Promise.all([
    showDashboard(),
    loadLastReadings().catch(() => {}),
    recent.then((r) => {
      takeRecent(r);
      renderRecent();
    }).catch(() => {}),
  ]);
  forgetEarlyAnswers();
  setTimeout(poll, POLL_MS);
}

start();
documentReady.then(watchAlerts);

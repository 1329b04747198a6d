// The owner's settings page: sign in, then find the own meter, name and sort out the meters
// heard, see how well they are heard, set prices, addresses, remote access and the NetIDM
// list, all through the server's JSON API.
import { ApiError, fetchApi, request as api, session } from './api.js';
import { number } from './format.js';
import { el } from './dom.js';
import { loadBackups, wireBackups } from './backups.js';
import { wireFindMeter } from './find_meter.js';
import { labelPrices, loadHousehold, wireHousehold } from './household.js';
import { wireSetup } from './setup.js';
import { loadReceivers } from './receivers.js';
import { renderReception } from './reception.js';
import { signalBars } from './signal.js';

const POLL_MS = 5000;
const RECEIVERS_POLL_MS = 30000;
const KINDS = ['electric', 'gas', 'water', 'unknown'];
const $ = (id) => document.getElementById(id);
const state = { meters: [], addresses: [], poll: null, receiversPoll: null, units: {} };

// A raw counter in its kind's unit, as the dashboard shows it ("7,225.09 kWh").
function readingText(raw, kind) {
  if (raw == null) return '—';
  const known = state.units[kind] ?? state.units.unknown;
  const scale = known?.scale ?? 1;
  const digits = Math.max(0, Math.round(-Math.log10(scale)));
  return `${number(raw * scale, digits)} ${known?.unit ?? 'units'}`;
}

function say(text) {
  $('error').hidden = true;
  $('status').textContent = text;
}

function fail(error, signingIn = false) {
  if (!signingIn && error instanceof ApiError && error.status === 401) {
    showSignIn();
    return;
  }
  $('error').textContent = error.message;
  $('error').hidden = false;
}

// Runs a write, reports its outcome, and keeps the page usable whatever happens.
async function act(done, work, signingIn = false) {
  try {
    await work();
    say(done);
  } catch (error) {
    fail(error, signingIn);
  }
}

function showSignIn() {
  clearInterval(state.poll);
  clearInterval(state.receiversPoll);
  $('owner').hidden = true;
  $('sign-in').hidden = false;
  document.body.dataset.state = 'signed-out';
  $('password').focus();
}

function numberOrNull(text) {
  return text.trim() === '' ? null : Number(text);
}

function addressOptions(selected) {
  const options = [el('option', { value: '', textContent: 'none', selected: selected == null })];
  for (const a of state.addresses) {
    options.push(el('option', { value: String(a.id), textContent: a.label, selected: a.id === selected }));
  }
  return options;
}

function meterRow(m) {
  const id = `m${m.ert_id}`;
  const name = el('input', { type: 'text', id: `${id}-name`, value: m.name, maxLength: 64, 'aria-label': `Name of meter ${m.ert_id}` });
  const kind = el('select', { id: `${id}-kind`, 'aria-label': `Kind of meter ${m.ert_id}` },
    ...KINDS.map((k) => el('option', { value: k, textContent: k, selected: k === m.kind })));
  const address = el('select', { id: `${id}-address`, 'aria-label': `Address of meter ${m.ert_id}` },
    ...addressOptions(m.address_id));
  const hidden = el('input', { type: 'checkbox', id: `${id}-hidden`, checked: m.hidden, 'aria-label': `Hide meter ${m.ert_id}` });
  const save = el('button', { type: 'button', textContent: 'Save', 'aria-label': `Save meter ${m.ert_id}` });
  save.addEventListener('click', () => act(`Meter ${m.ert_id} saved.`, async () => {
    const updated = await api('PATCH', `/api/meters/${m.ert_id}`, {
      name: name.value.trim(), kind: kind.value, hidden: hidden.checked,
      address_id: address.value === '' ? null : Number(address.value),
    });
    Object.assign(m, updated);
    row.classList.toggle('is-hidden', m.hidden);
  }));
  const latest = el('td', { class: 'num', data: { latest: String(m.ert_id) } }, readingText(m.last_consumption, m.kind));
  const signal = el('td', { data: { signal: String(m.ert_id) } }, signalBars(m.signal_median_db));
  const row = el('tr', { class: m.hidden ? 'is-hidden' : '', data: { ert: String(m.ert_id) } },
    el('th', { scope: 'row' }, String(m.ert_id)), el('td', {}, name), el('td', {}, kind), el('td', {}, address),
    el('td', {}, hidden), el('td', { class: 'num' }, String(m.heard_7d)), signal, latest, el('td', {}, save));
  return row;
}

function filterMeters() {
  const wanted = $('search').value.replace(/\D/g, '');
  for (const row of $('meters').rows) row.hidden = wanted !== '' && !row.dataset.ert.includes(wanted);
}

async function loadMeters() {
  const [meters, units] = await Promise.all([api('GET', '/api/meters?hidden=1'), api('GET', '/api/units')]);
  state.units = units;
  // The household's first, then the most often heard: the dashboard's order too.
  meters.sort((a, b) => Number(b.household) - Number(a.household) || b.heard_7d - a.heard_7d || a.ert_id - b.ert_id);
  state.meters = meters;
  $('meters').replaceChildren(...meters.map(meterRow));
  filterMeters();
  renderReception(meters);
}

// Hides every meter that is not the household's (named, linked to an address or listed), after
// the owner has confirmed how many that is.
async function hideOthers() {
  const others = state.meters.filter((m) => !m.household && !m.hidden);
  if (others.length === 0) {
    say('Every meter shown is the household\'s: nothing to hide.');
    return;
  }
  const kept = state.meters.filter((m) => m.household).length;
  const question = `Hide ${others.length} ${others.length === 1 ? 'meter' : 'meters'} that ${others.length === 1 ? 'is' : 'are'} not `
    + `the household's, keeping ${kept} (named, linked to an address or listed for MQTT)? Their readings are kept; `
    + 'a hidden meter can be shown again with its "Hidden" box.';
  if (!window.confirm(question)) return;
  await act(`${others.length} ${others.length === 1 ? 'meter' : 'meters'} hidden.`, async () => {
    for (const m of others) await api('PATCH', `/api/meters/${m.ert_id}`, { hidden: true });
    await loadMeters();
  });
}

// Brings a meter's row in "My meters" into view, alone.
function showMeter(ert) {
  $('search').value = String(ert);
  filterMeters();
  $('meters-title').scrollIntoView();
  $(`m${ert}-name`)?.focus();
}

// Only the latest readings change while the owner edits the rows.
async function refreshLatest() {
  try {
    const meters = await api('GET', '/api/meters?hidden=1');
    for (const m of meters) {
      const cell = document.querySelector(`[data-latest="${m.ert_id}"]`);
      if (cell && m.last_consumption != null) cell.textContent = readingText(m.last_consumption, m.kind);
      document.querySelector(`[data-signal="${m.ert_id}"]`)?.replaceChildren(signalBars(m.signal_median_db));
    }
    renderReception(meters);
  } catch (error) {
    fail(error);
  }
}

async function loadPrices() {
  const [costs, units] = await Promise.all([api('GET', '/api/settings/unit_costs'), api('GET', '/api/units')]);
  labelPrices(units);
  for (const kind of ['electric', 'gas', 'water']) $(`price-${kind}`).value = costs[kind] ?? '';
  $('currency').value = costs.currency ?? '';
}

async function loadAddresses() {
  state.addresses = await api('GET', '/api/addresses');
  $('addresses').replaceChildren(...state.addresses.map((a) => {
    const remove = el('button', { type: 'button', class: 'quiet', textContent: 'Remove', 'aria-label': `Remove address ${a.label}` });
    remove.addEventListener('click', () => act(`Address ${a.label} removed.`, async () => {
      await api('DELETE', `/api/addresses/${a.id}`);
      await loadAddresses();
      await loadMeters();
    }));
    const where = [a.street, a.city, a.state, a.zip].filter(Boolean).join(', ');
    const coords = a.lat == null ? 'no coordinates: no weather' : `${a.lat}, ${a.lng}`;
    return el('li', {}, `${a.label}${where ? ` — ${where}` : ''} (${coords}) `, remove);
  }));
}

async function loadRemote() {
  const remote = await api('GET', '/api/settings/remote_access');
  for (const radio of document.querySelectorAll('input[name=remote]')) radio.checked = radio.value === remote.mode;
  $('tunnel-sign-in').checked = remote.tunnel_sign_in === true;
  const link = $('viewer-url');
  link.hidden = !remote.url;
  $('viewer-none').hidden = Boolean(remote.url);
  $('viewer-qr').hidden = !remote.url;
  if (remote.url) {
    link.href = remote.url;
    link.textContent = remote.url;
    // Fetched with the session (an image element would go without it) and shown from memory;
    // the link above is what counts, the picture is a convenience.
    try {
      const svg = await (await fetchApi('GET', '/api/settings/remote_access/qr.svg')).text();
      $('viewer-qr').src = `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;
    } catch {
      $('viewer-qr').hidden = true;
    }
  }
}

async function loadNetIdm() {
  $('netidm').value = (await api('GET', '/api/settings/netidm_meters')).join(', ');
}

async function showOwner() {
  $('sign-in').hidden = true;
  $('owner').hidden = false;
  await loadAddresses();
  await Promise.all([loadMeters().then(() => loadHousehold(state.meters)), loadPrices(), loadRemote(), loadNetIdm(),
    loadBackups(), loadReceivers(act)]);
  clearInterval(state.poll);
  state.poll = setInterval(refreshLatest, POLL_MS);
  clearInterval(state.receiversPoll);
  state.receiversPoll = setInterval(() => loadReceivers(act).catch(fail), RECEIVERS_POLL_MS);
  document.body.dataset.state = 'ready';
}

function wire() {
  wireBackups(act);
  wireSetup(act, showOwner);
  wireHousehold(act, () => state.meters, loadPrices);
  $('sign-in-form').addEventListener('submit', (event) => {
    event.preventDefault();
    act('Signed in.', async () => {
      const { token } = await api('POST', '/api/session', { password: $('password').value });
      session.keep(token);
      $('password').value = '';
      await showOwner();
      $('main').focus();
    }, true);
  });
  $('sign-out').addEventListener('click', () => act('Signed out.', async () => {
    await api('DELETE', '/api/session');
    session.forget();
    showSignIn();
  }));
  $('search').addEventListener('input', filterMeters);
  $('hide-others').addEventListener('click', () => hideOthers());
  wireFindMeter({ fail, show: showMeter });
  $('prices-form').addEventListener('submit', (event) => {
    event.preventDefault();
    act('Prices saved.', async () => {
      const currency = $('currency').value.trim();
      await api('PUT', '/api/settings/unit_costs', {
        electric: numberOrNull($('price-electric').value), gas: numberOrNull($('price-gas').value),
        water: numberOrNull($('price-water').value), currency: currency === '' ? null : currency,
      });
    });
  });
  $('address-form').addEventListener('submit', (event) => {
    event.preventDefault();
    act('Address added.', async () => {
      await api('POST', '/api/addresses', {
        label: $('addr-label').value.trim(), street: $('addr-street').value.trim(), city: $('addr-city').value.trim(),
        state: $('addr-state').value.trim(), zip: $('addr-zip').value.trim(),
        lat: numberOrNull($('addr-lat').value), lng: numberOrNull($('addr-lng').value),
      });
      $('address-form').reset();
      await loadAddresses();
      await loadMeters();
    });
  });
  $('locate').addEventListener('click', () => act('Location filled in from this server\'s IP address.', async () => {
    const place = await api('GET', '/api/location');
    $('addr-label').value ||= 'Server Location';
    $('addr-city').value = place.city;
    $('addr-state').value = place.state;
    $('addr-lat').value = place.lat;
    $('addr-lng').value = place.lng;
  }));
  for (const radio of document.querySelectorAll('input[name=remote]')) {
    radio.addEventListener('change', () => act('Remote access saved.', async () => {
      await api('PUT', '/api/settings/remote_access', { mode: radio.value });
      await loadRemote();
    }));
  }
  $('tunnel-sign-in').addEventListener('change', (event) => act(
    event.target.checked ? 'Sign-in through the tunnel is allowed.' : 'Sign-in through the tunnel is off.',
    async () => {
      await api('PUT', '/api/settings/remote_access', { tunnel_sign_in: event.target.checked });
      await loadRemote();
    }));
  $('new-key').addEventListener('click', () => act('A new viewer link was made.', async () => {
    await api('POST', '/api/settings/remote_access/key');
    await loadRemote();
  }));
  $('netidm-form').addEventListener('submit', (event) => {
    event.preventDefault();
    act('NetIDM list saved.', async () => {
      const ids = $('netidm').value.split(',').map((s) => s.trim()).filter(Boolean).map(Number);
      await api('PUT', '/api/settings/netidm_meters', ids);
      await loadNetIdm();
    });
  });
}

async function start() {
  wire();
  try {
    const signIn = await api('GET', '/api/session');
    if (!signIn.password_set) {
      $('no-password').hidden = false;
      document.body.dataset.state = 'no-password';
      $('setup-code').focus();
    } else if (!signIn.signed_in) {
      session.forget();
      showSignIn();
    } else {
      await showOwner();
    }
  } catch (error) {
    fail(error);
    document.body.dataset.state = 'error';
  }
}

start();

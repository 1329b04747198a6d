// The settings page's household card: the water unit, the MQTT broker for Home Assistant (its
// password and the alert webhook's address are written, never shown back), the meters to
// publish as ticks, the alerts' silent hours and the weather service's contact. A setting the
// server's environment makes wins over the page's: its field is then only shown, with the
// variable that sets it.
import { request as api } from './api.js';
import { el } from './dom.js';

const $ = (id) => document.getElementById(id);
const SECRETS = ['mqtt_password', 'alert_url'];
const PLAIN = ['water_unit', 'mqtt_url', 'mqtt_user', 'mqtt_prefix', 'alert_silent_hours', 'contact_email'];
const state = { settings: null };

function noteFor(name, variable) {
  const id = `hh-${name}-env`;
  let note = $(id);
  if (!note) {
    note = el('p', { id, class: 'note set-span' });
    const field = $(`hh-${name}`);
    (field.closest('span') ?? field).after(note);
  }
  note.hidden = !variable;
  note.textContent = variable ? `Set by ${variable} in the server's environment, which wins over this field.` : '';
}

function meterTicks(meters, listed, locked) {
  // The household's meters first, then the most often heard; the neighbours' hidden ones not.
  const shown = meters.filter((m) => !m.hidden);
  $('hh-meter-ticks').replaceChildren(...shown.map((m) => el('label', { class: 'inline' },
    el('input', { type: 'checkbox', value: String(m.ert_id), checked: listed.includes(m.ert_id), disabled: locked,
      'aria-label': `Publish meter ${m.ert_id}` }),
    ` ${m.name === `Meter ${m.ert_id}` ? m.ert_id : `${m.name} (${m.ert_id})`}`)));
}

function show(settings, meters) {
  state.settings = settings;
  for (const name of PLAIN) {
    const s = settings[name];
    const field = $(`hh-${name}`);
    if (name === 'water_unit') {
      const unit = s.value ?? 'gal';
      if (![...field.options].some((o) => o.value === unit)) field.append(el('option', { value: unit, textContent: unit }));
      field.value = unit;
    } else {
      field.value = s.value ?? '';
    }
    field.disabled = Boolean(s.environment);
    noteFor(name, s.environment);
  }
  for (const name of SECRETS) {
    const s = settings[name];
    const field = $(`hh-${name}`);
    field.value = '';
    field.placeholder = s.set ? 'stored (not shown); type a new one to replace it' : (name === 'alert_url' ? 'https://' : '');
    field.disabled = Boolean(s.environment);
    $(`hh-${name}-clear`).checked = false;
    $(`hh-${name}-clear`).disabled = !s.set || Boolean(s.environment);
    noteFor(name, s.environment);
  }
  meterTicks(meters, settings.mqtt_meters.value ?? [], Boolean(settings.mqtt_meters.environment));
  noteFor('mqtt_meters', settings.mqtt_meters.environment);
}

export async function loadHousehold(meters) {
  show(await api('GET', '/api/settings/household'), meters);
}

// What changed on the form, as the server takes it.
function changes() {
  const body = {};
  for (const name of PLAIN) {
    const field = $(`hh-${name}`);
    if (field.disabled) continue;
    const text = field.value.trim();
    body[name] = text === '' ? null : name === 'alert_silent_hours' ? Number(text) : text;
  }
  for (const name of SECRETS) {
    const field = $(`hh-${name}`);
    if (field.disabled) continue;
    if ($(`hh-${name}-clear`).checked) body[name] = null;
    else if (field.value !== '') body[name] = field.value;
  }
  if (!state.settings?.mqtt_meters.environment) {
    body.mqtt_meters = [...document.querySelectorAll('#hh-meter-ticks input:checked')].map((i) => Number(i.value));
  }
  return body;
}

// act(done, work): the settings page's way to run a write and report it; meters(): the
// meters as the page lists them; saved(): what else the page redraws (the prices' units).
export function wireHousehold(act, meters, saved) {
  $('household-form').addEventListener('submit', (event) => {
    event.preventDefault();
    act('Settings saved; they take effect now.', async () => {
      show(await api('PUT', '/api/settings/household', changes()), meters());
      await saved();
    });
  });
}

// "Gas, per CCF": the prices name the unit each kind counts in.
export function labelPrices(units) {
  const names = { electric: 'Electricity', gas: 'Gas', water: 'Water' };
  for (const [kind, name] of Object.entries(names)) {
    const label = document.querySelector(`label[for=price-${kind}]`);
    if (label && units[kind]?.unit) label.textContent = `${name}, per ${units[kind].unit}`;
  }
}

// Number, date and time texts in the browser's locale, and times on the server's clock.

// One formatter for every number: making one costs milliseconds (the locale's data is loaded
// then), so fewer digits are had by rounding first. It keeps up to three decimals and shows
// no trailing zeros, so a value rounded to fewer digits prints exactly as with a formatter of
// its own.
let numberFormat = null;
const MAX_DIGITS = 3;

export function number(value, digits = 2) {
  if (value === null || value === undefined || !Number.isFinite(value)) return '–';
  numberFormat ??= new Intl.NumberFormat(undefined, { maximumFractionDigits: MAX_DIGITS });
  if (digits < MAX_DIGITS) {
    const scale = 10 ** digits;
    value = Math.round(value * scale) / scale || 0; // no "-0"
  }
  return numberFormat.format(value);
}

// A cost in the owner's currency when the server names one (an ISO code such as "USD"
// gives the locale's own form, any other text is written before the number); without one,
// a plain number, since guessing a currency would be worse than none.
let currency = null;
const moneyFormats = new Map();
export function setCurrency(code) {
  currency = typeof code === 'string' && code.trim() ? code.trim() : null;
}
export function money(value) {
  if (value === null || value === undefined || !Number.isFinite(value)) return '–';
  const key = currency ?? '';
  let f = moneyFormats.get(key);
  if (!f) {
    const plain = { minimumFractionDigits: 2, maximumFractionDigits: 2 };
    try {
      f = currency && /^[A-Za-z]{3}$/.test(currency)
        ? new Intl.NumberFormat(undefined, { ...plain, style: 'currency', currency: currency.toUpperCase() })
        : new Intl.NumberFormat(undefined, plain);
    } catch {
      f = new Intl.NumberFormat(undefined, plain);
    }
    moneyFormats.set(key, f);
  }
  const text = f.format(value);
  return currency && !/^[A-Za-z]{3}$/.test(currency) ? `${currency} ${text}` : text;
}

// A usage figure with about four significant digits, so that it fits a narrow card.
export function amount(value) {
  if (value === null || value === undefined || !Number.isFinite(value)) return '–';
  const a = Math.abs(value);
  return number(value, a >= 1000 ? 0 : a >= 100 ? 1 : a >= 10 ? 2 : 3);
}

let percentFormat = null;
export function percent(value) {
  percentFormat ??= new Intl.NumberFormat(undefined, { style: 'percent', maximumFractionDigits: 0, signDisplay: 'exceptZero' });
  return percentFormat.format(value);
}

// Every time the server writes is its own local time without a zone ("2024-05-01T13:45:07.123456",
// hour keys "2024-05-01T13:00:00", day keys "2024-05-01"), and its days begin at its own
// midnight. The page may run in another zone (a browser abroad through the tunnel, a server
// left on UTC), so every time here is a true instant, read and shown in the server's zone:
// by its IANA name when the browser knows it, else by the fixed offset the server gave,
// else (before the server has said) the browser's own.
let zone = null;
let fixedOffset = null; // milliseconds
let partsFormat = null;
const offsets = new Map(); // quarter hour since the epoch -> offset: zones change on quarters
const QUARTER = 900000;

// clock: the answer of GET /api/clock.
export function setServerClock(clock) {
  zone = null;
  fixedOffset = null;
  partsFormat = null;
  offsets.clear();
  if (typeof clock?.time_zone === 'string' && clock.time_zone) {
    try {
      partsFormat = new Intl.DateTimeFormat('en-US', {
        timeZone: clock.time_zone, hourCycle: 'h23', year: 'numeric', month: 'numeric', day: 'numeric',
        hour: 'numeric', minute: 'numeric', second: 'numeric',
      });
      zone = clock.time_zone;
    } catch { /* a name this browser does not know */ }
  }
  if (zone === null && Number.isFinite(clock?.utc_offset)) fixedOffset = clock.utc_offset * 1000;
}

// How far the server's clock is ahead of UTC at an instant, in milliseconds.
function offsetAt(ms) {
  if (zone === null) return fixedOffset ?? -new Date(ms).getTimezoneOffset() * 60000;
  const quarter = Math.floor(ms / QUARTER);
  let offset = offsets.get(quarter);
  if (offset === undefined) {
    const p = {};
    for (const { type, value } of partsFormat.formatToParts(new Date(quarter * QUARTER))) p[type] = value;
    offset = Date.UTC(+p.year, +p.month - 1, +p.day, +p.hour % 24, +p.minute, +p.second) - quarter * QUARTER;
    offsets.set(quarter, offset);
  }
  return offset;
}

// The server's wall clock at an instant, as a Date whose UTC fields are that clock's.
const wall = (date) => new Date(date.getTime() + offsetAt(date.getTime()));
// The instant at which the server's clock shows the UTC fields of `w`. A clock time that a
// daylight-saving change repeats is its first; one that it skips (which the server never
// writes) lands next to the gap.
function instantOf(w) {
  const ms = w.getTime();
  let t = ms - offsetAt(ms);
  const offset = offsetAt(t);
  if (ms - offset !== t) t = ms - offset;
  return new Date(t);
}

// The zone the times are shown in, when it is not the browser's; null when it is.
export function serverZoneNote() {
  const browser = Intl.DateTimeFormat().resolvedOptions().timeZone;
  if (zone !== null) {
    const now = Date.now();
    if (zone === browser || offsetAt(now) === -new Date(now).getTimezoneOffset() * 60000 &&
        offsetAt(now + 182 * 86400000) === -new Date(now + 182 * 86400000).getTimezoneOffset() * 60000) return null;
    return `times are the server's (${zone})`;
  }
  if (fixedOffset === null || fixedOffset === -new Date().getTimezoneOffset() * 60000) return null;
  const minutes = Math.abs(fixedOffset) / 60000;
  const hhmm = `${String(Math.floor(minutes / 60)).padStart(2, '0')}:${String(minutes % 60).padStart(2, '0')}`;
  return `times are the server's (UTC${fixedOffset < 0 ? '−' : '+'}${hhmm})`;
}

export function parseLocal(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,6}))?)?)?$/.exec(text ?? '');
  if (!m) return null;
  const ms = m[7] ? Math.floor(Number(m[7].padEnd(6, '0')) / 1000) : 0;
  const w = new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +(m[4] ?? 0), +(m[5] ?? 0), +(m[6] ?? 0), ms));
  if (+m[1] < 100) w.setUTCFullYear(+m[1]); // Date.UTC reads 0-99 as 1900-1999
  return instantOf(w);
}

// "2024-05-01": the server's date of an instant, as it keys its days.
export function dayKey(date) {
  return wall(date).toISOString().slice(0, 10);
}
// The server's year of an instant.
export function year(date) {
  return wall(date).getUTCFullYear();
}
// The start of a period of `days` days that ends now: the same clock time, `days` dates
// earlier on the server's calendar (23 or 25 hours make a day across a daylight-saving change).
export function periodStart(days, now = new Date()) {
  const w = wall(now);
  w.setUTCDate(w.getUTCDate() - days);
  return instantOf(w);
}
// The start of the server's hour that holds an instant.
export function hourStart(date) {
  const w = wall(date);
  w.setUTCMinutes(0, 0, 0);
  return instantOf(w);
}

// Formatters are made when first used: making one costs far more than using it, and the page
// needs only some of them before its first view is drawn. They show the server's wall clock.
const lazyDateFormat = (options) => {
  let f = null;
  return {
    format: (date) => (f ??= new Intl.DateTimeFormat(undefined, { ...options, timeZone: 'UTC' })).format(wall(date)),
  };
};
const dateTimeFormat = lazyDateFormat({ dateStyle: 'medium', timeStyle: 'short' });
const shortDayFormat = lazyDateFormat({ month: 'short', day: 'numeric' });
const yearDayFormat = lazyDateFormat({ year: 'numeric', month: 'short', day: 'numeric' });
const longDayFormat = lazyDateFormat({ weekday: 'short', year: 'numeric', month: 'short', day: 'numeric' });
const hourFormat = lazyDateFormat({ weekday: 'short', hour: 'numeric' });
const dayHourFormat = lazyDateFormat({ weekday: 'short', month: 'short', day: 'numeric', hour: 'numeric' });
const timeFormat = lazyDateFormat({ timeStyle: 'medium' });
const shortTimeFormat = lazyDateFormat({ hour: 'numeric', minute: '2-digit' });
const shortDateTimeFormat = lazyDateFormat({ month: 'short', day: 'numeric', hour: 'numeric', minute: '2-digit' });

export function dateTime(date) {
  return date ? dateTimeFormat.format(date) : '–';
}
// "Dec 19", or "Dec 19, 2025" when the dates shown span more than one year.
export function shortDay(date, withYear = false) {
  return date ? (withYear ? yearDayFormat : shortDayFormat).format(date) : '–';
}
// "Fri, Dec 19, 2025": a day on its own, in a tooltip or a table.
export function longDay(date) {
  return date ? longDayFormat.format(date) : '–';
}
// "Sun 6 AM": an axis label of the hourly chart.
export function dayHour(date) {
  return date ? hourFormat.format(date) : '–';
}
// "Sun, Dec 14, 6 AM": an hour on its own, with its day.
export function dayHourFull(date) {
  return date ? dayHourFormat.format(date) : '–';
}
export function time(date) {
  return date ? timeFormat.format(date) : '–';
}
// "6:05 PM" today, "Dec 14, 6:05 PM" before: short enough for a phone's table cell.
export function shortTime(date, now = new Date()) {
  if (!date) return '–';
  return dayKey(date) === dayKey(now) ? shortTimeFormat.format(date) : shortDateTimeFormat.format(date);
}
// "6:05 PM": the time of day alone.
export function clock(date) {
  return date ? shortTimeFormat.format(date) : '–';
}
// Whether the dates cross a year boundary, so that their labels need the year.
export function spansYears(dates) {
  const years = new Set(dates.filter(Boolean).map(year));
  return years.size > 1;
}

// Weekday names, Sunday first (the server's weekday 0).
const weekdays = new Map();
export function weekdayNames(style = 'short') {
  if (!weekdays.has(style)) {
    const f = new Intl.DateTimeFormat(undefined, { weekday: style, timeZone: 'UTC' });
    // 2023-01-01 was a Sunday.
    weekdays.set(style, Array.from({ length: 7 }, (_, i) => f.format(new Date(Date.UTC(2023, 0, 1 + i)))));
  }
  return weekdays.get(style);
}

// Making a formatter costs far more than using one; the heat map names 192 hours.
let hourNames = null;
export function hourName(hour) {
  if (!hourNames) {
    const f = new Intl.DateTimeFormat(undefined, { hour: 'numeric', timeZone: 'UTC' });
    hourNames = Array.from({ length: 24 }, (_, h) => f.format(new Date(Date.UTC(2023, 0, 1, h))));
  }
  return hourNames[hour];
}

let relativeFormat = null;

export function ago(date, now = new Date()) {
  const relative = (relativeFormat ??= new Intl.RelativeTimeFormat(undefined, { numeric: 'auto', style: 'short' }));
  if (!date) return 'never';
  const seconds = Math.round((date.getTime() - now.getTime()) / 1000);
  const a = Math.abs(seconds);
  if (a < 60) return relative.format(seconds, 'second');
  if (a < 3600) return relative.format(Math.round(seconds / 60), 'minute');
  if (a < 86400) return relative.format(Math.round(seconds / 3600), 'hour');
  return relative.format(Math.round(seconds / 86400), 'day');
}

// Making a formatter takes milliseconds (the locale's data is loaded then); done one per task
// while the page waits for its data, none of them holds up input or the first drawing.
export function warmUp() {
  const date = new Date();
  const steps = [
    () => number(1), () => money(1),
    () => shortDay(date), () => shortDay(date, true), () => shortTime(date, new Date(0)), () => shortTime(date),
    () => longDay(date), () => dateTime(date), () => hourName(0), () => weekdayNames('short'),
    () => weekdayNames('long'), () => percent(0.1), () => ago(date), () => dayHour(date), () => dayHourFull(date),
    () => time(date),
  ];
  const next = () => {
    const step = steps.shift();
    if (!step) return;
    step();
    setTimeout(next, 0);
  };
  setTimeout(next, 0);
}

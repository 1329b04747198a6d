// Number, date and time texts in the browser's locale, and the server's local time texts.

const numberFormats = new Map();

export function number(value, digits = 2) {
  if (value === null || value === undefined || !Number.isFinite(value)) return '–';
  let f = numberFormats.get(digits);
  if (!f) {
    f = new Intl.NumberFormat(undefined, { maximumFractionDigits: digits });
    numberFormats.set(digits, f);
  }
  return f.format(value);
}

export function money(value) {
  if (value === null || value === undefined || !Number.isFinite(value)) return '–';
  return new Intl.NumberFormat(undefined, { minimumFractionDigits: 2, maximumFractionDigits: 2 })
    .format(value);
}

export function percent(value) {
  return new Intl.NumberFormat(undefined, { style: 'percent', maximumFractionDigits: 0, signDisplay: 'exceptZero' })
    .format(value);
}

// The server writes local times without a zone ("2024-05-01T13:45:07.123456", hour keys
// "2024-05-01T13:00:00", day keys "2024-05-01"). Date would read a bare date as UTC, so the
// parts are taken one by one as local time.
export function parseLocal(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,6}))?)?)?$/.exec(text ?? '');
  if (!m) return null;
  const ms = m[7] ? Math.floor(Number(m[7].padEnd(6, '0')) / 1000) : 0;
  return new Date(+m[1], +m[2] - 1, +m[3], +(m[4] ?? 0), +(m[5] ?? 0), +(m[6] ?? 0), ms);
}

// "2024-05-01" for a local date, as the server keys its days.
export function dayKey(date) {
  const p = (n) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${p(date.getMonth() + 1)}-${p(date.getDate())}`;
}

const dateTimeFormat = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' });
const shortDayFormat = new Intl.DateTimeFormat(undefined, { month: 'short', day: 'numeric' });
const hourFormat = new Intl.DateTimeFormat(undefined, { weekday: 'short', hour: 'numeric' });
const timeFormat = new Intl.DateTimeFormat(undefined, { timeStyle: 'medium' });

export function dateTime(date) {
  return date ? dateTimeFormat.format(date) : '–';
}
export function shortDay(date) {
  return date ? shortDayFormat.format(date) : '–';
}
export function dayHour(date) {
  return date ? hourFormat.format(date) : '–';
}
export function time(date) {
  return date ? timeFormat.format(date) : '–';
}

// Weekday names, Sunday first (the server's weekday 0).
export function weekdayNames(style = 'short') {
  const f = new Intl.DateTimeFormat(undefined, { weekday: style });
  // 2023-01-01 was a Sunday.
  return Array.from({ length: 7 }, (_, i) => f.format(new Date(2023, 0, 1 + i)));
}

export function hourName(hour) {
  return new Intl.DateTimeFormat(undefined, { hour: 'numeric' }).format(new Date(2023, 0, 1, hour));
}

const relative = new Intl.RelativeTimeFormat(undefined, { numeric: 'auto', style: 'short' });

export function ago(date, now = new Date()) {
  if (!date) return 'never';
  const seconds = Math.round((date.getTime() - now.getTime()) / 1000);
  const a = Math.abs(seconds);
  if (a < 60) return relative.format(seconds, 'second');
  if (a < 3600) return relative.format(Math.round(seconds / 60), 'minute');
  if (a < 86400) return relative.format(Math.round(seconds / 3600), 'hour');
  return relative.format(Math.round(seconds / 86400), 'day');
}

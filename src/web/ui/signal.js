// How strongly a meter is heard, drawn as four bars like a phone's: the decoder's estimate in
// dB above the noise floor. Packets start to decode around 0 dB; from about 20 dB on
// reception is as good as it gets.
import { el } from './dom.js';

const STEPS = [3, 8, 14, 20];

export function barsOf(db) {
  return db == null ? 0 : STEPS.filter((step) => db >= step).length;
}

// The bars with the figure beside them; "not heard since the start" without one.
export function signalBars(db) {
  if (db == null) return el('span', { class: 'signal none' }, 'not heard since the start');
  const lit = barsOf(db);
  const bars = el('span', { class: 'bars', 'aria-hidden': 'true' },
    ...STEPS.map((_, i) => el('span', { class: i < lit ? 'bar on' : 'bar' })));
  return el('span', { class: 'signal', title: `${db.toFixed(1)} dB above the noise floor` },
    bars, ` ${db.toFixed(1)} dB`, el('span', { class: 'visually-hidden' }, `, ${lit} of 4 bars`));
}

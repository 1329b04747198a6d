// The alerts standing on the server.
import { getJson } from './api.js';
import * as fmt from './format.js';
import { el } from './dom.js';
import { $ } from './page.js';

// The alerts standing on the server (GET /api/alerts, evaluated there every minute): a banner
// each above the dashboard and a mark beside each meter concerned, put back whenever the list
// is drawn again.
export function watchAlerts() {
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

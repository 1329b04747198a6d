// The dashboard's charts on Chart.js (loaded before this module as the global Chart), the
// tables of the numbers behind them, and the heat map as a table, which reads better than a
// chart for 7 × 24 values and keeps every value reachable by keyboard and screen readers.
import * as fmt from './format.js';

function themeColor(name) {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim();
}

export function applyTheme() {
  const { Chart } = window;
  Chart.defaults.color = themeColor('--muted');
  Chart.defaults.borderColor = themeColor('--grid');
  Chart.defaults.font.family = getComputedStyle(document.body).fontFamily;
}

// Bars of usage with their cost in the tooltip, and, when given, a line of temperatures on a
// second axis. `titles` are the tooltip headings (a whole date or hour, where the axis has
// room only for a short label). A bar marked in `partial` covers only part of its span (the
// period's first day starts at this time of day; today is not over) and is drawn lighter, its
// tooltip saying which part; one marked in `estimated` (an hour without readings, whose usage
// is a share of a step spread over a gap) is drawn in the muted colour.
export function usageChart(canvas, {
  labels, titles, usage, cost, temps, highs = null, lows = null, unit, label,
  partial = null, notes = null, estimated = null,
}) {
  const { Chart } = window;
  const bar = themeColor('--bar');
  const lighter = themeColor('--partial');
  const muted = themeColor('--muted');
  const colours = usage.map((_, i) => (estimated?.[i] ? muted : partial?.[i] ? lighter : bar));
  const datasets = [{
    type: 'bar',
    label: `Usage (${unit})`,
    data: usage,
    backgroundColor: colours,
    yAxisID: 'y',
    order: 2,
  }];
  const scales = {
    x: { ticks: { maxRotation: 0, autoSkipPadding: 12 }, grid: { display: false } },
    y: { beginAtZero: true, title: { display: true, text: unit } },
  };
  if (temps) {
    datasets.push({
      type: 'line',
      label: 'Average temperature (°F)',
      data: temps,
      borderColor: themeColor('--temp'),
      backgroundColor: themeColor('--temp'),
      pointRadius: labels.length > 40 ? 0 : 2,
      borderWidth: 2,
      spanGaps: false,
      yAxisID: 'y1',
      order: 1,
    });
    scales.y1 = { position: 'right', title: { display: true, text: '°F' }, grid: { drawOnChartArea: false } };
  }
  canvas.setAttribute('aria-label', label);
  return new Chart(canvas, {
    type: 'bar',
    data: { labels, datasets },
    options: {
      animation: false,
      responsive: true,
      maintainAspectRatio: false,
      // Hovering over a year of bars needs no per-point search at every mouse move.
      events: ['mousemove', 'mouseout', 'click', 'touchstart', 'touchmove'],
      interaction: { mode: 'index', intersect: false },
      plugins: {
        legend: { display: Boolean(temps), labels: { boxWidth: 12 } },
        tooltip: {
          callbacks: {
            title(items) {
              const i = items[0]?.dataIndex ?? 0;
              return titles ? titles[i] : labels[i];
            },
            label(item) {
              const i = item.dataIndex;
              if (item.dataset.type === 'line') {
                let text = `average ${fmt.number(item.raw, 1)} °F`;
                if (highs?.[i] != null && lows?.[i] != null)
                  text += ` (high ${fmt.number(highs[i], 0)} °F, low ${fmt.number(lows[i], 0)} °F)`;
                return text;
              }
              const c = cost ? cost[i] : null;
              let text = `${fmt.number(item.raw, 3)} ${unit}`;
              if (c !== null && c !== undefined) text += ` · cost ${fmt.money(c)}`;
              return text;
            },
            footer(items) {
              const i = items[0]?.dataIndex ?? 0;
              if (estimated?.[i]) return 'estimated: no readings in this hour';
              return notes?.[i] ?? '';
            },
          },
        },
      },
      scales,
    },
  });
}

// A plain table of the numbers behind a chart. columns: [{ title, numeric }]; rows: arrays of
// texts in that order.
export function dataTable(container, caption, columns, rows) {
  const table = document.createElement('table');
  table.className = 'data';
  table.createCaption().textContent = caption;
  table.caption.className = 'vh';
  const head = table.createTHead().insertRow();
  for (const c of columns) {
    const th = document.createElement('th');
    th.scope = 'col';
    th.textContent = c.title;
    if (c.numeric) th.className = 'num';
    head.appendChild(th);
  }
  const body = table.createTBody();
  for (const r of rows) {
    const row = body.insertRow();
    r.forEach((text, k) => {
      const cell = k === 0 ? document.createElement('th') : document.createElement('td');
      if (k === 0) cell.scope = 'row';
      cell.textContent = text;
      if (columns[k].numeric) cell.className = 'num';
      row.appendChild(cell);
    });
  }
  container.replaceChildren(table);
}

// cells: heat map entries {dow, hour, avg_delta, samples} (already scaled). One tab stop for
// the whole map; the arrow keys then move from hour to hour, and the readout under the map
// shows the focused (or hovered) hour's value.
export function heatmap(container, readout, cells, unit) {
  const grid = Array.from({ length: 7 }, () => new Array(24).fill(null));
  let max = 0;
  for (const c of cells) {
    if (c.dow < 0 || c.dow > 6 || c.hour < 0 || c.hour > 23) continue;
    grid[c.dow][c.hour] = c;
    max = Math.max(max, c.avg_delta);
  }
  const days = fmt.weekdayNames('short');
  const longDays = fmt.weekdayNames('long');
  const table = document.createElement('table');
  table.className = 'heat';
  const caption = table.createCaption();
  caption.textContent = `Average usage per hour in ${unit}; the stronger the colour, the more. ` +
    'Arrow keys move from hour to hour.';
  const head = table.createTHead().insertRow();
  head.appendChild(document.createElement('td'));
  for (let h = 0; h < 24; h++) {
    const th = document.createElement('th');
    th.scope = 'col';
    const name = fmt.hourName(h);
    if (h % 6 === 0) {
      const shown = document.createElement('span');
      shown.setAttribute('aria-hidden', 'true');
      shown.textContent = String(h);
      th.appendChild(shown);
    }
    const spoken = document.createElement('span');
    spoken.className = 'vh';
    spoken.textContent = name;
    th.appendChild(spoken);
    head.appendChild(th);
  }
  const body = table.createTBody();
  const accent = themeColor('--heat');
  const texts = [];
  for (let d = 0; d < 7; d++) {
    const row = body.insertRow();
    const th = document.createElement('th');
    th.scope = 'row';
    th.textContent = days[d];
    row.appendChild(th);
    texts.push([]);
    for (let h = 0; h < 24; h++) {
      const cell = row.insertCell();
      const c = grid[d][h];
      const text = c
        ? `${longDays[d]} ${fmt.hourName(h)}: ${fmt.number(c.avg_delta, 3)} ${unit} on average (${fmt.number(c.samples, 0)} readings)`
        : `${longDays[d]} ${fmt.hourName(h)}: no whole hour to average`;
      texts[d].push(text);
      const spoken = document.createElement('span');
      spoken.className = 'vh';
      spoken.textContent = c ? `${fmt.number(c.avg_delta, 3)} ${unit}` : 'no average';
      cell.appendChild(spoken);
      cell.tabIndex = d === 0 && h === 0 ? 0 : -1;
      cell.dataset.d = String(d);
      cell.dataset.h = String(h);
      if (c && max > 0) {
        cell.style.backgroundColor = accent;
        cell.style.opacity = String(0.12 + 0.88 * (c.avg_delta / max));
      }
    }
  }
  const show = (cell) => {
    if (cell?.dataset?.d === undefined) return;
    readout.textContent = texts[+cell.dataset.d][+cell.dataset.h];
  };
  table.addEventListener('focusin', (e) => show(e.target));
  table.addEventListener('mouseover', (e) => show(e.target.closest('td')));
  table.addEventListener('keydown', (e) => {
    const cell = e.target.closest('td');
    if (cell?.dataset?.d === undefined) return;
    const moves = { ArrowLeft: [0, -1], ArrowRight: [0, 1], ArrowUp: [-1, 0], ArrowDown: [1, 0], Home: [0, -24], End: [0, 24] };
    const move = moves[e.key];
    if (!move) return;
    e.preventDefault();
    const d = Math.min(6, Math.max(0, +cell.dataset.d + move[0]));
    const h = Math.min(23, Math.max(0, +cell.dataset.h + move[1]));
    const next = body.rows[d].cells[h + 1];
    cell.tabIndex = -1;
    next.tabIndex = 0;
    next.focus();
  });
  container.replaceChildren(table);
  readout.textContent = '';
}

// The dashboard's charts on Chart.js (loaded before this module as the global Chart), and
// the heat map as a table, which reads better than a chart for 7 × 24 values and keeps
// every value reachable by screen readers.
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

// Bars of usage with their cost in the tooltip, and, when given, a line of daily
// temperatures on a second axis. Bars marked in `estimated` (hours without readings, whose
// usage is a share of a step spread over a gap) are drawn in the muted colour and say so.
export function usageChart(canvas, { labels, usage, cost, temps, unit, label, estimated = null }) {
  const { Chart } = window;
  const bar = themeColor('--bar');
  const datasets = [{
    type: 'bar',
    label: `Usage (${unit})`,
    data: usage,
    backgroundColor: estimated ? estimated.map((e) => (e ? themeColor('--muted') : bar)) : bar,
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
      interaction: { mode: 'index', intersect: false },
      plugins: {
        legend: { display: Boolean(temps), labels: { boxWidth: 12 } },
        tooltip: {
          callbacks: {
            label(item) {
              if (item.dataset.type === 'line') return `${fmt.number(item.raw, 1)} °F`;
              const c = cost ? cost[item.dataIndex] : null;
              let text = `${fmt.number(item.raw, 3)} ${unit}`;
              if (estimated && estimated[item.dataIndex]) text += ' (estimated: no readings in this hour)';
              return c === null || c === undefined ? text : `${text} · cost ${fmt.money(c)}`;
            },
          },
        },
      },
      scales,
    },
  });
}

// cells: heat map entries {dow, hour, avg_delta, samples} (already scaled).
export function heatmap(container, cells, unit) {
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
  caption.textContent = `Average usage per hour in ${unit}; darker is more.`;
  const head = table.createTHead().insertRow();
  head.appendChild(document.createElement('td'));
  for (let h = 0; h < 24; h++) {
    const th = document.createElement('th');
    th.scope = 'col';
    th.textContent = h % 6 === 0 ? String(h) : '';
    th.setAttribute('aria-label', fmt.hourName(h));
    head.appendChild(th);
  }
  const body = table.createTBody();
  const accent = themeColor('--heat');
  for (let d = 0; d < 7; d++) {
    const row = body.insertRow();
    const th = document.createElement('th');
    th.scope = 'row';
    th.textContent = days[d];
    th.setAttribute('aria-label', longDays[d]);
    row.appendChild(th);
    for (let h = 0; h < 24; h++) {
      const cell = row.insertCell();
      const c = grid[d][h];
      const text = c
        ? `${longDays[d]} ${fmt.hourName(h)}: ${fmt.number(c.avg_delta, 3)} ${unit} (${c.samples} readings)`
        : `${longDays[d]} ${fmt.hourName(h)}: no readings`;
      cell.title = text;
      cell.setAttribute('aria-label', text);
      if (c && max > 0) {
        cell.style.backgroundColor = accent;
        cell.style.opacity = String(0.12 + 0.88 * (c.avg_delta / max));
      }
    }
  }
  container.replaceChildren(table);
}

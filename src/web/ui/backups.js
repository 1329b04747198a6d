// The settings page's backups card: the folder and the number of copies kept (the server's
// environment may have set either, and then the page only shows it), the state of the last
// backup, "Back up now" and the download of a fresh copy. The page hands in its own way of
// reporting the outcome of a write.
import { request as api, download } from './api.js';

const $ = (id) => document.getElementById(id);

function sizeText(bytes) {
  return bytes >= 1e6 ? `${(bytes / 1e6).toFixed(1)} MB` : `${Math.max(1, Math.round(bytes / 1e3))} kB`;
}

function timeText(text) {
  return text ? text.replace('T', ' ').slice(0, 16) : '';
}

function show(b) {
  $('backup-dir').value = b.dir ?? '';
  $('backup-dir').disabled = b.dir_from_env;
  $('backup-dir-env').hidden = !b.dir_from_env;
  $('backup-keep').value = b.keep;
  $('backup-keep').disabled = b.keep_from_env;
  $('backup-keep-env').hidden = !b.keep_from_env;
  $('backup-same-fs').hidden = !(b.dir && b.same_filesystem);
  $('backup-now').disabled = !b.dir;
  let last = 'No backup has been written yet.';
  if (b.last) last = `Last backup: ${timeText(b.last)}, ${sizeText(b.last_bytes ?? 0)}.`;
  if (b.last_error) last += ` The last attempt failed: ${b.last_error}`;
  $('backup-last').textContent = b.dir
    ? `${last} Next: ${timeText(b.next)}.`
    : `Automatic backups are off: choose a folder. ${b.last ? last : ''}`;
  $('backup-last').classList.toggle('warn', Boolean(b.last_error));
}

export async function loadBackups() {
  show(await api('GET', '/api/settings/backup'));
}

export function wireBackups(act) {
  $('backup-form').addEventListener('submit', (event) => {
    event.preventDefault();
    act('Backup settings saved.', async () => {
      const body = {};
      if (!$('backup-dir').disabled) body.dir = $('backup-dir').value.trim() || null;
      if (!$('backup-keep').disabled) body.keep = Number($('backup-keep').value);
      show(await api('PUT', '/api/settings/backup', body));
    });
  });
  // Fetched with the session and saved from memory: a plain link would go without it.
  $('backup-download').addEventListener('click', () => {
    $('backup-download').disabled = true;
    act('Backup downloaded.', async () => {
      try {
        await download('/api/backup', 'quillaby.db.gz');
      } finally {
        $('backup-download').disabled = false;
      }
    });
  });
  $('backup-now').addEventListener('click', () => {
    $('backup-now').disabled = true;
    act('Backup written.', async () => {
      try {
        show(await api('POST', '/api/backup/now'));
      } finally {
        await loadBackups();
      }
    });
  });
}

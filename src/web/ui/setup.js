// The first password, chosen on the page with the one-time set-up code that the server
// printed; the server answers as a sign-in does.
import { request as api, session } from './api.js';

const $ = (id) => document.getElementById(id);

// act(done, work, signingIn): the settings page's way to run a write and report it;
// signedIn(): what the page does once the owner is in.
export function wireSetup(act, signedIn) {
  $('setup-form').addEventListener('submit', (event) => {
    event.preventDefault();
    act('Password set. You are signed in.', async () => {
      if ($('setup-password').value !== $('setup-again').value) {
        throw new Error('The two passwords differ; type the same one twice.');
      }
      const { token } = await api('POST', '/api/setup', {
        code: $('setup-code').value, password: $('setup-password').value,
      });
      session.keep(token);
      $('setup-form').reset();
      $('no-password').hidden = true;
      await signedIn();
    }, true);
  });
}

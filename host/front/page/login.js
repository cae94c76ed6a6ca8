// Signs in without leaving the page, so a refusal reads as a sentence
// rather than the server's JSON. Without script the form still posts.
'use strict';

const t = I18N.t;

// The theme the page was set to, if any.
try {
  const theme = JSON.parse(localStorage.getItem('share.theme'));
  if (theme === 'light' || theme === 'dark') document.documentElement.dataset.theme = theme;
} catch (e) { /* none */ }

const form = document.getElementById('sign-in');
const message = document.getElementById('message');

// The page sent us here because its session ended: say so, once.
try {
  if (sessionStorage.getItem('share.ended')) {
    sessionStorage.removeItem('share.ended');
    const hint = document.querySelector('.hint');
    hint.dataset.i18n = 'signIn.ended';
    hint.textContent = t('signIn.ended');
  }
} catch (e) { /* no storage */ }

function sentence(status, body) {
  if (status === 429) {
    const wait = body && body.error && body.error.data &&
                 body.error.data.retry_after;
    return wait ? t('signIn.wait', {count: Math.ceil(wait / 60)}) : t('signIn.waitAWhile');
  }
  if (status === 401) return t('signIn.wrong');
  if (status === 403) {
    const reason = body && body.error && body.error.data &&
                   body.error.data.reason;
    // Reached by a name the server was not told of (--server-name).
    if (reason === 'origin') return t('signIn.unknownName');
    return t('signIn.fromHere');
  }
  if (status === 400) return t('signIn.missing');
  return t('signIn.failed', {status});
}

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  const button = form.querySelector('button');
  button.disabled = true;
  message.textContent = '';
  try {
    const answer = await fetch('/login', {
      method: 'POST',
      body: new URLSearchParams(new FormData(form)),
      redirect: 'manual',
      credentials: 'same-origin',
    });
    // A sign-in answers with a redirect to the page, carrying the cookie.
    if (answer.type === 'opaqueredirect' || answer.ok) {
      // Back to the address that was asked for (a session that ended
      // keeps it); at / itself only a reload leaves the form.
      if (location.pathname === '/') location.reload();
      else location.replace('/' + location.hash);
      return;
    }
    let body = null;
    try { body = await answer.json(); } catch (e) { body = null; }
    message.textContent = sentence(answer.status, body);
    document.getElementById('password').select();
  } catch (e) {
    message.textContent = t('signIn.unreachable');
  } finally {
    button.disabled = false;
  }
});

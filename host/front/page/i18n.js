'use strict';
// The words of the share's pages in the reader's language. Each language
// has one catalog (lang/*.js, loaded before this file), every catalog the
// same keys; a message may hold {name} parameters, and one that counts is
// an object of plural forms (Intl.PluralRules' categories, "other" at
// least). Numbers, sizes and dates come from Intl in the same language.
//
// The language: the one chosen in the page (kept in localStorage and in a
// cookie, so the sign-in page and the token page follow it), else the
// first of the browser's languages (Accept-Language, as navigator.languages
// gives it) that there is a catalog for, else English.
//
// Markup names its words with data-i18n="key" (the text), and
// data-i18n-title, data-i18n-label (aria-label), data-i18n-placeholder;
// the text of an element with children keeps them, each in the place of
// its {1}, {2}, ... in the message.

const I18N = (() => {
  const CATALOGS = self.CATALOGS || {};
  // In the order the chooser lists them, each under its own name.
  const LANGUAGES = [
    ['en', 'English'], ['de', 'Deutsch'], ['fr', 'Français'], ['es', 'Español'], ['zh-CN', '简体中文'],
  ];
  const KEY = 'share.language';
  const COOKIE = 'share_language';

  function known(tag) {
    if (!tag || typeof tag !== 'string') return null;
    const lower = tag.toLowerCase();
    for (const [code] of LANGUAGES) if (code.toLowerCase() === lower) return code;
    const primary = lower.split('-')[0];
    // Chinese written in traditional characters has no catalog here.
    if (primary === 'zh') return /-(hant|tw|hk|mo)\b/.test(lower) ? null : 'zh-CN';
    for (const [code] of LANGUAGES) if (code.split('-')[0] === primary) return code;
    return null;
  }

  function stored() {
    try { return JSON.parse(localStorage.getItem(KEY)); } catch (error) { return null; }
  }

  function fromCookie() {
    const match = document.cookie.match(new RegExp('(?:^|;\\s*)' + COOKIE + '=([^;]*)'));
    return match ? decodeURIComponent(match[1]) : null;
  }

  function choose() {
    const asked = [stored(), fromCookie(), ...(navigator.languages || [navigator.language])];
    for (const tag of asked) {
      const code = known(tag);
      if (code && CATALOGS[code]) return code;
    }
    return 'en';
  }

  const language = choose();
  const catalog = CATALOGS[language] || CATALOGS.en || {};
  const fallback = CATALOGS.en || {};
  const plurals = new Intl.PluralRules(language);

  function fill(text, params) {
    return text.replace(/\{(\w+)\}/g, (whole, name) =>
      params && params[name] != null ? String(params[name]) : whole);
  }

  // The message for key, its parameters filled in; a counting message
  // picks its form by params.count (and shows the count in the language's
  // digits as {n}).
  function t(key, params) {
    let message = key in catalog ? catalog[key] : fallback[key];
    if (message == null) return key;
    if (typeof message === 'object') {
      const count = params && params.count != null ? params.count : 0;
      message = message[plurals.select(count)] || message.other;
      params = Object.assign({n: wholeNumber.format(count)}, params);
    }
    return fill(message, params);
  }

  const wholeNumber = new Intl.NumberFormat(language);
  const fraction = new Intl.NumberFormat(language, {maximumFractionDigits: 1});
  const UNITS = ['kilobyte', 'megabyte', 'gigabyte', 'terabyte', 'petabyte'];
  const unitFormats = new Map();
  function unitFormat(unit, digits) {
    const id = unit + digits;
    if (!unitFormats.has(id)) {
      unitFormats.set(id, new Intl.NumberFormat(language,
          {style: 'unit', unit, unitDisplay: 'short', maximumFractionDigits: digits}));
    }
    return unitFormats.get(id);
  }

  // Decimal units, as disks and most systems count them: 1 kB = 1000 bytes.
  function size(bytes) {
    if (bytes < 1000) return unitFormat('byte', 0).format(bytes);
    let value = bytes / 1000;
    let i = 0;
    while (value >= 1000 && i < UNITS.length - 1) { value /= 1000; i++; }
    return unitFormat(UNITS[i], value < 10 ? 1 : 0).format(value);
  }

  const dateTime = new Intl.DateTimeFormat(language, {dateStyle: 'medium', timeStyle: 'short'});
  const day = new Intl.DateTimeFormat(language, {dateStyle: 'medium'});

  // An element's words from its data-i18n attributes.
  function translate(node) {
    const key = node.dataset.i18n;
    if (key) {
      if (node.children.length === 0) {
        node.textContent = t(key);
      } else {
        const kept = Array.from(node.children);
        const parts = t(key).split(/\{(\d)\}/);
        node.replaceChildren(...parts.map((part, i) =>
          i % 2 ? (kept[Number(part) - 1] || '') : document.createTextNode(part)));
      }
    }
    if (node.dataset.i18nTitle) node.title = t(node.dataset.i18nTitle);
    if (node.dataset.i18nLabel) node.setAttribute('aria-label', t(node.dataset.i18nLabel));
    if (node.dataset.i18nPlaceholder) node.placeholder = t(node.dataset.i18nPlaceholder);
  }

  function apply(root) {
    document.documentElement.lang = language;
    const selector = '[data-i18n], [data-i18n-title], [data-i18n-label], [data-i18n-placeholder]';
    for (const node of (root || document).querySelectorAll(selector)) translate(node);
  }

  // Keeps a choice (null: the browser's again) and shows the page in it.
  function choose_(code) {
    try {
      if (code) localStorage.setItem(KEY, JSON.stringify(code)); else localStorage.removeItem(KEY);
    } catch (error) { /* private mode: the cookie still says it */ }
    document.cookie = COOKIE + '=' + (code ? encodeURIComponent(code) + '; Max-Age=31536000' : '; Max-Age=0') +
      '; Path=/; SameSite=Strict' + (location.protocol === 'https:' ? '; Secure' : '');
    location.reload();
  }

  // The chooser: each language under its own name.
  function fillChooser(select) {
    const chosen = known(stored()) || known(fromCookie());
    select.replaceChildren(new Option(t('settings.language.browser'), ''));
    for (const [code, name] of LANGUAGES) {
      const option = new Option(name, code);
      option.lang = code;
      select.append(option);
    }
    select.value = chosen || '';
    select.addEventListener('change', () => choose_(select.value || null));
  }

  return {
    language, LANGUAGES, t, apply, fillChooser,
    size,
    number: (value) => wholeNumber.format(value),
    fraction: (value) => fraction.format(value),
    dateTime: (seconds) => dateTime.format(new Date(seconds * 1000)),
    day: (seconds) => day.format(new Date(seconds * 1000)),
  };
})();

// Pages without a script of their own (the token page) are translated as
// soon as they are read.
if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', () => I18N.apply());
} else {
  I18N.apply();
}

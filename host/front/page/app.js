'use strict';
// The share's page. It searches through the host's /search route as you
// type, browses folders through /list, and shows every file through the
// module's three APIs (the file, its thumbnail, the cover beside it) or the
// viewer's /view route. Plain script on purpose: the server embeds these
// files as they are, so there is nothing to build and nothing to fetch.
//
// The address holds what is on screen: #/folder/sub, and for a search
// #/folder?q=words&category=image. The access token is never kept in it:
// the front set a cookie with the first answer, and every request of the
// page is its own (same origin), which the cookie is good for.

// ---------- Kinds of file, by extension ----------

const words = (text) => new Set(text.split(/\s+/).filter(Boolean));
// Everything the thumbnailer reads (it tells the kind from the bytes; the
// name only decides which files to ask for).
const THUMBNAIL = words(`
  jpg jpeg jpe png gif webp tif tiff jxl svg heic heif hif avif pdf
  3fr arw cr2 cr3 crw dcr dng erf iiq k25 kdc mef mos mrw nef nrw orf pef
  ptx raf raw rw2 rwl sr2 srf srw x3f
  mp4 m4v mov qt mkv webm avi ts m2ts mts m2t tp trp mpg mpeg vob flv f4v
  asf wmv 3gp 3g2 ogv divx xvid`);
// Songs: the cover beside them first, then the one inside.
const SONG = words('mp3 flac m4a m4b ogg oga opus');
// What the browser itself shows or plays.
const SHOWN_PICTURE = words('jpg jpeg jpe png gif webp avif bmp ico svg');
const PLAYED_VIDEO = words('mp4 m4v webm mov ogv mkv');
const PLAYED_AUDIO = words('mp3 flac m4a m4b ogg oga opus wav aac');
const FRAMED = words(`pdf txt text md markdown log csv tsv json xml yaml yml ini
  conf cfg toml c h cc cpp hpp py rs go java js mjs css sh sql srt vtt tex rst
  diff patch nfo html htm`);
// For icons and the "Kind" column; the server's category wins where given.
const KINDS = [
  ['image', words(`bmp ico psd heic heif hif avif webp jxl svg jpg jpeg jpe png
    gif tif tiff 3fr arw cr2 cr3 crw dcr dng erf iiq k25 kdc mef mos mrw nef nrw
    orf pef ptx raf raw rw2 rwl sr2 srf srw x3f`)],
  ['video', words(`mp4 m4v mov qt mkv webm avi ts m2ts mts m2t tp trp mpg mpeg
    vob flv f4v asf wmv 3gp 3g2 ogv divx xvid`)],
  ['audio', words('mp3 flac m4a m4b ogg oga opus wav aac aif aiff wma ape ac3')],
  ['archive', words('zip gz xz bz2 zst 7z rar tar tgz')],
  ['document', words(`pdf txt md doc docx odt ods odp xls xlsx ppt pptx rtf csv
    json xml html htm epub log tex`)],
];
const t = I18N.t;
// The search's categories, each with its chip's words.
const CATEGORIES = ['', 'document', 'audio', 'video', 'image', 'other'].map((key) =>
  [key, t('category.' + (key || 'all'))]);

function extension(name) {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
}

function kindOf(item) {
  if (item.type === 'folder') return 'folder';
  if (item.category) return item.category;
  const ext = extension(item.name);
  for (const [kind, set] of KINDS) if (set.has(ext)) return kind;
  return 'other';
}

// ---------- Small helpers ----------

const $ = (id) => document.getElementById(id);

function el(tag, props, children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (key === 'class') node.className = value;
    else if (key.startsWith('data-') || key.startsWith('aria-') || key === 'role') {
      node.setAttribute(key, value);
    } else node[key] = value;
  }
  return append(node, ...(children || []));
}

function append(node, ...children) {
  for (const child of children) if (child != null) node.append(child);
  return node;
}

function icon(name, extra) {
  const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
  svg.setAttribute('class', 'icon' + (extra ? ' ' + extra : ''));
  svg.setAttribute('aria-hidden', 'true');
  const use = document.createElementNS('http://www.w3.org/2000/svg', 'use');
  use.setAttribute('href', '#i-' + name);
  svg.append(use);
  return svg;
}

function joinPath(folder, name) {
  return (folder === '/' ? '' : folder) + '/' + name;
}

function parentOf(path) {
  const at = path.lastIndexOf('/');
  return at <= 0 ? '/' : path.slice(0, at);
}

function baseName(path) {
  return path === '/' ? t('share') : path.slice(path.lastIndexOf('/') + 1);
}

function query(route, params) {
  return route + '?' + new URLSearchParams(params).toString();
}

function apiUrl(api, params) {
  return query('/webapi', Object.assign({api, version: 1, method: 'get'}, params));
}

// Sizes, dates and counts in the page's language.
const formatSize = I18N.size;
const formatDay = I18N.day;
const formatDate = I18N.dateTime;
const wholeNumber = {format: I18N.number};

// Folding for the filter box: case and accents do not matter.
function fold(text) {
  return text.normalize('NFKD').replace(/\p{M}/gu, '').toLowerCase();
}

// ---------- Errors as sentences ----------

// Codes with a sentence of their own; some say it of a folder, a file or
// either (error.CODE.folder, .file, .any).
const SENTENCES = new Set([1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009, 1010, 1011, 1012,
  1013, 1014, 102, 103, 104, 105, 106, 107, 108, 117, 120, 503, 'network', 'play']);
const ABOUT = new Set([1002, 1003, 1009]);

function sentence(code, about) {
  if (!SENTENCES.has(code)) return t('error.unknown');
  return ABOUT.has(code) ? t('error.' + code + '.' + (about || 'any')) : t('error.' + code);
}

// A sentence with the code in small print, for the page's alert region or
// the viewer's.
function showError(code, about, prefix, where) {
  const target = where || $('error');
  const words = sentence(code, about);
  target.replaceChildren(
      el('span', {class: 'sentence', textContent: prefix ? t('error.with', {what: prefix, why: words}) : t('error.sentence', {why: words})}),
      el('small', {class: 'code', textContent: typeof code === 'number' ? ' ' + t('error.code', {code}) : ''}));
  target.hidden = false;
}

function clearError() {
  $('error').replaceChildren();
  $('error').hidden = true;
}

// The route's JSON, as {ok, data} or {ok: false, code, data}; a stale
// request (aborted) is {aborted: true}.
async function getJson(url, signal) {
  let response;
  try {
    response = await fetch(url, {signal, headers: {Accept: 'application/json'}});
  } catch (error) {
    if (error.name === 'AbortError') return {aborted: true};
    return {ok: false, code: 'network'};
  }
  let answer = null;
  try {
    answer = await response.json();
  } catch (error) {
    if (error.name === 'AbortError') return {aborted: true};
  }
  if (answer && answer.success) return {ok: true, data: answer.data};
  if (answer && answer.error) {
    if (answer.error.code === 105) sessionEnded();
    return {ok: false, code: answer.error.code, data: answer.error.data};
  }
  return {ok: false, code: response.status === 404 ? 104 : 'network'};
}

// What a URL would answer, learnt before the browser is sent there (a
// download, a frame, a picture): null when it may go, else the code of the
// refusal. A HEAD has the same checks as the GET and no body; the refusal
// itself is then fetched as its JSON.
async function refusalOf(url, jsonIsRefusal) {
  try {
    const head = await fetch(url, {method: 'HEAD'});
    const type = head.headers.get('Content-Type') || '';
    if (head.ok && !(jsonIsRefusal && type.startsWith('application/json'))) return null;
    const answer = await getJson(url);
    return answer.ok ? 'network' : answer.code;
  } catch (error) {
    return 'network';
  }
}

// With accounts, a session that ended (signed out in another tab, idle too
// long, the server restarted) leads back to the sign-in form, which brings
// the same address back once signed in. Only once in a while, so that a
// server that refuses what it just let in cannot make the page spin.
const session = {signIn: false, user: null};
function sessionEnded() {
  $('account').hidden = true;
  if (!session.signIn) return;
  let last = 0;
  try { last = Number(sessionStorage.getItem('share.ended')) || 0; } catch (error) { /* no storage */ }
  if (Date.now() - last < 10000) return;
  try { sessionStorage.setItem('share.ended', String(Date.now())); } catch (error) { /* no storage */ }
  // The same address again: the server answers it with the form now.
  location.reload();
}

// ---------- Preferences ----------

function remembered(key, fallback) {
  try {
    const value = JSON.parse(localStorage.getItem('share.' + key));
    return value == null ? fallback : value;
  } catch (error) {
    return fallback;
  }
}

function remember(key, value) {
  try { localStorage.setItem('share.' + key, JSON.stringify(value)); } catch (error) { /* private mode */ }
}

// ---------- State and the address ----------

const FOLDER_PAGE = 1000;
const SEARCH_PAGE = 50;

const state = {
  path: '/',
  q: '',
  category: '',
  scoped: false,    // the search looks in state.path only
  mode: 'browse',
  items: [],        // what the folder or the search gave so far
  total: 0,
  nextOffset: 0,    // where the route's next page starts
  more: false,
  album: false,     // the folder holds a cover.jpg
  counts: null,
  facets: null,     // the first page's counts by year, camera and artist
  filters: {},      // the filters beside the chips (FILTERS), as the address has them
  view: remembered('view', 'grid'),
  sort: {
    browse: remembered('sort.browse', {key: 'name', desc: false}),
    search: remembered('sort.search', {key: 'relevance', desc: false}),
  },
  selected: new Set(),
  controller: null, // the request that is current; a newer one aborts it
  generation: 0,
  cameFrom: null,   // the folder we left, to put the focus back on
};

function readAddress() {
  const hash = location.hash.slice(1);
  const at = hash.indexOf('?');
  const rawPath = at < 0 ? hash : hash.slice(0, at);
  const params = new URLSearchParams(at < 0 ? '' : hash.slice(at + 1));
  let path = '/';
  try {
    path = decodeURIComponent(rawPath) || '/';
  } catch (error) { /* a broken escape: the root */ }
  if (!path.startsWith('/')) path = '/';
  if (path.length > 1 && path.endsWith('/')) path = path.slice(0, -1);
  const category = params.get('category') || '';
  const filters = {};
  for (const [name, filter] of Object.entries(FILTERS)) {
    const value = params.get(name);
    if (value && filter.valid(value)) filters[name] = value;
  }
  return {
    path,
    scoped: params.get('in') === 'folder' && path !== '/',
    q: params.get('q') || '',
    category: CATEGORIES.some(([key]) => key === category) ? category : '',
    filters,
  };
}

// ---------- Filters ----------

// Each filter beside the chips adds one term of the query language to what
// is asked; the box keeps what was typed. Values taken from the facets are
// quoted, and a quote in one (which the language cannot hold) is dropped.
const quotedValue = (value) => '"' + value.replace(/"/g, '') + '"';
const FILTERS = {
  size: {
    terms: {small: 'size:<1MB', medium: 'size:1MB..100MB', large: 'size:>100MB', huge: 'size:>1GB'},
    valid(value) { return value in this.terms; },
    term(value) { return this.terms[value]; },
  },
  date: {
    terms: {'7d': 'modified:7d', '30d': 'modified:30d', '365d': 'modified:365d'},
    valid(value) { return value in this.terms; },
    term(value) { return this.terms[value]; },
  },
  // The year the facets count: taken, else changed.
  year: {valid: (value) => /^\d{4}$/.test(value), term: (value) => 'date:' + value},
  camera: {valid: (value) => value.length <= 200, term: (value) => 'camera:' + quotedValue(value)},
  artist: {valid: (value) => value.length <= 200, term: (value) => 'artist:' + quotedValue(value)},
};

function filterTerms(filters) {
  return Object.entries(filters || {}).map(([name, value]) => FILTERS[name].term(value));
}

function hasFilters(filters) {
  return Object.keys(filters || {}).length > 0;
}

function addressOf(where) {
  const path = where.path.split('/').map(encodeURIComponent).join('/') || '/';
  const params = new URLSearchParams();
  if (where.q) params.set('q', where.q);
  if (where.category) params.set('category', where.category);
  for (const [name, value] of Object.entries(where.filters || {})) params.set(name, value);
  if (where.scoped && (where.q || where.category || hasFilters(where.filters)) && where.path !== '/') {
    params.set('in', 'folder');
  }
  const rest = params.toString();
  return '#' + path + (rest ? '?' + rest : '');
}

// Goes to `where`: a new history entry (the back button steps through
// them), or in place of the current one while a search is being typed.
function go(where, replace) {
  const hash = addressOf(where);
  if (hash === location.hash) return;
  if (replace) {
    history.replaceState(null, '', hash);
    route();
  } else {
    location.hash = hash;
  }
}

function route() {
  const where = readAddress();
  const searching = where.q !== '' || where.category !== '' || hasFilters(where.filters);
  const before = {path: state.path, q: state.q, category: state.category, mode: state.mode};
  state.path = where.path;
  state.q = where.q;
  state.category = where.category;
  state.filters = where.filters;
  state.scoped = where.scoped;
  state.mode = searching ? 'search' : 'browse';
  // The box says what the address says (Back, a link, a chip), unless
  // this address is the one being typed, which the box may be ahead of.
  if (location.hash !== typedAddress && $('search').value !== state.q) {
    $('search').value = state.q;
  }
  typedAddress = null;
  if (!searching && before.mode === 'browse' && before.path !== state.path) {
    state.cameFrom = state.path.length < before.path.length ? before.path : null;
    // Back out of a folder: the focus goes to it in its parent.
    if (state.cameFrom && document.activeElement && $('results').contains(document.activeElement)) {
      state.focusAfterLoad = true;
    }
  }
  if ($('viewer').open) $('viewer').close();
  load();
}

// ---------- Loading ----------

function begin() {
  if (state.controller) state.controller.abort();
  state.controller = new AbortController();
  state.generation++;
  setBusy(true);
  return {signal: state.controller.signal, generation: state.generation};
}

function setBusy(busy) {
  document.body.classList.toggle('busy', busy);
  $('results').setAttribute('aria-busy', String(busy));
  document.body.dataset.state = busy ? 'loading' : 'ready';
}

function load() {
  clearError();
  state.selected.clear();
  updateSelection();
  renderChrome();
  if (state.mode === 'search') search(false);
  else list(false);
}

async function list(append) {
  const request = begin();
  const sort = state.sort.browse;
  const offset = append ? state.nextOffset : 0;
  const answer = await getJson(query('/list', {
    path: state.path,
    sort: (sort.desc ? '-' : '') + (sort.key === 'relevance' ? 'name' : sort.key),
    offset,
    limit: FOLDER_PAGE,
  }), request.signal);
  if (answer.aborted || request.generation !== state.generation) return;
  setBusy(false);
  if (!answer.ok) {
    showError(answer.code, 'folder', append ? t('error.rest') : '');
    if (!append) { state.items = []; state.total = 0; state.more = false; render(); }
    return;
  }
  const data = answer.data;
  const items = data.entries.map((entry) => ({
    name: entry.name,
    path: joinPath(state.path, entry.name),
    folder: state.path,
    type: entry.type,
    size: entry.size,
    mtime: entry.mtime,
    stamp: entry.stamp,
    album: !!entry.album,
    link: !!entry.link,
    nameValid: entry.name_valid !== false,
  }));
  state.items = append ? state.items.concat(items) : items;
  state.total = data.total != null ? data.total : state.items.length;
  state.nextOffset = offset + data.entries.length;
  state.more = !!data.truncated;
  state.album = state.items.some((item) => item.type === 'file' && item.name === 'cover.jpg');
  render(append);
  if (!append) settleFocus();
}

async function search(append) {
  const request = begin();
  const sort = state.sort.search;
  const q = [state.q.trim(), ...filterTerms(state.filters)].filter(Boolean).join(' ');
  const params = {q, limit: SEARCH_PAGE, offset: append ? state.nextOffset : 0};
  // The facets of the whole answer come with its first page.
  if (!append) params.facets = 1;
  if (state.category) params.category = state.category;
  if (state.scoped) params.in = state.path;
  if (sort.key !== 'relevance') params.sort = (sort.desc ? '-' : '') + sort.key;
  const answer = await getJson(query('/search', params), request.signal);
  if (answer.aborted || request.generation !== state.generation) return;
  if (!answer.ok) {
    setBusy(false);
    showError(answer.code, 'any', t('error.search'));
    if (!append) {
      state.items = []; state.total = 0; state.more = false; state.counts = null; state.facets = null;
      render();
    }
    return;
  }
  const data = answer.data;
  const offset = params.offset + data.hits.length;
  const items = data.hits.map((hit) => ({
    name: hit.name,
    path: hit.path,
    folder: hit.folder || parentOf(hit.path),
    type: hit.type,
    size: hit.size,
    mtime: hit.mtime,
    category: hit.category || null,
    nameValid: hit.name_valid !== false,
    hit: true,
    snippet: hit.match === 'content' ? hit.snippet || '' : '',
    marks: Array.isArray(hit.marks) ? hit.marks : [],
    meta: hit.meta && typeof hit.meta === 'object' ? hit.meta : null,
  }));
  setBusy(false);
  state.items = append ? state.items.concat(items) : items;
  state.nextOffset = offset;
  state.more = offset < data.total && data.hits.length > 0;
  state.counts = data.counts || null;
  if (!append) state.facets = data.facets || null;
  state.total = data.total;
  if (!state.category) {
    state.allTotal = {q: state.q, filters: JSON.stringify(state.filters), scoped: state.scoped, total: data.total};
  }
  state.totalExact = data.total_exact !== false;
  state.complete = data.complete !== false;
  render(append);
}

// ---------- Rendering ----------

function renderChrome() {
  const searching = state.mode === 'search';
  const label = state.q ? t('quoted', {text: state.q})
    : (CATEGORIES.find(([key]) => key === state.category) || CATEGORIES[0])[1];
  document.title = searching ? t('title.search', {what: label})
    : (state.path === '/' ? t('share') : t('title.folder', {folder: baseName(state.path)}));
  $('heading').textContent = searching ? t('heading.search') : baseName(state.path);
  renderCrumbs();
  $('filter-label').hidden = searching;
  if (searching) $('filter').value = '';
  const sortSelect = $('sort');
  for (const key of ['relevance', 'taken', 'duration']) {
    sortSelect.querySelector('[value=' + key + ']').hidden = !searching;
    sortSelect.querySelector('[value=' + key + ']').disabled = !searching;
  }
  const sort = currentSort();
  sortSelect.value = sort.key;
  const direction = $('sort-direction');
  direction.hidden = sort.key === 'relevance';
  direction.replaceChildren(icon(sort.desc ? 'down' : 'up'));
  direction.setAttribute('aria-label', sort.desc ? t('sort.descending') : t('sort.ascending'));
  direction.title = sort.desc ? t('sort.descending.title') : t('sort.ascending.title');
  for (const th of document.querySelectorAll('#table th[data-sort]')) {
    th.setAttribute('aria-sort', th.dataset.sort === sort.key ? (sort.desc ? 'descending' : 'ascending') : 'none');
  }
  $('as-grid').setAttribute('aria-pressed', String(state.view === 'grid'));
  $('as-list').setAttribute('aria-pressed', String(state.view === 'list'));
  $('grid').hidden = state.view !== 'grid';
  $('table').hidden = state.view !== 'list';
  renderChips();
  renderFilters();
}

function currentSort() {
  return state.mode === 'search' ? state.sort.search : state.sort.browse;
}

function renderCrumbs() {
  const nav = $('crumbs');
  const parts = state.path.split('/').filter(Boolean);
  const list = el('ol');
  const crumb = (label, path, current) => {
    const link = el('a', {href: addressOf({path}), textContent: label});
    if (current && state.mode === 'browse') link.setAttribute('aria-current', 'page');
    list.append(el('li', {}, [link]));
  };
  crumb(t('share'), '/', parts.length === 0);
  let sofar = '';
  parts.forEach((part, i) => {
    sofar += '/' + part;
    crumb(part, sofar, i === parts.length - 1);
  });
  nav.replaceChildren(list);
  nav.hidden = state.mode === 'search';
}

function renderChips() {
  const chips = $('chips');
  chips.hidden = state.mode !== 'search';
  if (chips.hidden) return;
  const counts = state.counts;
  chips.replaceChildren();
  // Where to look: the whole share, or the folder the search started in.
  if (state.path !== '/') {
    const scope = el('span', {class: 'scope', role: 'group', 'aria-label': t('scope')});
    for (const [scoped, label] of [[false, t('scope.all')], [true, t('scope.folder', {folder: baseName(state.path)})]]) {
      const button = el('button', {type: 'button', class: 'chip', 'aria-pressed': String(state.scoped === scoped),
        textContent: label});
      button.dataset.scope = scoped ? 'folder' : 'all';
      button.addEventListener('click', () => go({path: state.path, q: state.q, category: state.category, filters: state.filters, scoped}));
      scope.append(button);
    }
    chips.append(scope);
  }
  for (const [key, label] of CATEGORIES) {
    let count = null;
    if (counts) {
      const all = state.allTotal && state.allTotal.q === state.q && state.allTotal.scoped === state.scoped &&
        state.allTotal.filters === JSON.stringify(state.filters) ? state.allTotal.total : null;
      if (key === '') count = all;
      else count = counts[key];
    }
    const chip = el('button', {type: 'button', class: 'chip', 'aria-pressed': String(state.category === key)}, [
      el('span', {textContent: label}),
      count != null ? el('span', {class: 'count', textContent: wholeNumber.format(count)}) : null,
    ]);
    chip.dataset.category = key;
    chip.addEventListener('click', () => go({path: state.path, q: state.q, category: key, filters: state.filters, scoped: state.scoped}));
    chips.append(chip);
  }
}

// The filters beside the chips: size and date always, the years, cameras
// and artists the facets counted (with their counts), each kept while
// chosen even when this answer counted none of it.
function renderFilters() {
  const box = $('filters');
  box.hidden = state.mode !== 'search';
  if (box.hidden) return;
  $('filter-size').value = state.filters.size || '';
  $('filter-date').value = state.filters.date || '';
  const facets = state.facets || {};
  const lists = {year: facets.years, camera: facets.cameras, artist: facets.artists};
  for (const [name, values] of Object.entries(lists)) {
    const select = $('filter-' + name);
    const chosen = state.filters[name] || '';
    const options = [new Option(t('filter.' + name + '.any'), '')];
    let listed = false;
    for (const {value, count} of Array.isArray(values) ? values : []) {
      const text = String(value);
      listed = listed || text === chosen;
      options.push(new Option(t('filter.counted', {value: text, count: wholeNumber.format(count)}), text));
    }
    if (chosen && !listed) options.push(new Option(chosen, chosen));
    select.replaceChildren(...options);
    select.value = chosen;
    $('filter-' + name + '-label').hidden = options.length === 1;
  }
  for (const select of box.querySelectorAll('select')) select.classList.toggle('active', select.value !== '');
  $('filter-clear').hidden = !hasFilters(state.filters);
}

function setFilter(name, value) {
  const filters = Object.assign({}, state.filters);
  if (value) filters[name] = value; else delete filters[name];
  go({path: state.path, q: state.q, category: state.category, filters, scoped: state.scoped});
}

function visibleItems() {
  if (state.mode !== 'browse') return state.items;
  const filter = fold($('filter').value.trim());
  return filter ? state.items.filter((item) => fold(item.name).includes(filter)) : state.items;
}

function render(append) {
  renderChrome();
  const items = visibleItems();
  const grid = $('grid');
  const rows = $('rows');
  if (!append) {
    grid.replaceChildren();
    rows.replaceChildren();
  }
  const from = append ? (state.view === 'grid' ? grid.children.length : rows.children.length) : 0;
  const fresh = items.slice(from);
  if (state.view === 'grid') grid.append(...fresh.map((item, i) => card(item, from + i)));
  else rows.append(...fresh.map((item, i) => row(item, from + i)));
  renderCounts(items);
  $('more').hidden = !state.more;
  if (state.more) {
    const left = state.total - state.nextOffset;
    $('more').textContent = state.mode === 'search' ? t('more.results')
      : t('more.entries', {count: left, next: wholeNumber.format(Math.min(left, FOLDER_PAGE))});
  }
  watchThumbnails();
}

function renderCounts(items) {
  const empty = $('empty');
  // After a failure the alert says it all.
  if (!$('error').hidden && $('error').childElementCount && items.length === 0) {
    $('status').textContent = '';
    empty.hidden = true;
    return;
  }
  let text = '';
  if (state.mode === 'search') {
    if (!state.q && !state.category) text = '';
    const total = state.total || 0;
    text = total === 0 ? t('status.none')
      : t(state.totalExact === false ? 'status.results.over' : 'status.results', {count: total});
    if (state.q) text = t('status.for', {results: text, text: state.q});
    if (state.complete === false) text = t('status.indexing', {results: text});
  } else {
    const filtered = $('filter').value.trim() !== '';
    text = filtered ? t('status.shown', {count: state.items.length, shown: wholeNumber.format(items.length)})
      : t('status.items', {count: state.total});
    if (filtered && state.more) text = t('status.loadedOnly', {shown: text});
  }
  $('status').textContent = text;
  empty.hidden = items.length !== 0;
  empty.textContent = state.mode === 'search' ? t('empty.search')
    : $('filter').value.trim() ? t('empty.filter') : t('empty.folder');
}

// The thumbnails to try for an item, best first.
function previewSources(item, size) {
  if (!item.nameValid) return [];
  if (item.type === 'folder') {
    return item.album ? [apiUrl('QELD.Quarn.File.Cover', {full_path: joinPath(item.path, 'cover.jpg'), size})] : [];
  }
  if (item.type !== 'file') return [];
  const ext = extension(item.name);
  // With the file's stamp from the listing, the answer is the browser's to
  // keep: the address changes whenever the file does.
  const thumbnail = apiUrl('QELD.Quarn.File.Thumbnail',
    item.stamp ? {full_path: item.path, size, stamp: item.stamp} : {full_path: item.path, size});
  if (SONG.has(ext)) {
    const cover = apiUrl('QELD.Quarn.File.Cover', {full_path: item.path, size});
    if (item.hit) return [cover, thumbnail];
    return state.album ? [cover] : [thumbnail];
  }
  return THUMBNAIL.has(ext) ? [thumbnail] : [];
}
// Whether a search hit's folder holds a cover, as the first of its songs
// to ask found out (a promise of true or false): the others wait for that
// answer instead of each asking and failing.
const folderCovers = new Map();

function preview(item, size) {
  const kind = kindOf(item);
  const holder = el('span', {class: 'preview kind-' + kind});
  const fallback = () => {
    const ext = extension(item.name);
    holder.replaceChildren(icon(kind === 'folder' ? 'folder' : 'file'));
    if (kind !== 'folder' && ext) holder.append(el('span', {class: 'ext', textContent: ext.slice(0, 4)}));
    holder.classList.add('no-thumb');
  };
  const sources = previewSources(item, size);
  if (sources.length === 0) { fallback(); return holder; }
  const img = el('img', {alt: '', decoding: 'async', loading: 'lazy'});
  let at = 0;
  let settle = null;  // tells the folder's other songs what the cover did
  img.addEventListener('load', () => {
    if (settle) { settle(true); settle = null; }
    img.dataset.state = 'loaded';
    holder.classList.add('loaded');
  });
  img.addEventListener('error', () => {
    if (settle) { settle(false); settle = null; }
    if (++at < sources.length) { img.src = sources[at]; return; }
    img.dataset.state = 'failed';
    fallback();
  });
  const asksCover = item.hit && sources.length > 1 && sources[0].includes('File.Cover');
  const known = asksCover ? folderCovers.get(item.folder) : null;
  if (known) {
    known.then((has) => { at = has ? 0 : 1; img.src = sources[at]; });
  } else {
    if (asksCover) {
      folderCovers.set(item.folder, new Promise((resolve) => { settle = resolve; }));
      // The others wait on it, seen or not.
      img.loading = 'eager';
    }
    img.src = sources[0];
  }
  holder.append(img);
  return holder;
}

function describe(item) {
  if (item.link && item.type !== 'link') return t('kind.linked', {kind: describe(Object.assign({}, item, {link: false}))});
  if (item.type === 'folder') return item.album ? t('kind.album') : t('kind.folder');
  if (item.type === 'link') return t('kind.link');
  if (item.type === 'other') return t('kind.special');
  const ext = extension(item.name);
  const kind = t('kind.' + kindOf(item));
  return ext ? t('kind.withExtension', {kind, ext: ext.toUpperCase()}) : kind;
}

// What a click on the item does: a folder opens, a file goes to the viewer.
function activate(item, index) {
  if (!item.nameValid) return;
  if (item.type === 'folder') go({path: item.path});
  else if (item.type === 'file') openViewer(index);
}

function opener(item, index, className, children) {
  const label = item.nameValid ? item.name : t('name.invalid', {name: item.name});
  if (item.type === 'folder' && item.nameValid) {
    const link = el('a', {class: className, href: addressOf({path: item.path}), title: label}, children);
    link.dataset.path = item.path;
    return link;
  }
  const button = el('button', {type: 'button', class: className, title: label, disabled: !item.nameValid || item.type !== 'file'}, children);
  button.dataset.path = item.path;
  button.addEventListener('click', () => activate(item, index));
  return button;
}

function checkbox(item) {
  const box = el('input', {type: 'checkbox', class: 'select', checked: state.selected.has(item.path),
    disabled: !item.nameValid, 'aria-label': t('select.one', {name: item.name})});
  box.addEventListener('change', () => {
    if (box.checked) state.selected.add(item.path); else state.selected.delete(item.path);
    box.closest('.item').classList.toggle('selected', box.checked);
    updateSelection();
  });
  return box;
}

function downloadButton(item) {
  if (item.type !== 'file' && item.type !== 'folder') return el('span');
  const button = el('button', {type: 'button', class: 'download', disabled: !item.nameValid,
    title: item.type === 'folder' ? t('download.zip') : t('download'),
    'aria-label': t(item.type === 'folder' ? 'download.folder' : 'download.file', {name: item.name})}, [icon('download')]);
  button.addEventListener('click', () => download([item.path]));
  return button;
}

function folderLine(item) {
  if (!item.hit) return null;
  const link = el('a', {class: 'in', href: addressOf({path: item.folder})}, [
    el('span', {class: 'in-word', textContent: t('hit.in') + ' '}),
    item.folder === '/' ? t('share') : item.folder.slice(1)]);
  link.title = item.folder === '/' ? t('open.share') : t('open.folder', {folder: item.folder});
  return link;
}

// Where a document's words matched: the snippet as text, its matched ranges
// (UTF-16 offsets, which is how the page's strings count) in <mark>s; never
// as HTML.
function snippetLine(item) {
  if (!item.snippet) return null;
  const text = item.snippet;
  const parts = [];
  let at = 0;
  for (const [start, end] of item.marks) {
    if (!(start >= at && end > start && end <= text.length)) continue;
    if (start > at) parts.push(document.createTextNode(text.slice(at, start)));
    parts.push(el('mark', {textContent: text.slice(start, end)}));
    at = end;
  }
  if (at < text.length) parts.push(document.createTextNode(text.slice(at)));
  return el('p', {class: 'snippet', title: text}, parts);
}

function metaText(item) {
  if (item.type === 'folder') return item.album ? t('kind.album') : formatDay(item.mtime);
  return formatSize(item.size) + ' · ' + formatDay(item.mtime);
}

// ---------- What files said of themselves ----------

// The query language's fields, each with an example (the examples are the
// language itself, the same in every page language).
const HELP = [
  ['"beach walk"', 'help.phrase'],
  ['-draft', 'help.not'],
  ['jpg OR png', 'help.or'],
  ['ext:pdf', 'help.ext'],
  ['size:>10MB', 'help.size'],
  ['modified:7d  modified:2024-05', 'help.modified'],
  ['date:2019', 'help.date'],
  ['taken:2019-06  camera:pentax', 'help.photo'],
  ['artist:"Harbour Lights"', 'help.music'],
  ['duration:>10m', 'help.duration'],
  ['pages:>50  author:smith', 'help.pages'],
];

function fillHelp() {
  const list = $('help-fields');
  list.replaceChildren();
  for (const [example, key] of HELP) {
    const term = el('dt');
    example.split('  ').forEach((part, i) => {
      if (i) term.append(' ');
      // The language's own words, the same in every page language.
      term.append(el('code', {textContent: part, lang: 'zxx'}));
    });
    list.append(term, el('dd', {textContent: t(key)}));
  }
}

// 215 seconds as 3:35, an hour and more as 1:02:03.
function formatDuration(seconds) {
  const s = Math.max(0, Math.round(seconds));
  const two = (n) => String(n).padStart(2, '0');
  const h = Math.floor(s / 3600);
  const m = Math.floor(s / 60) % 60;
  return h ? h + ':' + two(m) + ':' + two(s % 60) : m + ':' + two(s % 60);
}

function pixels(meta) {
  return Number.isInteger(meta.width) && Number.isInteger(meta.height)
    ? t('meta.pixels', {width: wholeNumber.format(meta.width), height: wholeNumber.format(meta.height)}) : null;
}

// A hit's details in one line: a song's artist, album and length; a
// photo's date taken, camera and size; a video's length and size; a
// document's pages.
function detailsText(item) {
  const meta = item.meta;
  if (!meta) return '';
  const kind = kindOf(item);
  const parts = [];
  const text = (value) => typeof value === 'string' && value ? value : null;
  const length = Number.isInteger(meta.duration) ? formatDuration(meta.duration) : null;
  if (kind === 'audio') parts.push(text(meta.artist), text(meta.album), length);
  else if (kind === 'video') parts.push(length, pixels(meta));
  else if (kind === 'image') {
    parts.push(Number.isInteger(meta.taken) ? formatDay(meta.taken) : null, text(meta.camera), pixels(meta));
  } else {
    parts.push(text(meta.author), Number.isInteger(meta.pages) ? t('meta.pageCount', {count: meta.pages}) : null,
        length);
  }
  return parts.filter(Boolean).join(' · ');
}

function detailsLine(item) {
  const text = detailsText(item);
  return text ? el('span', {class: 'details', textContent: text, title: text}) : null;
}

// The viewer's details: every field the file said, in this order.
const PROPERTIES = ['title', 'artist', 'album', 'genre', 'year', 'track', 'duration', 'codec', 'dimensions',
  'taken', 'camera', 'lens', 'orientation', 'author', 'pages'];

function showProperties(item) {
  const meta = item.meta || {};
  const list = $('viewer-properties');
  list.replaceChildren();
  for (const key of PROPERTIES) {
    let value = null;
    if (key === 'dimensions') value = pixels(meta);
    else if (key === 'duration') value = Number.isInteger(meta.duration) ? formatDuration(meta.duration) : null;
    else if (key === 'taken') value = Number.isInteger(meta.taken) ? formatDate(meta.taken) : null;
    else if (Number.isInteger(meta[key])) value = key === 'year' ? String(meta[key]) : wholeNumber.format(meta[key]);
    else if (typeof meta[key] === 'string' && meta[key]) value = meta[key];
    if (value == null) continue;
    const term = el('dt', {textContent: t('meta.' + key)});
    term.dataset.key = key;
    list.append(term, el('dd', {textContent: value}));
  }
  $('viewer-details').hidden = list.childElementCount === 0;
}

// A folder's entries carry nothing of what their files said: the viewer
// asks the search for the one file (its name quoted, in its folder). A
// server without search, or a refusal, ends the asking for this page.
const metaAsking = {off: false};
async function askMeta(item) {
  const kind = kindOf(item);
  if (metaAsking.off || item.meta || item.type !== 'file' || item.name.includes('"') ||
      new TextEncoder().encode(item.name).length > 200 ||
      !['image', 'audio', 'video', 'document'].includes(kind)) {
    return null;
  }
  const answer = await getJson(query('/search', {q: '"' + item.name + '"', in: item.folder, limit: 20}));
  if (!answer.ok) { metaAsking.off = true; return null; }
  const hit = answer.data.hits.find((one) => one.path === item.path);
  return hit && hit.meta && typeof hit.meta === 'object' ? hit.meta : null;
}

function card(item, index) {
  const tile = item.type === 'folder' && !item.album;
  const li = el('li', {class: 'item card' + (tile ? ' tile' : '') +
    (state.selected.has(item.path) ? ' selected' : '') + (item.nameValid ? '' : ' invalid')});
  li.dataset.type = item.type;
  append(li,
      checkbox(item),
      opener(item, index, 'open', [
        preview(item, 'small'),
        el('span', {class: 'name', textContent: item.name}),
      ]),
      el('span', {class: 'meta'}, [el('span', {textContent: metaText(item)})]),
      detailsLine(item),
      folderLine(item),
      snippetLine(item),
      downloadButton(item));
  return li;
}

function row(item, index) {
  const tr = el('tr', {class: 'item' + (state.selected.has(item.path) ? ' selected' : '') +
    (item.nameValid ? '' : ' invalid')});
  tr.dataset.type = item.type;
  append(tr,
      el('td', {class: 'check'}, [checkbox(item)]),
      el('td', {class: 'name'}, [opener(item, index, 'open', [
        preview(item, 'small'), el('span', {class: 'name-text', textContent: item.name})]), detailsLine(item),
        folderLine(item), snippetLine(item)]),
      el('td', {class: 'size', textContent: item.type === 'folder' ? '—' : formatSize(item.size)}),
      el('td', {class: 'date'}, [el('time', {dateTime: new Date(item.mtime * 1000).toISOString(),
        textContent: formatDate(item.mtime)})]),
      el('td', {class: 'kind', textContent: describe(item)}),
      el('td', {class: 'act'}, [downloadButton(item)]));
  return tr;
}

// Marks the page once every thumbnail on it settled, for whoever watches
// (a person, or the browser tests).
function watchThumbnails() {
  const images = Array.from(document.querySelectorAll('#results img'));
  const generation = state.generation;
  document.body.dataset.thumbnails = 'loading';
  const check = () => {
    if (generation !== state.generation) return;
    // Lazy pictures far below the fold load once scrolled to.
    const near = innerHeight + 400;
    const pending = images.filter((img) => img.isConnected && !img.dataset.state &&
        img.getBoundingClientRect().top < near && img.getClientRects().length > 0);
    if (pending.length) { setTimeout(check, 50); return; }
    document.body.dataset.thumbnailsLoaded = String(images.filter((img) => img.dataset.state === 'loaded').length);
    document.body.dataset.thumbnailsFailed = String(images.filter((img) => img.dataset.state === 'failed').length);
    document.body.dataset.thumbnails = 'done';
  };
  check();
}

// After a folder opened, the focus goes where the keyboard left it: on the
// folder we came back from, or at the top of the new one.
function settleFocus() {
  if (!state.focusAfterLoad) return;
  state.focusAfterLoad = false;
  const back = state.cameFrom &&
    document.querySelector('#results .open[data-path="' + CSS.escape(state.cameFrom) + '"]');
  (back || document.querySelector('#results .open') || $('heading')).focus();
}

// ---------- Selection ----------

function updateSelection() {
  const count = state.selected.size;
  $('selection').hidden = count === 0;
  $('selected-count').textContent = t('selected', {count});
  document.body.classList.toggle('selecting', count > 0);
}

function setAllSelected(on) {
  for (const box of document.querySelectorAll('#results input.select')) {
    if (box.disabled) continue;
    box.checked = on;
    const path = box.closest('.item').querySelector('.open').dataset.path;
    if (on) state.selected.add(path); else state.selected.delete(path);
    box.closest('.item').classList.toggle('selected', on);
  }
  updateSelection();
}

// ---------- Downloads ----------

// Downloads stay attachments, saved by the browser itself (a zip of
// gigabytes never goes through the page's memory). The page cannot read a
// download's answer, so it asks first with a HEAD request, which the
// server answers with the same checks and no body: a refusal is fetched
// as its JSON and shown as a sentence, and nothing is saved.
async function download(paths) {
  clearError();
  const url = apiUrl('QELD.Quarn.File', {path: JSON.stringify(paths)});
  const where = $('viewer').open ? $('viewer-error') : null;
  const what = paths.length === 1 ? baseName(paths[0]) : t('items', {count: paths.length});
  const folder = paths.length === 1 && state.items.some((item) => item.path === paths[0] && item.type === 'folder');
  const refused = await refusalOf(url, true);
  if (refused != null) {
    showError(refused, folder ? 'folder' : paths.length === 1 ? 'file' : 'any', t('download.refused', {what}), where);
    return;
  }
  const link = el('a', {href: url, download: '', hidden: true});
  document.body.append(link);
  link.click();
  link.remove();
}

// ---------- The viewer ----------

const viewer = {index: -1, items: [], opener: null, generation: 0};

function viewableItems() {
  return visibleItems().filter((item) => item.type === 'file' && item.nameValid);
}

function openViewer(index) {
  const all = visibleItems();
  const item = all[index];
  viewer.items = viewableItems();
  viewer.index = viewer.items.indexOf(item);
  viewer.opener = document.activeElement;
  $('viewer-error').replaceChildren();
  const dialog = $('viewer');
  showInViewer();
  if (!dialog.open) dialog.showModal();
  $('viewer-close').focus();
}

function showInViewer() {
  const item = viewer.items[viewer.index];
  if (!item) return;
  $('viewer-error').replaceChildren();
  $('viewer-name').textContent = item.name;
  $('viewer-meta').textContent = formatSize(item.size) + ' · ' + formatDate(item.mtime) +
    (viewer.items.length > 1 ? ' · ' + t('viewer.position', {at: wholeNumber.format(viewer.index + 1), count: viewer.items.length}) : '');
  showProperties(item);
  askMeta(item).then((meta) => {
    if (!meta || viewer.items[viewer.index] !== item) return;
    item.meta = meta;
    showProperties(item);
  });
  $('viewer-folder').href = addressOf({path: item.folder});
  $('viewer-folder').hidden = !item.hit;
  $('viewer-prev').disabled = viewer.index <= 0;
  $('viewer-next').disabled = viewer.index >= viewer.items.length - 1;
  const stage = $('viewer-stage');
  stage.replaceChildren();
  resetZoom();
  stage.dataset.path = item.path;
  stage.dataset.state = 'asking';
  // The file's answer first: a refusal in a frame or a picture would show
  // the browser's own error page, or nothing at all.
  const generation = ++viewer.generation;
  refusalOf(query('/view', {path: item.path})).then((refused) => {
    if (generation !== viewer.generation || !$('viewer').open) return;
    if (refused != null) {
      // Its kind's icon: its thumbnail would be refused as well.
      stage.replaceChildren(el('div', {class: 'no-view'}, [preview(Object.assign({}, item, {nameValid: false}), 'large')]));
      showError(refused, 'file', '', $('viewer-error'));
      stage.dataset.state = 'refused';
      return;
    }
    stage.replaceChildren(stageFor(item));
    stage.dataset.state = 'shown';
    // The next picture's large thumbnail, so that stepping is instant.
    const next = viewer.items[viewer.index + 1];
    if (next && previewSources(next, 'large').length) new Image().src = previewSources(next, 'large')[0];
  });
}

function stageFor(item) {
  const ext = extension(item.name);
  const view = query('/view', {path: item.path});
  const large = previewSources(item, 'large');
  if (SHOWN_PICTURE.has(ext) || (THUMBNAIL.has(ext) && KINDS[0][1].has(ext))) {
    // The large thumbnail at once; the file itself once it has loaded,
    // where the browser can show it.
    const img = el('img', {class: 'picture', alt: item.name});
    img.dataset.kind = 'picture';
    const full = () => {
      if (!SHOWN_PICTURE.has(ext) || ext === 'svg' && !large.length) return;
      const original = new Image();
      original.addEventListener('load', () => {
        if (img.isConnected) { img.src = original.src; img.dataset.state = 'original'; }
      });
      original.src = view;
    };
    if (large.length) {
      img.addEventListener('load', () => { if (!img.dataset.state) { img.dataset.state = 'thumbnail'; full(); } }, {once: true});
      img.addEventListener('error', async () => {
        if (SHOWN_PICTURE.has(ext)) { img.src = view; return; }
        // The picture's answer is not readable from the <img>: ask again
        // for its JSON, to say why.
        const answer = await getJson(large[0]);
        if (img.isConnected) showError(answer.ok ? 1005 : answer.code, 'file', t('viewer.noPreview'), $('viewer-error'));
      }, {once: true});
      img.src = large[0];
    } else {
      img.src = view;
    }
    return img;
  }
  if (PLAYED_VIDEO.has(ext) || (KINDS[1][1].has(ext))) {
    const video = el('video', {controls: true, preload: 'metadata', src: view, class: 'player'});
    if (large.length) video.poster = large[0];
    video.addEventListener('error', () => showError('play', 'file', '', $('viewer-error')));
    return video;
  }
  if (PLAYED_AUDIO.has(ext)) {
    const audio = el('audio', {controls: true, preload: 'metadata', src: view});
    audio.addEventListener('error', () => showError('play', 'file', '', $('viewer-error')));
    const art = preview(item, 'large');
    return el('div', {class: 'song'}, [art, audio]);
  }
  if (FRAMED.has(ext)) {
    return el('iframe', {class: 'document', src: view, title: item.name});
  }
  return el('div', {class: 'no-view'}, [
    preview(item, 'large'),
    el('p', {textContent: t('viewer.cannotShow')}),
    (() => {
      const button = el('button', {type: 'button', class: 'primary'}, [icon('download'), ' ' + t('viewer.downloadIt')]);
      button.addEventListener('click', () => download([item.path]));
      return button;
    })(),
  ]);
}

// ---------- Touch in the viewer ----------

// A swipe left or right steps, a swipe down closes; two fingers zoom a
// picture, and one then moves it about (a swipe steps again at full size).
const touch = {start: null, pinch: null, zoom: 1, x: 0, y: 0};
const SWIPE = 50;         // CSS pixels a swipe must travel
const SWIPE_MS = 800;     // and within this long
const MAX_ZOOM = 6;
const MEDIA_TAGS = new Set(['VIDEO', 'AUDIO']);

function stagedPicture() {
  return $('viewer-stage').querySelector('img.picture');
}

function applyZoom() {
  const img = stagedPicture();
  if (!img) return;
  img.style.transform = touch.zoom > 1
    ? 'translate(' + touch.x + 'px, ' + touch.y + 'px) scale(' + touch.zoom + ')' : '';
  img.dataset.zoom = touch.zoom.toFixed(2);
}

function resetZoom() {
  touch.zoom = 1;
  touch.x = 0;
  touch.y = 0;
  touch.pinch = null;
  touch.start = null;
  applyZoom();
}

function spread(touches) {
  return Math.hypot(touches[0].clientX - touches[1].clientX, touches[0].clientY - touches[1].clientY);
}

function wireTouch() {
  const stage = $('viewer-stage');
  stage.addEventListener('touchstart', (event) => {
    if (event.touches.length === 2 && stagedPicture()) {
      event.preventDefault();
      touch.pinch = {spread: spread(event.touches), zoom: touch.zoom};
      touch.start = null;
    } else if (event.touches.length === 1 && !touch.pinch) {
      const at = event.touches[0];
      touch.start = {x: at.clientX, y: at.clientY, time: Date.now(), panX: touch.x, panY: touch.y};
    }
  }, {passive: false});
  stage.addEventListener('touchmove', (event) => {
    if (touch.pinch && event.touches.length === 2) {
      event.preventDefault();
      const zoom = touch.pinch.zoom * spread(event.touches) / Math.max(1, touch.pinch.spread);
      touch.zoom = Math.min(MAX_ZOOM, Math.max(1, zoom));
      if (touch.zoom === 1) { touch.x = 0; touch.y = 0; }
      applyZoom();
    } else if (touch.start && event.touches.length === 1 && !MEDIA_TAGS.has(event.target.tagName)) {
      // The finger is ours (a player's controls keep theirs): no scrolling
      // underneath, and the swipe's end stays cancellable.
      event.preventDefault();
      if (touch.zoom > 1) {
        touch.x = touch.start.panX + event.touches[0].clientX - touch.start.x;
        touch.y = touch.start.panY + event.touches[0].clientY - touch.start.y;
        applyZoom();
      }
    }
  }, {passive: false});
  stage.addEventListener('touchend', (event) => {
    if (touch.pinch) {
      // The pinch ends with the last finger; nothing of it is a swipe.
      if (event.touches.length === 0) touch.pinch = null;
      if (touch.zoom < 1.05) resetZoom();
      return;
    }
    const start = touch.start;
    touch.start = null;
    if (!start || touch.zoom > 1 || event.changedTouches.length !== 1) return;
    if (Date.now() - start.time > SWIPE_MS) return;
    const dx = event.changedTouches[0].clientX - start.x;
    const dy = event.changedTouches[0].clientY - start.y;
    const across = Math.abs(dx) > SWIPE && Math.abs(dx) > 1.5 * Math.abs(dy);
    const down = dy > SWIPE && dy > 1.5 * Math.abs(dx);
    if (!across && !down) return;
    if (event.cancelable) event.preventDefault();
    if (across) step(dx < 0 ? 1 : -1); else $('viewer').close();
  }, {passive: false});
  stage.addEventListener('touchcancel', () => { touch.start = null; touch.pinch = null; });
}

function step(by) {
  const to = viewer.index + by;
  if (to < 0 || to >= viewer.items.length) return;
  viewer.index = to;
  showInViewer();
}

// ---------- Wiring ----------

let typing = null;
let typedAddress = null;  // the address the box itself asked for
function onSearchInput() {
  clearTimeout(typing);
  const q = $('search').value;
  typing = setTimeout(() => {
    const wasSearching = state.mode === 'search' && state.q !== '';
    if (q.trim() === '' && !state.category && !hasFilters(state.filters)) {
      if (state.mode === 'search') go({path: state.path}, true);
      return;
    }
    const where = {path: state.path, q, category: state.category, filters: state.filters, scoped: state.scoped};
    typedAddress = addressOf(where);
    go(where, wasSearching);
  }, 180);
}

function setSort(key, desc) {
  const which = state.mode === 'search' ? 'search' : 'browse';
  state.sort[which] = {key, desc};
  remember('sort.' + which, state.sort[which]);
  load();
}

function setView(view) {
  state.view = view;
  remember('view', view);
  render(false);
}

function wire() {
  $('search-form').addEventListener('submit', (event) => {
    event.preventDefault();
    clearTimeout(typing);
    const q = $('search').value;
    if (q.trim() || state.category || hasFilters(state.filters)) {
      go({path: state.path, q, category: state.category, filters: state.filters, scoped: state.scoped});
    }
  });
  $('search').addEventListener('input', onSearchInput);
  $('search').addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && $('search').value) {
      event.preventDefault();
      $('search').value = '';
      onSearchInput();
    }
  });
  let filtering = null;
  $('filter').addEventListener('input', () => {
    clearTimeout(filtering);
    filtering = setTimeout(() => {
      // The selection holds only what is on screen.
      const shown = new Set(visibleItems().map((item) => item.path));
      for (const path of state.selected) if (!shown.has(path)) state.selected.delete(path);
      updateSelection();
      render(false);
    }, 60);
  });
  $('sort').addEventListener('change', () => {
    const key = $('sort').value;
    // Newest, largest and longest first are what people look for.
    setSort(key, ['mtime', 'size', 'taken', 'duration'].includes(key));
  });
  $('sort-direction').addEventListener('click', () => {
    const sort = currentSort();
    setSort(sort.key, !sort.desc);
  });
  for (const th of document.querySelectorAll('#table th[data-sort]')) {
    th.querySelector('button').addEventListener('click', () => {
      const sort = currentSort();
      const key = th.dataset.sort;
      setSort(key, sort.key === key ? !sort.desc : key !== 'name');
    });
  }
  for (const select of $('filters').querySelectorAll('select')) {
    select.addEventListener('change', () => setFilter(select.dataset.filter, select.value));
  }
  $('filter-clear').addEventListener('click', () => {
    go({path: state.path, q: state.q, category: state.category, scoped: state.scoped});
    $('search').focus();
  });
  $('as-grid').addEventListener('click', () => setView('grid'));
  $('as-list').addEventListener('click', () => setView('list'));
  $('more').addEventListener('click', () => {
    if (state.mode === 'search') search(true); else list(true);
  });
  $('select-all').addEventListener('click', () => setAllSelected(true));
  $('select-none').addEventListener('click', () => setAllSelected(false));
  $('download-selected').addEventListener('click', () => download([...state.selected]));

  // Links to folders: remember that the keyboard (or a click) asked, so the
  // focus follows into the new folder.
  $('results').addEventListener('click', (event) => {
    if (event.target.closest('a.open, a.in')) state.focusAfterLoad = true;
  });
  $('crumbs').addEventListener('click', () => { state.focusAfterLoad = true; });

  const dialog = $('viewer');
  wireTouch();
  $('viewer-close').addEventListener('click', () => dialog.close());
  $('viewer-prev').addEventListener('click', () => step(-1));
  $('viewer-next').addEventListener('click', () => step(1));
  $('viewer-download').addEventListener('click', () => {
    const item = viewer.items[viewer.index];
    if (item) download([item.path]);
  });
  $('viewer-folder').addEventListener('click', () => { state.focusAfterLoad = true; });
  document.addEventListener('keydown', (event) => {
    if (!dialog.open) return;
    const tag = event.target.tagName;
    if (tag === 'VIDEO' || tag === 'AUDIO' || tag === 'INPUT') return;
    if (event.key === 'ArrowLeft') { event.preventDefault(); step(-1); }
    if (event.key === 'ArrowRight') { event.preventDefault(); step(1); }
  });
  dialog.addEventListener('click', (event) => {
    if (event.target === dialog) dialog.close();  // the backdrop
  });
  dialog.addEventListener('close', () => {
    viewer.generation++;
    $('viewer-stage').replaceChildren();  // stops a video or a song
    const item = viewer.items[viewer.index];
    const back = item && document.querySelector('#results .open[data-path="' + CSS.escape(item.path) + '"]');
    (back || viewer.opener || $('search')).focus();
  });

  document.addEventListener('keydown', (event) => {
    const target = event.target;
    const editing = target.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(target.tagName);
    if (event.key === '/' && !editing && !dialog.open && !event.ctrlKey && !event.metaKey && !event.altKey) {
      event.preventDefault();
      $('search').focus();
      $('search').select();
    }
  });
  // Signing out from script: a form's own POST goes with "Origin: null"
  // under the page's no-referrer policy, which the server must refuse. Its
  // answer clears the cookie; the page then reloads into the sign-in form.
  $('account').addEventListener('submit', async (event) => {
    event.preventDefault();
    try {
      await fetch('/logout', {method: 'POST', redirect: 'manual', credentials: 'same-origin'});
    } catch (error) { /* the reload says what is left */ }
    location.reload();
  });
  window.addEventListener('hashchange', route);
  $('call-form').addEventListener('submit', callApi);
}

// The developers' console: any request, its status and headers, and the
// JSON or the picture.
async function callApi(event) {
  event.preventDefault();
  const form = event.target;
  const body = new URLSearchParams({api: form.api.value, version: 1, method: 'get'});
  for (const line of form.params.value.split('\n')) {
    const at = line.indexOf('=');
    if (at > 0) body.append(line.slice(0, at).trim(), line.slice(at + 1));
  }
  const out = $('call-result');
  const shown = $('call-preview');
  shown.replaceChildren();
  const response = await fetch('/webapi', {method: 'POST', body});
  const type = response.headers.get('Content-Type') || '';
  const blob = await response.blob();
  let text = 'HTTP ' + response.status + '\nContent-Type: ' + type +
      '\nContent-Disposition: ' + (response.headers.get('Content-Disposition') || '-') +
      '\nbytes: ' + blob.size + '\n';
  if (type.startsWith('application/json')) {
    text += '\n' + JSON.stringify(JSON.parse(await blob.text()), null, 2);
  } else {
    const href = URL.createObjectURL(blob);
    if (type.startsWith('image/')) shown.append(el('img', {src: href, alt: t('console.answer')}));
    shown.append(el('a', {href, download: '', textContent: t('console.save')}));
  }
  out.textContent = text;
}

// The token came in the address once; the cookie carries it from here on,
// so the address can be shared or bookmarked without it.
function dropTokenFromAddress() {
  const params = new URLSearchParams(location.search);
  if (!params.has('token')) return;
  params.delete('token');
  const rest = params.toString();
  history.replaceState(null, '', location.pathname + (rest ? '?' + rest : '') + location.hash);
}

// Signed in with an account (not a token): who, and a way out.
async function showAccount() {
  const answer = await getJson('/session');
  if (!answer.ok) return;
  session.signIn = !!answer.data.sign_in;
  if (!answer.data.session) return;
  $('account-name').textContent = answer.data.user;
  $('account-name').title = t('account.signedIn', {user: answer.data.user});
  $('account').hidden = false;
}

// Light, dark, or as the system says; remembered for this browser (the
// sign-in page reads it too).
function applyTheme(theme) {
  if (theme === 'light' || theme === 'dark') document.documentElement.dataset.theme = theme;
  else delete document.documentElement.dataset.theme;
}

function wireSettings() {
  const theme = remembered('theme', '');
  applyTheme(theme);
  $('theme').value = theme || '';
  $('theme').addEventListener('change', () => {
    remember('theme', $('theme').value);
    applyTheme($('theme').value);
  });
  // The settings and the search help close on Escape and on a click
  // elsewhere, the focus going back to what opened them.
  for (const panel of [$('settings'), $('help')]) {
    document.addEventListener('click', (event) => {
      if (panel.open && !panel.contains(event.target)) panel.open = false;
    });
    panel.addEventListener('keydown', (event) => {
      if (event.key === 'Escape' && panel.open) {
        event.stopPropagation();
        panel.open = false;
        panel.querySelector('summary').focus();
      }
    });
  }
  fillHelp();
  // The developers' console only at an address that asks for it (?dev).
  const developer = new URLSearchParams(location.search).has('dev');
  $('developers').hidden = !developer;
  $('dev-link').hidden = developer;
}

dropTokenFromAddress();
I18N.apply();
I18N.fillChooser($('language'));
wireSettings();
wire();
route();
showAccount();

'use strict';
// Browses the share through the host's /list route and shows each entry
// through the module's APIs: thumbnails for pictures, covers for albums,
// downloads of one file or of the selection.

const token = new URLSearchParams(location.search).get('token') || '';
const PICTURE = /\.(jpe?g|png|gif|webp|bmp|tiff?|heic|avif)$/i;
// Files whose thumbnail is a frame, an embedded cover, a first page or a
// camera's preview; the server tells the kind from the bytes, the name only
// picks which ones to ask for.
const MEDIA = /\.(mp4|m4v|mov|mkv|webm|avi|mp3|flac|m4a|ogg|oga|opus|pdf|dng|cr2|cr3|nef|arw|raf|orf)$/i;
const selected = new Set();

function url(route, params) {
  const query = new URLSearchParams(params);
  if (token) query.set('token', token);
  return route + '?' + query.toString();
}

function apiUrl(api, params) {
  return url('/webapi', Object.assign({api, version: 1, method: 'get'}, params));
}

function joinPath(folder, name) {
  return (folder === '/' ? '' : folder) + '/' + name;
}

function currentPath() {
  const hash = decodeURIComponent(location.hash.slice(1));
  return hash.startsWith('/') ? hash : '/';
}

function el(tag, props, children) {
  const node = document.createElement(tag);
  Object.assign(node, props || {});
  for (const child of children || []) node.append(child);
  return node;
}

function humanSize(bytes) {
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let i = 0;
  while (bytes >= 1024 && i < units.length - 1) { bytes /= 1024; i++; }
  return (i ? bytes.toFixed(1) : bytes) + ' ' + units[i];
}

function download(paths) {
  const link = el('a', {href: apiUrl('QELD.Quarn.File', {path: JSON.stringify(paths)})});
  link.setAttribute('download', '');
  document.body.append(link);
  link.click();
  link.remove();
}

function updateSelection() {
  document.getElementById('selected-count').textContent =
      selected.size ? selected.size + ' selected' : '';
  document.getElementById('download-selected').disabled = selected.size === 0;
}

// Marks the page once every thumbnail settled, for whoever watches it (a
// person, or a headless browser in the tests).
function watchThumbnails() {
  const images = Array.from(document.querySelectorAll('#entries img'));
  document.body.dataset.thumbnails = 'loading';
  let pending = images.length;
  const settle = () => {
    if (--pending > 0) return;
    const ok = images.filter((img) => img.dataset.state === 'loaded').length;
    document.body.dataset.thumbnailsLoaded = String(ok);
    document.body.dataset.thumbnailsFailed = String(images.length - ok);
    document.body.dataset.thumbnails = 'done';
  };
  if (images.length === 0) { pending = 1; settle(); return; }
  for (const img of images) {
    const finish = (state) => {
      img.dataset.state = state;
      if (state === 'loaded') {
        img.dataset.size = img.naturalWidth + 'x' + img.naturalHeight;
      } else {
        img.replaceWith(el('span', {className: 'failed', textContent: 'no preview'}));
      }
      settle();
    };
    if (img.complete && img.naturalWidth) { finish('loaded'); continue; }
    img.addEventListener('load', () => finish('loaded'), {once: true});
    img.addEventListener('error', () => finish('failed'), {once: true});
  }
}

function previewFor(folder, entry, folderIsAlbum) {
  const path = joinPath(folder, entry.name);
  if (entry.type === 'folder') {
    if (entry.album) {
      // The cover lies beside the folder's files; any name inside will do.
      return el('img', {alt: entry.name, loading: 'eager',
        src: apiUrl('QELD.Quarn.File.Cover', {full_path: joinPath(path, 'cover.jpg')})});
    }
    return el('span', {className: 'icon folder', title: 'folder'});
  }
  if (PICTURE.test(entry.name)) {
    return el('img', {alt: entry.name, loading: 'eager',
      src: apiUrl('QELD.Quarn.File.Thumbnail', {full_path: path, size: 'small', animate: 'true'})});
  }
  if (folderIsAlbum) {
    return el('img', {alt: entry.name, loading: 'eager',
      src: apiUrl('QELD.Quarn.File.Cover', {full_path: path})});
  }
  if (MEDIA.test(entry.name)) {
    return el('img', {alt: entry.name, loading: 'eager',
      src: apiUrl('QELD.Quarn.File.Thumbnail', {full_path: path, size: 'small'})});
  }
  return el('span', {className: 'icon file', title: 'file'});
}

function renderCrumbs(path) {
  const nav = document.getElementById('crumbs');
  nav.replaceChildren(el('a', {href: '#/', textContent: 'share'}));
  let sofar = '';
  for (const part of path.split('/').filter(Boolean)) {
    sofar += '/' + part;
    nav.append(el('span', {className: 'sep', textContent: '/'}),
               el('a', {href: '#' + encodeURIComponent(sofar), textContent: part}));
  }
}

function render(folder, data) {
  const list = document.getElementById('entries');
  const folderIsAlbum = data.entries.some((e) => e.type === 'file' && e.name === 'cover.jpg');
  list.replaceChildren();
  for (const entry of data.entries) {
    const path = joinPath(folder, entry.name);
    const preview = el('div', {className: 'preview'}, [previewFor(folder, entry, folderIsAlbum)]);
    const item = el('li', {className: 'entry'});
    item.dataset.path = path;
    item.dataset.type = entry.type;
    const box = el('input', {type: 'checkbox', title: 'select', checked: selected.has(path)});
    box.addEventListener('change', () => {
      if (box.checked) selected.add(path); else selected.delete(path);
      item.classList.toggle('selected', box.checked);
      updateSelection();
    });
    item.classList.toggle('selected', box.checked);
    preview.addEventListener('click', () => {
      if (entry.type === 'folder') location.hash = encodeURIComponent(path);
      else download([path]);
    });
    const name = el('a', {className: 'name', textContent: entry.name, href: '#'});
    name.addEventListener('click', (event) => {
      event.preventDefault();
      if (entry.type === 'folder') location.hash = encodeURIComponent(path);
      else download([path]);
    });
    const meta = el('div', {className: 'meta'}, [
      el('span', {textContent: entry.type === 'folder' ? (entry.album ? 'album' : 'folder') : humanSize(entry.size)}),
      el('span', {textContent: new Date(entry.mtime * 1000).toLocaleDateString()}),
    ]);
    item.append(box, preview, name, meta);
    list.append(item);
  }
  if (data.truncated) setStatus('Only the first ' + data.entries.length + ' entries are shown.');
  watchThumbnails();
}

function setStatus(text) {
  document.getElementById('status').textContent = text;
}

async function load() {
  const folder = currentPath();
  renderCrumbs(folder);
  setStatus('');
  try {
    const answer = await (await fetch(url('/list', {path: folder}))).json();
    if (!answer.success) {
      setStatus('Cannot list ' + folder + ': error ' + answer.error.code);
      document.getElementById('entries').replaceChildren();
      watchThumbnails();
      return;
    }
    render(folder, answer.data);
  } catch (error) {
    setStatus('Cannot list ' + folder + ': ' + error);
  }
}

async function callApi(event) {
  event.preventDefault();
  const form = event.target;
  const body = new URLSearchParams({api: form.api.value, version: 1, method: 'get'});
  for (const line of form.params.value.split('\n')) {
    const at = line.indexOf('=');
    if (at > 0) body.append(line.slice(0, at).trim(), line.slice(at + 1));
  }
  const out = document.getElementById('call-result');
  const preview = document.getElementById('call-preview');
  preview.replaceChildren();
  const response = await fetch(url('/webapi', {}), {method: 'POST', body});
  const type = response.headers.get('Content-Type') || '';
  const blob = await response.blob();
  let text = 'HTTP ' + response.status + '\nContent-Type: ' + type +
      '\nContent-Disposition: ' + (response.headers.get('Content-Disposition') || '-') +
      '\nbytes: ' + blob.size + '\n';
  if (type.startsWith('application/json')) {
    text += '\n' + JSON.stringify(JSON.parse(await blob.text()), null, 2);
  } else {
    const href = URL.createObjectURL(blob);
    if (type.startsWith('image/')) preview.append(el('img', {src: href}));
    preview.append(el('a', {href, download: '', textContent: 'save the body'}));
  }
  out.textContent = text;
}

document.getElementById('download-selected').addEventListener('click', () => download([...selected]));
document.getElementById('call-form').addEventListener('submit', callApi);
window.addEventListener('hashchange', load);
load();

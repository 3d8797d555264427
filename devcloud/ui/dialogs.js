// The page's one modal dialog: questions, confirmations and names.

import { ROOT, joinPath } from './api.js';
import { t } from './i18n.js';
import {
  $, el, fail, folderLabel, nameNode, parentOf, state,
} from './page.js';

// Asks a question in the page's dialog. Resolves with { ok, value, all }.
export function ask({ title, text = '', ok = t('OK'), danger = false, input = null, validate = null, all = null }) {
  const dialog = $('dialog');
  $('dialog-title').textContent = title;
  $('dialog-text').textContent = text;
  $('dialog-text').hidden = !text;
  $('dialog-ok').textContent = ok;
  $('dialog-ok').className = danger ? 'danger' : 'primary';
  $('dialog-error').hidden = true;
  const field = $('dialog-input');
  field.hidden = input === null;
  field.value = input?.value || '';
  field.placeholder = input?.placeholder || '';
  field.setAttribute('aria-label', input?.label || title);
  $('dialog-all-label').hidden = !all;
  $('dialog-all').checked = false;
  $('dialog-all-text').textContent = all || '';
  return new Promise((resolve) => {
    const finish = (answer) => {
      $('dialog-form').removeEventListener('submit', onSubmit);
      $('dialog-cancel').removeEventListener('click', onCancel);
      dialog.removeEventListener('cancel', onCancel);
      dialog.close();
      resolve(answer);
    };
    const onSubmit = (event) => {
      event.preventDefault();
      const value = field.value.trim();
      const problem = validate?.(value);
      if (problem) {
        $('dialog-error').textContent = problem;
        $('dialog-error').hidden = false;
        field.focus();
        return;
      }
      finish({ ok: true, value, all: $('dialog-all').checked });
    };
    const onCancel = (event) => {
      event.preventDefault();
      finish({ ok: false, value: '', all: $('dialog-all').checked });
    };
    $('dialog-form').addEventListener('submit', onSubmit);
    $('dialog-cancel').addEventListener('click', onCancel);
    dialog.addEventListener('cancel', onCancel);
    dialog.showModal();
    (input === null ? $(danger ? 'dialog-cancel' : 'dialog-ok') : field).focus();
  });
}

// Why a name cannot be used for a new file or folder, or null.
export function nameProblem(name) {
  if (!name) return t('Enter a name.');
  if (/[/\\]/.test(name)) return t('A name cannot contain “/” or “\\”.');
  if (name === '.' || name === '..') return t('This name is reserved.');
  if (name.toLowerCase() === '.system') return t('“.system” is where the box keeps its own files: choose another name.');
  if (/[\u0000-\u001f\u007f]/.test(name)) return t('A name cannot contain control characters.');
  return null;
}

// Lets the user choose a folder of the box, starting at `start`; the
// folders in `hide` (and what is in them) are not offered. Resolves with
// { path, items } (the chosen folder and what is in it) or null.
export function pickFolder({ title, start = ROOT, hide = [] }) {
  const dialog = $('picker');
  $('picker-title').textContent = title;
  let current = null;
  const hidden = (path) => hide.some((h) => path === h || path.startsWith(`${h}/`));
  const open = async (path) => {
    $('picker-ok').disabled = true;
    try {
      const items = await state.api.listFolder(path);
      current = { path, items };
    } catch (err) {
      if (path !== ROOT) return open(ROOT);
      fail(err, { what: t('list the folder') });
      return undefined;
    }
    const crumbs = [];
    for (let p = path; ; p = parentOf(p)) {
      crumbs.unshift(p);
      if (p === ROOT) break;
    }
    $('picker-crumbs').replaceChildren(...crumbs.flatMap((p, i) => {
      const b = el('button', { type: 'button', className: 'quiet' }, p === ROOT ? t('Home') : nameNode(folderLabel(p)));
      if (i === crumbs.length - 1) b.setAttribute('aria-current', 'page');
      else b.addEventListener('click', () => open(p));
      return i ? [el('span', { className: 'sep', textContent: '/' }), b] : [b];
    }));
    const folders = current.items.filter((i) => i.kind === 'folder' && !hidden(joinPath(path, i.name)));
    $('picker-list').replaceChildren(...folders.map((f) => el('li', {}, el('button', {
      type: 'button', onclick: () => open(joinPath(path, f.name)),
    }, el('span', { className: 'icon folder', ariaHidden: 'true' }), nameNode(f.name)))));
    $('picker-empty').hidden = folders.length > 0;
    $('picker-ok').disabled = hidden(path);
    document.body.dataset.picker = path;
    return undefined;
  };
  return new Promise((resolve) => {
    const finish = (answer) => {
      $('picker-ok').removeEventListener('click', onOk);
      $('picker-cancel').removeEventListener('click', onCancel);
      dialog.removeEventListener('cancel', onCancel);
      dialog.close();
      resolve(answer);
    };
    const onOk = (e) => { e.preventDefault(); finish(current); };
    const onCancel = (e) => { e.preventDefault(); finish(null); };
    $('picker-ok').addEventListener('click', onOk);
    $('picker-cancel').addEventListener('click', onCancel);
    dialog.addEventListener('cancel', onCancel);
    dialog.showModal();
    open(start);
  });
}

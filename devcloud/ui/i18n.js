// The page's words in English and Russian, chosen by the browser's language.
// A text is looked up by its English wording; {name} marks a value filled in
// by t(). Words shared with the desktop program are the same as in its
// translations (desktop/translations).

import RU from './ru.js';

export const lang = (() => {
  const wanted = (globalThis.navigator?.languages || [globalThis.navigator?.language || 'en']);
  for (const l of wanted) {
    const code = String(l).toLowerCase().slice(0, 2);
    if (code === 'ru' || code === 'en') return code;
  }
  return 'en';
})();

const words = lang === 'ru' ? RU : {};

export function t(text, values = {}) {
  const s = words[text] ?? text;
  return s.replace(/\{(\w+)\}/g, (m, k) => (k in values ? String(values[k]) : m));
}

// Puts the words into the page's static texts: an element's text from
// data-t (its English text when empty), attributes from data-t-<attr>.
export function translatePage(root = document) {
  document.documentElement.lang = lang;
  for (const node of root.querySelectorAll('[data-t]')) {
    node.dataset.t ||= node.textContent.trim();
    node.textContent = t(node.dataset.t);
  }
  for (const node of root.querySelectorAll('[data-t-title], [data-t-placeholder], [data-t-aria-label]')) {
    for (const attr of ['title', 'placeholder', 'aria-label']) {
      const key = node.dataset[`t${attr.replace(/(^|-)(\w)/g, (m, d, c) => c.toUpperCase())}`];
      if (key) node.setAttribute(attr, t(key));
    }
  }
}

const UNITS = { en: ['B', 'KB', 'MB', 'GB', 'TB'], ru: ['Б', 'КБ', 'МБ', 'ГБ', 'ТБ'] };

export function formatSize(n) {
  if (n < 0) return '';
  const units = UNITS[lang];
  let i = 0;
  while (n >= 1000 && i < units.length - 1) { n /= 1000; i++; }
  const num = i ? n.toFixed(n < 10 ? 1 : 0) : String(n);
  return `${lang === 'ru' ? num.replace('.', ',') : num} ${units[i]}`;
}

export function formatDuration(secs) {
  if (!Number.isFinite(secs)) return '';
  const [s, min, h] = lang === 'ru' ? ['с', 'мин', 'ч'] : ['s', 'min', 'h'];
  secs = Math.max(1, Math.round(secs));
  if (secs < 60) return `${secs} ${s}`;
  const m = Math.floor(secs / 60);
  if (m < 60) return `${m} ${min} ${String(secs % 60).padStart(2, '0')} ${s}`;
  return `${Math.floor(m / 60)} ${h} ${String(m % 60).padStart(2, '0')} ${min}`;
}

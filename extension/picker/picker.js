// SPDX-License-Identifier: MIT
// Every link of a page, filtered by text and type, the chosen ones sent to Nesk as one batch.
import {api} from '../lib/browser.js';
import {extensionOf} from '../lib/filters.js';
import {localize, text} from '../lib/i18n.js';

const $ = (id) => document.getElementById(id);
const tabId = Number(new URLSearchParams(location.search).get('tab'));
let links = [];
const unchecked = new Set();

export function visibleLinks(all, filter, types) {
    const words = filter.toLowerCase().split(/\s+/).filter(Boolean);
    const wanted = types.toLowerCase().split(/[\s,]+/).map((type) => type.replace(/^\./, '')).filter(Boolean);
    return all.filter((link) => {
        const haystack = `${link.url} ${link.label}`.toLowerCase();
        return words.every((word) => haystack.includes(word)) &&
            (wanted.length === 0 || wanted.includes(extensionOf(new URL(link.url).pathname)));
    });
}

function render() {
    const shown = visibleLinks(links, $('filter').value, $('types').value);
    $('links').replaceChildren(...shown.map((link) => {
        const item = document.createElement('li');
        const box = document.createElement('input');
        box.type = 'checkbox';
        box.checked = !unchecked.has(link.url);
        box.onchange = () => { (box.checked ? unchecked.delete(link.url) : unchecked.add(link.url)); render(); };
        const label = document.createElement('label');
        label.append(box, ` ${link.label || link.url}`);
        label.title = link.url;
        item.append(label);
        return item;
    }));
    const chosen = shown.filter((link) => !unchecked.has(link.url));
    $('send').textContent = text('pickerSend', [String(chosen.length)]);
    $('send').disabled = chosen.length === 0;
    $('send').onclick = async () => {
        const answer = await api.runtime.sendMessage({type: 'batch', tabId, urls: chosen.map((link) => link.url)});
        $('result').textContent = answer?.reply && !('error' in answer.reply)
            ? text('pickerSent') : `${text('outcomeError')}: ${answer?.error ?? answer?.reply?.error ?? ''}`;
    };
}

$('filter').addEventListener('input', render);
$('types').addEventListener('input', render);
$('all').addEventListener('change', (event) => {
    for (const link of visibleLinks(links, $('filter').value, $('types').value)) {
        (event.target.checked ? unchecked.delete(link.url) : unchecked.add(link.url));
    }
    render();
});

localize();
api.runtime.sendMessage({type: 'pageLinks', tabId}).then((found) => {
    links = Array.isArray(found) ? found : [];
    render();
});
